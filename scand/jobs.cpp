// SPDX-License-Identifier: MIT
#include "scand/jobs.h"

#include <algorithm>

namespace trx9::scand {
namespace {

// Keeps the jobs in one deque under one mutex, between the client threads that create jobs and
// fetch pages and the scanner's thread that fills them. A job goes from Pending through TakeWork
// to Processing, gathers pages through AddDocument, and ends by its last page, by Finish, or by a
// cancel while still pending. Fetchers, the idle owner and a scan waiting for room sleep on the
// same condition variable, hence notify_all. Find, Blocking and Expire take no lock themselves:
// their callers hold the mutex.
bool Finished(JobState s) {
  return s == JobState::Completed || s == JobState::Canceled || s == JobState::Aborted;
}

platform::Clock::Duration Now() {
  return platform::CurrentClock().Now();
}

}  // namespace

JobTable::Job* JobTable::Find(const std::string& id) {
  for (Job& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

// A job holds the scanner while it runs, and after it while its client still fetches pages.
bool JobTable::Blocking(const Job& job, platform::Clock::Duration now) const {
  if (!Finished(job.state)) return true;
  return !job.documents.empty() && now - job.touched < limits_.keep;
}

// Runs only from Create, so stale pages can still be fetched until somebody asks for a new job.
// Clearing them first is what makes a stale job stop blocking; then the oldest jobs that do not
// block go until there is room for one more. With maxJobs 16 and 16 fetched-out jobs, one is
// erased.
void JobTable::Expire(platform::Clock::Duration now) {
  for (Job& j : jobs_)
    if (Finished(j.state) && now - j.touched >= limits_.keep) j.documents.clear();
  while (jobs_.size() >= limits_.maxJobs) {
    auto old = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return !Blocking(j, now); });
    if (old == jobs_.end()) break;
    jobs_.erase(old);
  }
}

JobTable::Created JobTable::Create(const std::string& peer, const ScanSettings& settings) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  Expire(now);
  // An unfinished job blocks, so a new one is added only when every other has finished and its
  // pages are fetched or stale.
  if (heldElsewhere_ || jobs_.size() >= limits_.maxJobs ||
      std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return Blocking(j, now); }))
    return {Outcome::Busy, {}};
  Job job;
  job.id = NewJobId();
  if (job.id.empty()) return {Outcome::NoRandom, {}};
  job.peer = peer;
  job.settings = settings;
  job.created = job.touched = now;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  return {Outcome::Created, jobs_.back().id};
}

JobTable::Next JobTable::NextDocument(const std::string& id, const std::string& peer, ScanDocument& out,
                                      platform::Clock::Duration wait) {
  std::unique_lock lock(mutex_);
  Job* job = Find(id);
  // Another client's job answers as one that does not exist.
  if (!job || job->peer != peer) return Next::NotFound;
  // Any request by the job's client counts as a sign of life, even one that gets no page;
  // AwaitRoom compares this time.
  job->touched = Now();
  platform::CurrentClock().WaitFor(changed_, lock, wait, [&] {
    // The wait releases the mutex, and Create may erase jobs meanwhile, which can invalidate
    // pointers into the deque: look the job up again.
    job = Find(id);
    return !job || !job->documents.empty() || Finished(job->state);
  });
  if (!job) return Next::NotFound;
  job->touched = Now();
  if (!job->documents.empty()) {
    out = std::move(job->documents.front());
    job->documents.pop_front();
    changed_.notify_all();
    return Next::Document;
  }
  // Reached only with no page left, so End never hides a page still to be fetched; Busy means the
  // wait ran out.
  return Finished(job->state) ? Next::End : Next::Busy;
}

bool JobTable::Cancel(const std::string& id, const std::string& peer) {
  std::lock_guard lock(mutex_);
  Job* job = Find(id);
  if (!job || job->peer != peer) return false;
  // A job being scanned only gets the flag here; the scanner's thread sees it and ends the job
  // through Finish. A pending job has no thread working on it, so it ends at once.
  job->cancel = true;
  job->documents.clear();
  if (job->state == JobState::Pending) {
    job->state = JobState::Canceled;
    job->reason = "JobCanceledByUser";
  }
  changed_.notify_all();
  return true;
}

void JobTable::CancelRunning() {
  std::lock_guard lock(mutex_);
  // Unlike Cancel, this keeps the pages already scanned, and their client can still fetch them.
  for (Job& j : jobs_)
    if (!Finished(j.state)) {
      j.cancel = true;
      if (j.state == JobState::Pending) j.state = JobState::Canceled, j.reason = "JobCanceledByUser";
    }
  changed_.notify_all();
}

std::vector<JobInfo> JobTable::Jobs(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  std::vector<JobInfo> out;
  // Newest first, as clients look for their job near the top.
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if (it->peer != peer) continue;
    JobInfo info;
    info.uri = "/eSCL/ScanJobs/" + it->id;
    info.uuid = UuidOf(it->id);
    info.state = it->state;
    info.reason = it->reason;
    info.imagesCompleted = it->completed;
    // Pages waiting now, not the total: after 5 scanned and 3 fetched, imagesCompleted is 5 and
    // this is 2.
    info.imagesToTransfer = static_cast<int>(it->documents.size());
    info.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - it->created).count();
    out.push_back(info);
  }
  return out;
}

bool JobTable::Processing() {
  std::lock_guard lock(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const Job& j) { return j.state == JobState::Processing; });
}

void JobTable::SetHeldElsewhere(bool held) {
  std::lock_guard lock(mutex_);
  heldElsewhere_ = held;
}

std::optional<JobTable::Work> JobTable::TakeWork(platform::Clock::Duration wait) {
  std::unique_lock lock(mutex_);
  auto pending = [&]() -> Job* {
    for (Job& j : jobs_)
      if (j.state == JobState::Pending) return &j;
    return nullptr;
  };
  // The flag remembers a Wake that came before the wait began; it is used up here, and a pending
  // job is still taken in the same call.
  platform::CurrentClock().WaitFor(changed_, lock, wait, [&] { return wake_ || pending() != nullptr; });
  wake_ = false;
  Job* job = pending();
  if (!job) return std::nullopt;
  job->state = JobState::Processing;
  job->reason = "JobScanning";
  return Work{job->id, job->settings};
}

void JobTable::AddDocument(const std::string& id, ScanDocument document, bool last) {
  std::lock_guard lock(mutex_);
  Job* job = Find(id);
  // A page that arrives after a cancel is dropped, `last` included; Finish then ends the job.
  if (!job || job->cancel) return;
  job->documents.push_back(std::move(document));
  ++job->completed;
  if (last) {
    job->state = JobState::Completed;
    job->reason = "JobCompletedSuccessfully";
    // The keep time starts at the end of the scan. Otherwise a job last touched 40 s earlier would
    // lose its pages at the next Create with a keep of 30 s.
    job->touched = Now();
  }
  changed_.notify_all();
}

void JobTable::Finish(const std::string& id, JobState state, const std::string& reason) {
  std::lock_guard lock(mutex_);
  Job* job = Find(id);
  if (!job) return;
  // A cancel wins over whatever result the scan reports.
  if (job->cancel) state = JobState::Canceled;
  job->state = state;
  job->reason = job->cancel ? "JobCanceledByUser" : reason;
  job->touched = Now();
  changed_.notify_all();
}

bool JobTable::AwaitRoom(const std::string& id, size_t limit) {
  std::unique_lock lock(mutex_);
  auto room = [&] {
    Job* job = Find(id);
    return !job || job->cancel || job->documents.size() < limit;
  };
  // Each fetch wakes the wait; a client that fetches nothing for the keep time has gone.
  while (!room()) {
    // No room means the job exists, and the mutex is still held, so Find cannot return null here.
    const auto before = Find(id)->touched;
    // Gives up only when the full wait passed without room and without a request from the client;
    // otherwise the loop waits afresh. Setting cancel makes room() true, which ends the loop and
    // returns false.
    if (!platform::CurrentClock().WaitFor(changed_, lock, limits_.keep, room) && Find(id) &&
        Find(id)->touched == before) {
      Job* job = Find(id);
      job->cancel = true;
      job->documents.clear();
      changed_.notify_all();
    }
  }
  Job* job = Find(id);
  return job && !job->cancel;
}

bool JobTable::CancelRequested(const std::string& id) {
  std::lock_guard lock(mutex_);
  Job* job = Find(id);
  // A job no longer in the table counts as cancelled, so work on it stops.
  return !job || job->cancel;
}

void JobTable::Wake() {
  std::lock_guard lock(mutex_);
  wake_ = true;
  changed_.notify_all();
}

}  // namespace trx9::scand
