// SPDX-License-Identifier: MIT
// The service announced as _uscan._tcp (_uscans._tcp over TLS) through the Avahi daemon (its client library),
// with the TXT keys eSCL clients read. Without the daemon the service serves all the same and is announced
// when the daemon starts. Thread-safe: Avahi's own thread runs the announcement.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace trx9::scand {

struct Announcement {
  std::string name;
  int port = 0;
  bool loopbackOnly = false;     // announce on the loopback interface only
  bool secure = false;           // HTTPS: announced as _uscans._tcp
  std::vector<std::string> txt;  // KEY=VALUE
};

// The TXT record of the service.
std::vector<std::string> UscanTxt(const std::string& makeAndModel, const std::string& uuid, bool duplex,
                                  const std::string& baseUrl);

class DnsSd {
 public:
  // Starts the announcement; false (logged) when Avahi's client cannot start at all.
  DnsSd();
  ~DnsSd();
  DnsSd(const DnsSd&) = delete;
  DnsSd& operator=(const DnsSd&) = delete;
  bool Start(const Announcement& announcement);
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trx9::scand
