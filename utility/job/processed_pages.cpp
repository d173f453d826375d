// SPDX-License-Identifier: MIT
#include "job/processed_pages.h"

#include <utility>

namespace quillet {

// Buffers the pages the pipeline hands to its callback in done_ until Take empties it. One mutex
// guards the queue, the stop flag and the pushed count, and is released before each call into the
// pipeline.
ProcessedPages::ProcessedPages(const imaging::process::Steps& steps)
    : pipeline_(steps, [this](imaging::PageBitmap& page, imaging::PageInfo& info, int number) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        done_.push_back({std::move(page), std::move(info.words), number});
        return true;
      }) {}

bool ProcessedPages::Push(imaging::PageBitmap page) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Counted before the hand-over, since the page may be back before the pipeline's Push returns;
    // a refusal takes it off again.
    ++pushed_;
  }
  if (pipeline_.Push(std::move(page), {})) return true;
  std::lock_guard lock(mutex_);
  --pushed_;
  return false;
}

std::deque<ProcessedPages::Page> ProcessedPages::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(done_, {});
}

int ProcessedPages::Unfinished() const {
  // Read before the pipeline's counters: a page counts as back only once it is in done_.
  int pushed = 0;
  {
    std::lock_guard lock(mutex_);
    pushed = pushed_;
  }
  return pushed - pipeline_.Written() - pipeline_.Dropped();
}

void ProcessedPages::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Pages processed but not yet taken are discarded too.
  done_.clear();
}

bool ProcessedPages::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace quillet
