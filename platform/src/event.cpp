// SPDX-License-Identifier: MIT
#include "platform/event.h"

#include "platform/clock.h"

namespace platform {

// Signals threads through a flag and a condition variable: a manual event stays set until Reset,
// an automatic one is cleared by the Wait that takes it.
void Event::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool Event::Wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  if (timeout) {
    if (!CurrentClock().WaitFor(cv_, lock, *timeout, [this] { return signalled_; })) return false;
  } else {
    cv_.wait(lock, [this] { return signalled_; });
  }
  // Cleared under the lock that saw it set, so two waiters cannot both take one Set.
  if (!manual_) signalled_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

}  // namespace platform
