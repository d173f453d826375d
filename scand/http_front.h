// SPDX-License-Identifier: MIT
// The eSCL resources over HTTP (cpp-httplib): capabilities, status, job creation, the next
// page of a job, cancel; nothing else answers. Thread-safe: requests run on the server's
// worker threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "scand/escl.h"
#include "scand/jobs.h"

namespace httplib {
class Server;
}

namespace trx9::scand {

struct FrontState {
  std::function<AdfState()> adf;
  std::function<bool()> heldElsewhere;  // another program has the scanner
  std::function<bool()> down;           // the scanner is gone until it answers again
};

inline constexpr size_t kMaxRequestBytes = kMaxSettingsBytes;

class EsclFront {
 public:
  // With `certificate` and `key` (PEM files) it serves HTTPS; Valid() tells whether they load.
  EsclFront(JobTable& jobs, ScannerInfo info, FrontState state, bool verbose,
            const std::string& certificate = {}, const std::string& key = {});
  // Over a server made by the caller (one that feeds requests from elsewhere than a socket).
  EsclFront(JobTable& jobs, ScannerInfo info, FrontState state, bool verbose,
            std::unique_ptr<httplib::Server> server);
  bool Valid() const;
  bool Secure() const { return secure_; }
  ~EsclFront();
  EsclFront(const EsclFront&) = delete;
  EsclFront& operator=(const EsclFront&) = delete;

  // Binds `host`:`port` (0: any free port); the port bound, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop.
  void Serve();
  void Stop();
  // How long NextDocument waits for a page being scanned before it answers 503.
  void SetPageWait(platform::Clock::Duration wait) { pageWait_ = wait; }

 private:
  void Routes();

  JobTable& jobs_;
  const ScannerInfo info_;
  const FrontState state_;
  const bool verbose_;
  std::string host_;
  bool secure_ = false;
  int port_ = 0;
  platform::Clock::Duration pageWait_ = std::chrono::seconds(20);
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace trx9::scand
