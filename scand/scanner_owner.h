// SPDX-License-Identifier: MIT
// The one thread that holds the driver while the service runs: it scans the jobs clients
// create, one at a time, watches the feeder and the buttons while idle, and hands the scanner
// to quillet for a button's job. Every driver call is made on this thread; the others read
// its state through the accessors, which are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/driver_exports.h"
#include "imaging/page_bitmap.h"
#include "imaging/process.h"
#include "imaging/process_pipeline.h"
#include "scand/documents.h"
#include "scand/escl.h"
#include "scand/jobs.h"

namespace trx9::scand {

struct OwnerSettings {
  std::string quillet = "quillet";
  // What quillet's environment adds ("TRX9_REGISTRY=..."), so it finds the service's scanner.
  std::vector<std::string> quilletEnvironment;
  std::array<int, 16> buttonItems{};  // the item each button starts, 0 for none
  int stopButton = 0;
  bool buttons = true;
  bool verbose = false;
  // The page steps of every job (a job's own ScanSettings may switch blank removal).
  imaging::process::Steps steps;
};

class ScannerOwner {
 public:
  ScannerOwner(client::DriverExports& driver, JobTable& jobs, OwnerSettings settings);
  ~ScannerOwner();  // stops the thread and lets go of the scanner
  ScannerOwner(const ScannerOwner&) = delete;
  ScannerOwner& operator=(const ScannerOwner&) = delete;

  // Starts the thread; waits until the scanner answers (it retries every 2 s) or Stop.
  std::optional<ScannerAbilityEx> Start();
  void Stop();

  AdfState Adf() const { return static_cast<AdfState>(adf_.load()); }
  // The feeder read now, when the scanner is idle (a client checks it before it posts a job:
  // paper loaded a moment ago must show); the last known state while a job runs.
  AdfState FreshAdf();
  // True while quillet has the scanner.
  bool HeldElsewhere() const { return handedOver_.load(); }
  // True while the scanner is gone (unplugged, switched off) and the service waits for it.
  bool Down() const { return down_.load(); }

 private:
  void Run();
  bool Connect();
  void Idle();
  struct Outcome {
    JobState state;
    std::string reason;
  };
  void Scan(const JobTable::Work& work);
  Outcome ScanPages(const JobTable::Work& work, imaging::process::PagePipeline& pipeline,
                    DocumentRelay& relay);
  imaging::process::Steps StepsFor(const ScanSettings& settings) const;
  void HandOver(const char* event);
  void Reconnect(DWORD status);
  int ReadButton();  // the code of a pressed button, 0 for none
  bool Retrying(const std::function<bool()>& call);
  void Log(const std::string& line) const;

  client::DriverExports& d_;
  JobTable& jobs_;
  const OwnerSettings settings_;
  ScannerAbilityEx ability_{};
  bool connected_ = false;   // owner thread only
  bool hasButtons_ = false;  // owner thread only
  std::atomic<int> adf_{static_cast<int>(AdfState::Empty)};
  std::atomic<bool> jammed_{false};
  std::atomic<bool> handedOver_{false};
  std::atomic<bool> down_{false};
  bool lost_ = false;  // owner thread only: a call said the scanner is gone
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex joinMutex_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;                       // guarded by mutex_
  uint64_t feederAsked_ = 0, feederRead_ = 0;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace trx9::scand
