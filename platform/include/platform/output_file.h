// SPDX-License-Identifier: MIT
// Output files that appear whole or not at all: the content goes to a file without a name in
// the destination's own folder (O_TMPFILE) and is linked into place when complete, so a killed
// process leaves nothing behind. Where the file system has no unnamed files, a hidden name
// created exclusively stands in and is renamed into place. A failure leaves the destination
// as it was and says why.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform::files {

// The text of an errno value ("No space left on device").
std::string ErrorText(int error);

// Thread-bound: one thread writes, commits or discards.
class PendingFile {
 public:
  // A new unnamed file in the folder of `path` (or, lacking O_TMPFILE, a hidden temporary
  // name beside it), mode 0666 less the umask. Null when it cannot be created; `error` then
  // holds the errno.
  static std::unique_ptr<PendingFile> Create(const std::string& path, int& error);
  ~PendingFile();  // discards the temporary file unless committed
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::string& Path() const { return path_; }
  // The hidden stand-in's name; empty for an unnamed file.
  const std::string& TempPath() const { return temp_; }
  int Fd() const { return fd_; }

  // Writes all bytes; the first failure is kept and every later write fails with it.
  bool Write(const void* data, size_t length);
  // Records a failure found by a writer that used Fd() directly.
  void Fail(int error);
  int Error() const { return error_; }

  // Flushes to the disk, gives the file its name (replacing a file of that name) and closes.
  // False, with Error() set and nothing left behind, when any step (or an earlier write)
  // failed.
  bool Commit();
  // Removes the temporary file; Path() stays as it was.
  void Discard();

 private:
  PendingFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  bool LinkIntoPlace();
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
  bool done_ = false;
};

// Plain descriptor I/O for file format libraries that bring their own framing. Each returns
// -1 with errno set on failure.
long ReadSome(int fd, void* data, size_t length);
long WriteSome(int fd, const void* data, size_t length);  // all bytes, retrying short writes
long long Seek(int fd, long long offset, int whence);
long long FileSize(int fd);

// Removes a file; false with `error` set when it existed and could not be removed.
bool RemoveFile(const std::string& path, int& error);

}  // namespace platform::files
