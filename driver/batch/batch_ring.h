// SPDX-License-Identifier: MIT
// The ring of page records of a batch job: the batch thread fills the records in ring
// order while the application reads them, and each side waits for the other's flags.
//
// Thread-safe: every record field but the contents of `buffer` is guarded by the ring's
// mutex (read and write them through With(); only the ring's own list carries the compiler's
// annotation, the records being reached through pointers); the page buffer has its own lock
// and is only used outside the ring's mutex, so the two are never nested. Waits take the
// ring's mutex for their checks only and poll every 10 ms through the platform clock, woken
// early by Notify().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pages/page_buffer.h"
#include "platform/thread_annotations.h"

namespace trx9 {

struct BatchPage {
  uint8_t ready = 0;        // the application may read this page
  uint8_t free = 1;         // the record may be filled again
  uint8_t endOfJob = 0;     // no page follows
  uint8_t paperStatus = 0;  // MediaCheck's byte when the page was started; bit 0 paper
  uint16_t padLines = 0;    // padding lines at the end of the page
  uint64_t written = 0;     // bytes of the page written so far
  bool complete = false;    // the whole page is written
  BatchPage* next = nullptr;
  // The page; the record's owner side changes it only while the other side does not use it
  // (the writer before `ready`, the ring's release after the job).
  std::unique_ptr<PageBuffer> buffer;
};

class BatchRing {
 public:
  BatchRing() = default;
  BatchRing(const BatchRing&) = delete;
  BatchRing& operator=(const BatchRing&) = delete;

  // Adds a free record after `after` (the first record when null), owning `buffer`.
  BatchPage* Insert(BatchPage* after, std::unique_ptr<PageBuffer> buffer);
  // Deletes every record and its page buffer.
  void Release();
  BatchPage* First() const;
  // For the callbacks of With() and Wait(), which run holding the mutex; the analysis does
  // not follow a callback, so this one is not checked.
  BatchPage* FirstLocked() const TRX9_NO_THREAD_SAFETY_ANALYSIS {
    return records_.empty() ? nullptr : records_.front().get();
  }
  uint32_t Count() const;

  // Runs `f` under the ring's mutex and wakes the waiters.
  template <typename F>
  auto With(F&& f) {
    struct Wake {
      std::condition_variable& cv;
      ~Wake() { cv.notify_all(); }
    } wake{changed_};
    platform::MutexLock lock(mutex_);
    return f();
  }
  // Wakes the waiters (a page buffer was written).
  void Notify() { changed_.notify_all(); }

  // Waits until `ready()` (checked under the mutex) holds: true. False as soon as
  // `giveUp()` (checked without the mutex, between polls) holds.
  bool Wait(const std::function<bool()>& ready, const std::function<bool()>& giveUp);

 private:
  mutable platform::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<BatchPage>> records_ TRX9_GUARDED_BY(mutex_);  // [0] is the first
};

}  // namespace trx9
