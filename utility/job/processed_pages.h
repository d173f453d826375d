// SPDX-License-Identifier: MIT
// A job's pages through the page steps (crop, deskew, blank test, colour test, text
// recognition): the pipeline's threads run the steps, several pages recognised side by side,
// while the job scans the next sheet. The pages come back in the order they were scanned,
// numbered from 1 among the pages kept, for the job to write on its own thread: the page
// output and the windows belong to the GUI thread. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"
#include "imaging/process_pipeline.h"

namespace quillet {

class ProcessedPages {
 public:
  struct Page {
    imaging::PageBitmap bitmap;
    std::vector<imaging::RecognisedWord> words;
    int number = 0;  // among the pages kept, from 1
  };

  // Loads the recognisers of a job with text recognition; see Ready().
  explicit ProcessedPages(const imaging::process::Steps& steps);

  bool Ready() const { return pipeline_.Ready(); }
  const std::string& Error() const { return pipeline_.Error(); }
  int Workers() const { return pipeline_.Workers(); }

  // Hands a scanned page in; false once Stop() was called.
  bool Push(imaging::PageBitmap page);
  // The pages processed since the last call, in their order.
  std::deque<Page> Take();
  // Pages handed in that are neither back nor dropped.
  int Unfinished() const;
  // A page could not be written: no further page comes back.
  void Stop();
  bool Stopped() const;
  // Waits for the pipeline's threads; the pages still to come are then in Take().
  void Finish() { pipeline_.Finish(); }
  int Dropped() const { return pipeline_.Dropped(); }

 private:
  mutable std::mutex mutex_;
  std::deque<Page> done_;  // guarded by mutex_
  bool stopped_ = false;   // guarded by mutex_
  int pushed_ = 0;         // guarded by mutex_
  // Last: its threads use the members above until it has finished.
  imaging::process::PagePipeline pipeline_;
};

}  // namespace quillet
