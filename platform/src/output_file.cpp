// SPDX-License-Identifier: MIT
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::files {

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be the buffer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

namespace {

std::string ProcFdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// A random hidden name beside `path`: ".name.xxxxxxxx".
bool HiddenName(const std::string& path, std::string& name, int& error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    error = errno ? errno : EIO;
    return false;
  }
  name = dir + "." + base + ".";
  for (unsigned char r : random) name += kDigits[r % (sizeof kDigits - 1)];
  return true;
}

// An unnamed file in the folder of `path` that can later be linked through /proc; -1 with
// `error` 0 when the file system (or a missing /proc) rules that way out.
int OpenUnnamed(const std::string& path, int& error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  // Without O_EXCL, so that Commit may link it; the umask applies as for any new file.
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    const bool unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    error = unsupported ? 0 : errno;
    return -1;
  }
  if (access(ProcFdPath(fd).c_str(), F_OK) != 0) {
    close(fd);
    error = 0;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<PendingFile> PendingFile::Create(const std::string& path, int& error) {
  error = 0;
  const int unnamed = OpenUnnamed(path, error);
  if (unnamed >= 0) return std::unique_ptr<PendingFile>(new PendingFile(path, std::string(), unnamed));
  if (error != 0) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp;
    if (!HiddenName(path, temp, error)) return nullptr;
    // Created like any new file of the user (the umask applies), never through a link.
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<PendingFile>(new PendingFile(path, temp, fd));
    if (errno != EEXIST) {
      error = errno;
      return nullptr;
    }
  }
  error = EEXIST;
  return nullptr;
}

bool PendingFile::LinkIntoPlace() {
  const std::string self = ProcFdPath(fd_);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) {
    error_ = errno;
    return false;
  }
  // A file of that name is replaced the way rename does it: the complete file gets a hidden
  // name first, then takes the place of the old one in one step.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp;
    if (!HiddenName(path_, temp, error_)) return false;
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      error_ = errno;
      return false;
    }
    if (rename(temp.c_str(), path_.c_str()) != 0) {
      error_ = errno;
      unlink(temp.c_str());
      return false;
    }
    return true;
  }
  error_ = EEXIST;
  return false;
}

PendingFile::~PendingFile() {
  if (!done_) Discard();
}

bool PendingFile::Write(const void* data, size_t length) {
  if (error_ != 0 || fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd_, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void PendingFile::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool PendingFile::Commit() {
  if (done_) return error_ == 0;
  // A full disk may only show at fsync or close; both are checked before the name changes,
  // except the close of an unnamed file, which lives only through its descriptor until linked.
  if (error_ == 0 && fsync(fd_) != 0) error_ = errno;
  if (temp_.empty()) {
    if (error_ == 0) LinkIntoPlace();
    if (close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    done_ = true;
    return error_ == 0;
  }
  if (close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ == 0 && rename(temp_.c_str(), path_.c_str()) != 0) error_ = errno;
  if (error_ != 0) {
    unlink(temp_.c_str());
    done_ = true;
    return false;
  }
  done_ = true;
  return true;
}

void PendingFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!done_ && !temp_.empty()) unlink(temp_.c_str());
  done_ = true;
}

long ReadSome(int fd, void* data, size_t length) {
  for (;;) {
    const ssize_t n = read(fd, data, length);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long WriteSome(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<long>(length);
}

long long Seek(int fd, long long offset, int whence) {
  return static_cast<long long>(lseek(fd, static_cast<off_t>(offset), whence));
}

long long FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool RemoveFile(const std::string& path, int& error) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = errno;
  return false;
}

}  // namespace platform::files
