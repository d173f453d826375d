// SPDX-License-Identifier: MIT
#include "scand/documents.h"

namespace trx9::scand {

DocumentRelay::DocumentRelay(JobTable& jobs, std::string id, bool mayDrop)
    : jobs_(jobs), id_(std::move(id)), mayDrop_(mayDrop) {}

void DocumentRelay::Release(bool last) {
  if (!held_) return;
  jobs_.AddDocument(id_, std::move(*held_), last);
  held_.reset();
}

void DocumentRelay::Kept(int64_t page, ScanDocument document) {
  std::lock_guard lock(mutex_);
  // A later document: the one held is not the last.
  Release(false);
  held_ = std::move(document);
  heldPage_ = page;
  if (ended_ && page == lastPage_)
    Release(true);
  else if (!mayDrop_ && page <= followed_)
    Release(false);
}

void DocumentRelay::Feeder(int64_t page, bool more) {
  std::lock_guard lock(mutex_);
  if (more) {
    followed_ = page;
    // Every page becomes a document: the next sheet promises one.
    if (held_ && !mayDrop_ && heldPage_ <= page) Release(false);
    return;
  }
  ended_ = true;
  lastPage_ = page;
  if (held_ && heldPage_ == page) Release(true);
}

void DocumentRelay::End(JobState state, const std::string& reason) {
  std::lock_guard lock(mutex_);
  Release(state == JobState::Completed);
  // Also after a last document: a job cancelled meanwhile took none and is still running.
  jobs_.Finish(id_, state, reason);
}

}  // namespace trx9::scand
