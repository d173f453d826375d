// SPDX-License-Identifier: MIT
#include "batch/batch_ring.h"

#include <chrono>

#include "platform/clock.h"

namespace trx9 {

namespace {
constexpr std::chrono::milliseconds kPoll{10};
}  // namespace

BatchPage* BatchRing::Insert(BatchPage* after, std::unique_ptr<PageBuffer> buffer) {
  auto record = std::make_unique<BatchPage>();
  record->buffer = std::move(buffer);
  BatchPage* added = record.get();
  platform::MutexLock lock(mutex_);
  if (after == nullptr) {
    added->next = records_.empty() ? added : records_.front()->next;
    if (!records_.empty()) records_.front()->next = added;
  } else {
    added->next = after->next;
    after->next = added;
  }
  records_.push_back(std::move(record));
  return added;
}

void BatchRing::Release() {
  std::vector<std::unique_ptr<BatchPage>> gone;
  {
    platform::MutexLock lock(mutex_);
    gone.swap(records_);
  }
  changed_.notify_all();
  // The page buffers go outside the ring's mutex: their own locks are never nested in it.
  gone.clear();
}

BatchPage* BatchRing::First() const {
  platform::MutexLock lock(mutex_);
  return records_.empty() ? nullptr : records_.front().get();
}

uint32_t BatchRing::Count() const {
  platform::MutexLock lock(mutex_);
  return static_cast<uint32_t>(records_.size());
}

bool BatchRing::Wait(const std::function<bool()>& ready, const std::function<bool()>& giveUp) {
  platform::Clock& clock = platform::CurrentClock();
  for (;;) {
    {
      platform::MutexLock lock(mutex_);
      if (clock.WaitFor(changed_, lock.native(), kPoll, ready)) return true;
    }
    if (giveUp && giveUp()) {
      // What was waited for may have come with the reason to give up.
      platform::MutexLock lock(mutex_);
      return ready();
    }
  }
}

}  // namespace trx9
