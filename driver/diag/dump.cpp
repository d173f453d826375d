// SPDX-License-Identifier: MIT
#include <cstdint>
#include <string>

#include "diag/log.h"
#include "diag/settings.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace trx9 {

void DumpToFile(const std::string& name, const void* data, uint32_t length, uint32_t mode) {
  const std::string path = (mode & kDumpInSavePath) ? Settings().savePath + name : name;
  const bool append = (mode & 0xFF) == kDumpAppend;
  if (!append && length == 0) {
    platform::files::RemoveFile(path);
    return;
  }
  // The file is written "not shared": an exclusive lock taken at once stands in for the
  // sharing mode, and a lock held elsewhere is a sharing violation, retried twice a
  // second later. Only a regular file of ours is ever written (no link, nobody else's).
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = platform::files::OpenOwnFile(path, false);
    if (fd < 0) return;
    platform::files::LockResult lock = platform::files::TryLockExclusive(fd);
    if (lock == platform::files::LockResult::Locked) {
      if (append || platform::files::Truncate(fd)) platform::files::AppendAll(fd, data, length);
      platform::files::CloseFile(fd);  // drops the lock
      return;
    }
    platform::files::CloseFile(fd);
    if (lock == platform::files::LockResult::Failed) return;
    if (attempt < 2) platform::SleepMs(1000);
  }
}

}  // namespace trx9
