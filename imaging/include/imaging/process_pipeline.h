// SPDX-License-Identifier: MIT
// A job's pages after the scanner: the caller's thread hands in each page as it is read, a few
// threads of the pipeline run the steps (recognition of several pages at once), and one thread
// writes them in the order they came, so recognition and encoding overlap the scanning. At
// most kQueuedPages pages wait to be started, so memory stays bounded whatever the pace.
// Thread-safe: Push, Finish and the counters may be called from any one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/process.h"

namespace imaging::process {

class PagePipeline {
 public:
  static constexpr int kQueuedPages = 2;
  // Recognition workers at most: each holds a model (about 20 MB) and a page being read.
  static constexpr int kMaxWorkers = 8;
  // Writes one processed page, called on the pipeline's writer thread in page order; `number`
  // counts the pages kept (from 1), and Dropped() the pages before this one that were left out
  // (the writer takes dropped pages in order too). False stops the job: later pages are not written.
  using Sink = std::function<bool(PageBitmap& page, PageInfo& info, int number)>;

  // `workers` 0: one for a job without recognition, else the cores, at most kMaxWorkers. Fails (see
  // Error()) when a recogniser cannot be made.
  PagePipeline(Steps steps, Sink sink, int workers = 0);
  ~PagePipeline();  // finishes
  PagePipeline(const PagePipeline&) = delete;
  PagePipeline& operator=(const PagePipeline&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // Blocks while kQueuedPages pages wait; false once the sink has failed.
  bool Push(PageBitmap page, PageInfo info);
  // Waits for every page handed in to be written (or dropped); true unless the sink failed.
  bool Finish();
  int Written() const;
  int Dropped() const;
  int Workers() const { return static_cast<int>(workers_.size()); }

 private:
  struct Job {
    int64_t sequence = 0;
    PageBitmap page;
    PageInfo info;
    bool keep = true;
  };
  void Work(Recogniser* recogniser);
  void Write();

  Steps steps_;
  Sink sink_;
  std::string error_;
  std::vector<std::unique_ptr<Recogniser>> recognisers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queued_;
  std::map<int64_t, Job> done_;
  int64_t pushed_ = 0, nextToWrite_ = 0;
  int64_t ahead_ = 1;  // how far past the page being written a worker may start one
  bool closing_ = false, failed_ = false, finished_ = false;
  int written_ = 0, dropped_ = 0;
  std::vector<std::thread> workers_;
  std::thread writer_;
};

}  // namespace imaging::process
