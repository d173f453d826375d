// SPDX-License-Identifier: MIT
#include "api/scanner_slot.h"

#include <utility>

#include "api/bsr4_scan.h"
#include "diag/log.h"
#include "platform/clock.h"

namespace trx9 {

// Lends out the shared scanner object and swaps it. Acquire copies the pointer under the mutex,
// and a Use hands its copy back through Release. Replace installs the next object first, so new
// callers get that one while it waits for the old one's users.
ScannerSlot::Use::~Use() {
  // A moved-from Use keeps slot_ but has an empty scanner_, so only the final holder releases.
  if (slot_ != nullptr && scanner_) slot_->Release(scanner_);
}

ScannerSlot::Use ScannerSlot::Acquire() {
  platform::MutexLock lock(mutex_);
  return Use(this, scanner_);
}

bool ScannerSlot::Present() {
  platform::MutexLock lock(mutex_);
  return scanner_ != nullptr;
}

void ScannerSlot::Release(std::shared_ptr<CBSR4Scan>& scanner) {
  {
    platform::MutexLock lock(mutex_);
    scanner.reset();
  }
  released_.notify_all();
}

bool ScannerSlot::Replace(std::unique_ptr<CBSR4Scan> next, uint32_t waitMs) {
  std::shared_ptr<CBSR4Scan> old;
  {
    platform::MutexLock lock(mutex_);
    old = std::exchange(scanner_, std::shared_ptr<CBSR4Scan>(std::move(next)));
    if (!old) return true;
    if (!platform::CurrentClock().WaitFor(released_, lock.native(), std::chrono::milliseconds(waitMs),
                                          [&] { return old.use_count() == 1; })) {
      DebugPrint(1, "Scanner still in use: not destroyed");
      // This heap copy is not freed, so the count cannot reach 0 when the last user lets go.
      new std::shared_ptr<CBSR4Scan>(std::move(old));  // never destroyed under its user
      return false;
    }
  }
  old.reset();  // the destructor runs here, outside the lock
  return true;
}

}  // namespace trx9
