#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "diag/log.h"
#include "diag/settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace trx9 {

namespace {

// The file is opened "not shared": an exclusive lock taken at once stands in for the
// sharing mode, and a held lock is a sharing violation.
enum class Open { Ok, Sharing, Failed };

Open OpenExclusive(const std::string& path, bool append, int& fd) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Open::Failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    fd = -1;
    return error == EWOULDBLOCK ? Open::Sharing : Open::Failed;
  }
  if (!append && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
    return Open::Failed;
  }
  return Open::Ok;
}

}  // namespace

void DumpToFile(const std::string& name, const void* data, uint32_t length, uint32_t mode) {
  std::string path = name;
  if (mode & kDumpInSavePath) {
    path = Settings().savePath + name;
  }
  bool append = (mode & 0xFF) == kDumpAppend;
  if (!append && length == 0) {
    unlink(path.c_str());
    return;
  }
  int fd = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Open result = OpenExclusive(path, append, fd);
    if (result == Open::Ok) break;
    if (result == Open::Failed) return;
    if (attempt < 2) platform::SleepMs(1000);
  }
  if (fd < 0) return;
  lseek(fd, 0, SEEK_END);
  platform::files::WriteAll(fd, data, length);
  close(fd);  // drops the lock
}

}  // namespace trx9
