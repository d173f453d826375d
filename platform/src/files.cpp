// SPDX-License-Identifier: MIT
#include "platform/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/disk_fault.h"
#include "platform/folders.h"

namespace platform::files {

// Opens, reads, writes, locks and replaces files through raw POSIX descriptors. A function that
// returns a descriptor hands it to the caller, who must close it, and a file from CreateTempFile
// keeps its name until someone removes it. WriteAll is the write loop beneath
// ReplaceFileAtomically and AppendAll; AppendToOwnFile chains OpenOwnFile, TryLockExclusive and
// AppendAll. ReadAt and WriteAt take explicit offsets and leave the descriptor's own position
// alone.
std::optional<TempFile> CreateTempFile(const std::string& prefix) {
  std::string pattern = folders::Join(folders::TempDir(), prefix + "XXXXXX");
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return TempFile{fd, std::string(name.data())};
}

std::string ModuleFileName(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string name = info.dli_fname;
  // A relative name is resolved against the current directory at the time of the call, and kept as
  // it is when realpath fails.
  if (!name.empty() && name[0] != '/') {
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved != nullptr) {
      name = resolved;
      free(resolved);
    }
  }
  return name;
}

// write may take fewer bytes than asked, so the loop carries on from where it stopped. On false,
// part of the data may already be written.
bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<std::string> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // Without O_NONBLOCK a FIFO in the file's place would block the open until a writer comes.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno == ENOENT ? "it does not exist" : "it cannot be opened");
  struct stat st {};
  // The check uses the open descriptor, so it holds for the very file that is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("it is not a regular file");
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return fail("reading it failed");
    }
    if (n == 0) break;
    // Checked before appending, so content never exceeds maxBytes; a file of exactly maxBytes
    // still passes.
    if (content.size() + static_cast<size_t>(n) > maxBytes) {
      close(fd);
      return fail("it is too large");
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

// The new content goes to a hidden file in the same folder, because rename cannot cross file
// systems. For "/etc/a.ini" the slash is at 4, dir is "/etc", base is "a.ini" and the pattern
// "/etc/.a.ini.XXXXXX". mode counts only when stat finds no file at path.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = folders::Join(dir, "." + base + ".XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Keep the mode of the file being replaced, so a private file stays private.
  struct stat existing {};
  mode_t wanted = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : static_cast<mode_t>(mode);
  // No fsync: the rename already gives readers the old or the new file, never a mix, and
  // settings are written a key at a time.
  bool ok = fchmod(fd, wanted) == 0 && WriteAll(fd, content.data(), content.size());
  // close stands on the left so that it runs even when an earlier step failed.
  ok = (close(fd) == 0) && ok;
  if (ok && rename(name.data(), path.c_str()) == 0) return true;
  unlink(name.data());
  return false;
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

// The shared temporary folder is open to everyone: the folder must be a real directory
// of ours and the file is never reached through a link. -1 when that does not hold.
int OpenPrivateFile(const std::string& folder, const std::string& name) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dir);
    return -1;
  }
  // Opened relative to the descriptor just checked, so renaming or replacing the folder's path in
  // between changes nothing.
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) return -1;
  // An existing file of someone else, or with wider rights, is not ours to fill.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 0077) != 0 && fchmod(fd, 0600) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}
// Opens or creates a regular file of this user that has exactly one name; a second hard link is
// refused. Truncation waits until these checks have passed, so a refused file keeps its content.
int OpenOwnFile(const std::string& path, bool truncate) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      (truncate && ftruncate(fd, 0) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Never blocks. flock ties the lock to the open file description, so a second open of the same
// file conflicts even within one process.
LockResult TryLockExclusive(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Locked;
  return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

// Waits about lockWaitMs at most for another holder, trying every 2 ms; the append then goes ahead
// with or without the lock.
bool AppendToOwnFile(const std::string& path, const void* data, size_t length, uint32_t lockWaitMs) {
  int fd = OpenOwnFile(path, false);
  if (fd < 0) return false;
  const uint64_t start = MonotonicMs();
  while (TryLockExclusive(fd) == LockResult::Busy && MonotonicMs() - start < lockWaitMs) SleepMs(2);
  bool ok = AppendAll(fd, data, length);
  close(fd);  // drops the lock
  return ok;
}

bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool Truncate(int fd) {
  return ftruncate(fd, 0) == 0;
}

// Seeking and writing are two steps, so writers sharing a file need a lock to keep their data
// apart.
bool AppendAll(int fd, const void* data, size_t length) {
  return lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, data, length);
}

// Follows links: a link whose target is gone counts as missing, while a folder counts as existing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int CreateUnnamedFile(const std::string& folder, UnnamedWay* way) {
  // With O_TMPFILE, O_EXCL means the file can never be given a name later.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (way != nullptr) *way = UnnamedWay::TmpFile;
    return fd;
  }
  // File systems without O_TMPFILE: a fresh name, created exclusively, gone before it is used.
  std::string pattern = folders::Join(folder, ".trx9-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink(name.data()) != 0 || fchmod(fd, 0600) != 0) {
    unlink(name.data());
    close(fd);
    return -1;
  }
  if (way != nullptr) *way = UnnamedWay::UnlinkedAtOnce;
  return fd;
}

// True only when all length bytes were read. Asking for 100 bytes at offset 50 of a 120-byte file
// reads 70, then meets the end and returns false with those 70 already in data.
bool ReadAt(int fd, void* data, size_t length, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* data, size_t length, uint64_t offset) {
  // A refusal by Take looks to the caller like a full disk, and comes before any byte is written.
  if (!disk_fault::Take(length)) {
    errno = ENOSPC;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform::files
