// SPDX-License-Identifier: MIT
// Hands a job's documents to the job table as the page steps let them through, so that the
// last document and the job's end reach the client together even when blank pages are left
// out: a client that has fetched every document of a running job must be able to count on one
// more (or it asks for a page that never comes and takes the 404 for a failure). A document
// is handed over once a later one is known to follow; until then it is held back. Thread-safe:
// the pipeline's writer thread hands in the documents, the scanner's owner the feeder's state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "scand/jobs.h"

namespace trx9::scand {

class DocumentRelay {
 public:
  // `mayDrop`: the job leaves blank pages out, so a page scanned is no promise of a document.
  DocumentRelay(JobTable& jobs, std::string id, bool mayDrop);

  // The document of the scanned page `page` (from 0, counting the pages dropped too).
  void Kept(int64_t page, ScanDocument document);
  // After page `page` the feeder holds more sheets, or none.
  void Feeder(int64_t page, bool more);
  // Every page is through the steps: the job ends in `state`, the document held back with it.
  void End(JobState state, const std::string& reason);

 private:
  void Release(bool last);  // with mutex_ held

  JobTable& jobs_;
  const std::string id_;
  const bool mayDrop_;
  std::mutex mutex_;
  std::optional<ScanDocument> held_;  // guarded by mutex_
  int64_t heldPage_ = -1;             // guarded by mutex_
  int64_t followed_ = -1;             // guarded by mutex_: the pages up to it have a successor
  int64_t lastPage_ = -1;             // guarded by mutex_: the feeder ended after it
  bool ended_ = false;                // guarded by mutex_
};

}  // namespace trx9::scand
