#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::files {

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be the buffer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

std::unique_ptr<PendingFile> PendingFile::Create(const std::string& path, int& error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      error = errno ? errno : EIO;
      return nullptr;
    }
    std::string temp = dir + "." + base + ".";
    for (unsigned char r : random) temp += kDigits[r % (sizeof kDigits - 1)];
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
  // A full disk may only show at fsync or close; both are checked before the name changes.
  if (error_ == 0 && fsync(fd_) != 0) error_ = errno;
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
  if (!done_) unlink(temp_.c_str());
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
