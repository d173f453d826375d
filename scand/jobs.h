// SPDX-License-Identifier: MIT
// The scan jobs clients have created: who created each (its peer address), its settings, the
// pages scanned and not yet fetched. One job runs at a time; a job's pages go only to its own
// client. Thread-safe: the HTTP threads and the scanner's owner share it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "scand/escl.h"

namespace trx9::scand {

struct ScanDocument {
  std::string mime;
  std::string data;
};

struct JobLimits {
  size_t maxJobs = 16;  // kept in the table, finished ones included
  // A finished job whose client has stopped fetching is dropped after this long.
  platform::Clock::Duration keep = std::chrono::seconds(30);
};

class JobTable {
 public:
  explicit JobTable(JobLimits limits = {}) : limits_(limits) {}

  enum class Outcome { Created, Busy, NoRandom };
  struct Created {
    Outcome outcome;
    std::string id;  // when Created
  };
  Created Create(const std::string& peer, const ScanSettings& settings);

  enum class Next { Document, End, Busy, NotFound };
  // The job's next page for `peer`, waiting up to `wait` for one being scanned.
  Next NextDocument(const std::string& id, const std::string& peer, ScanDocument& out,
                    platform::Clock::Duration wait);
  // Cancels the job for `peer`: false when it is not this peer's job.
  bool Cancel(const std::string& id, const std::string& peer);
  // The stop button: cancels whatever job runs.
  void CancelRunning();
  // The jobs of `peer`, newest first: a client sees its own jobs only.
  std::vector<JobInfo> Jobs(const std::string& peer);
  bool Processing();
  // While another program holds the scanner no job is accepted.
  void SetHeldElsewhere(bool held);

  // The scanner's owner.
  struct Work {
    std::string id;
    ScanSettings settings;
  };
  std::optional<Work> TakeWork(platform::Clock::Duration wait);
  // `last`: the feeder is done, and the job is completed with this page, in one step (a client
  // that asks between the two would see a job still scanning and ask for a page more).
  void AddDocument(const std::string& id, ScanDocument document, bool last = false);
  // Waits while the job holds `limit` pages its client has not fetched; false when the job was
  // cancelled, or its client fetched nothing for the keep time (the job is cancelled then).
  bool AwaitRoom(const std::string& id, size_t limit);
  void Finish(const std::string& id, JobState state, const std::string& reason);
  bool CancelRequested(const std::string& id);
  // Wakes a TakeWork wait (the owner has something else to do).
  void Wake();

 private:
  struct Job {
    std::string id, peer;
    ScanSettings settings;
    JobState state = JobState::Pending;
    std::string reason;
    std::deque<ScanDocument> documents;
    int completed = 0;
    bool cancel = false;
    platform::Clock::Duration created{}, touched{};
  };
  Job* Find(const std::string& id);
  bool Blocking(const Job& job, platform::Clock::Duration now) const;
  void Expire(platform::Clock::Duration now);

  const JobLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;        // guarded by mutex_; oldest first
  bool heldElsewhere_ = false;  // guarded by mutex_
  bool wake_ = false;           // guarded by mutex_
};

}  // namespace trx9::scand
