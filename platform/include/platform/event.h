// SPDX-License-Identifier: MIT
// An in-process event with Windows semantics: auto-reset (one waiter is released and the
// event clears) or manual-reset (stays set until Reset). Setting a set event changes
// nothing. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace platform {

class Event {
 public:
  Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits until the event is set; nullopt waits forever. True when the event was taken.
  bool Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool IsSet() const;

 private:
  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;  // guarded by mutex_
};

}  // namespace platform
