// SPDX-License-Identifier: MIT
#include "imaging/process_pipeline.h"

#include <algorithm>

namespace imaging::process {

PagePipeline::PagePipeline(Steps steps, Sink sink, int workers)
    : steps_(std::move(steps)), sink_(std::move(sink)) {
  const bool ocr = !steps_.ocrLanguages.empty();
  if (workers <= 0)
    workers = ocr ? std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers) : 1;
  // Recognisers are made here, on the caller's thread, so a missing language shows before a
  // sheet moves; each is then used by its one worker only.
  // Loading a model takes a tenth of a second: the workers' are loaded side by side.
  if (ocr) {
    recognisers_.resize(static_cast<size_t>(workers));
    std::vector<std::string> errors(recognisers_.size());
    std::vector<std::thread> loaders;
    for (size_t i = 0; i < recognisers_.size(); ++i)
      loaders.emplace_back([&, i] { recognisers_[i] = Recogniser::Create(steps_.ocrLanguages, errors[i]); });
    for (auto& t : loaders) t.join();
    for (const std::string& e : errors)
      if (!e.empty()) {
        error_ = e;
        return;
      }
  }
  ahead_ = workers + 1;
  for (int i = 0; i < workers; ++i)
    workers_.emplace_back([this, i, ocr] { Work(ocr ? recognisers_[i].get() : nullptr); });
  writer_ = std::thread([this] { Write(); });
}

PagePipeline::~PagePipeline() {
  Finish();
}

bool PagePipeline::Push(PageBitmap page, PageInfo info) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || static_cast<int>(queued_.size()) < kQueuedPages; });
  if (failed_ || !Ready()) return false;
  queued_.push_back(Job{pushed_++, std::move(page), std::move(info), true});
  changed_.notify_all();
  return true;
}

void PagePipeline::Work(Recogniser* recogniser) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // A worker waits rather than run far ahead of the writer: the pages done but not
      // written stay few.
      changed_.wait(lock, [&] {
        return failed_ || (closing_ && queued_.empty()) ||
               (!queued_.empty() && queued_.front().sequence < nextToWrite_ + ahead_);
      });
      if (failed_ || queued_.empty()) return;
      job = std::move(queued_.front());
      queued_.pop_front();
      changed_.notify_all();
    }
    job.keep = RunSteps(steps_, job.page, job.info, recogniser);
    std::lock_guard lock(mutex_);
    done_.emplace(job.sequence, std::move(job));
    changed_.notify_all();
  }
}

void PagePipeline::Write() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return failed_ || done_.count(nextToWrite_) || (closing_ && nextToWrite_ == pushed_);
      });
      if (failed_ || !done_.count(nextToWrite_)) return;
      auto node = done_.extract(nextToWrite_);
      job = std::move(node.mapped());
    }
    bool ok = true;
    if (job.keep) ok = sink_(job.page, job.info, written_ + 1);
    std::lock_guard lock(mutex_);
    if (job.keep && ok) ++written_;
    if (!job.keep) ++dropped_;
    if (!ok) failed_ = true;
    ++nextToWrite_;
    changed_.notify_all();
  }
}

bool PagePipeline::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return !failed_;
    finished_ = true;
    closing_ = true;
    changed_.notify_all();
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  return !failed_ && Ready();
}

int PagePipeline::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

int PagePipeline::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace imaging::process
