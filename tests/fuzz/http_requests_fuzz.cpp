// SPDX-License-Identifier: MIT
// Whole HTTP requests as peers on the network send them to the scan service, through cpp-httplib's
// request parser and the service's routes. The input is a run of requests separated by four NUL
// bytes; request k comes from peer k % 2, and "{id}" in a request stands for the last job created,
// so the fuzzer reaches the job resources. The harness plays the scanner's owner: a job taken
// gets one page, its last. Checked: no answer is a 500, a Location names a job and nothing else,
// and a page goes only to the peer whose job it is.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <string_view>

#include "scand/http_front.h"

namespace {

constexpr const char* kPeers[2] = {"192.0.2.10", "198.51.100.20"};

class RequestStream final : public httplib::Stream {
 public:
  RequestStream(std::string in, const char* peer) : in_(std::move(in)), peer_(peer) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8090;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  const char* peer_;
};

class RequestServer final : public httplib::Server {
 public:
  // The path of the request the server parsed, for the checks.
  std::string Process(RequestStream& stream) {
    std::string path;
    bool closed = false;
    process_request(stream, true, closed, [&](httplib::Request& req) { path = req.method + " " + req.path; });
    return path;
  }
};

std::string HeaderValue(const std::string& answer, const std::string& name) {
  const size_t end = answer.find("\r\n\r\n");
  const std::string head = answer.substr(0, end);
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::regex location(R"(https?://[A-Za-z0-9.:\[\]-]+/eSCL/ScanJobs/([0-9a-f]{32}))");
  static const std::regex document(R"(GET /eSCL/ScanJobs/([0-9a-f]{32})/NextDocument)");
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // One service for the run (its routes are regular expressions, slow to build); every job an
  // input leaves is emptied at its end, so the next input finds the scanner free.
  struct Service {
    trx9::scand::JobTable jobs;
    RequestServer* requests = nullptr;
    std::unique_ptr<trx9::scand::EsclFront> front;
    Service() {
      trx9::scand::ScannerInfo info;
      info.duplex = true;
      info.resolutions = {75, 150, 300, 600};
      trx9::scand::FrontState state;
      state.adf = [] { return trx9::scand::AdfState::Loaded; };
      state.heldElsewhere = [] { return false; };
      state.down = [] { return false; };
      auto server = std::make_unique<RequestServer>();
      requests = server.get();
      front = std::make_unique<trx9::scand::EsclFront>(jobs, info, state, false, std::move(server));
      front->SetPageWait(std::chrono::milliseconds(0));
    }
  };
  static Service service;
  trx9::scand::JobTable& jobs = service.jobs;
  RequestServer& requests = *service.requests;

  std::map<std::string, int> owner;  // job id -> the peer that created it
  std::string lastId(32, '0');
  size_t from = 0;
  for (int k = 0; from <= input.size() && k < 8; ++k) {
    size_t end = input.find(std::string_view("\0\0\0\0", 4), from);
    if (end == std::string_view::npos) end = input.size();
    std::string request(input.substr(from, end - from));
    from = end + 4;
    for (size_t at; (at = request.find("{id}")) != std::string::npos;) request.replace(at, 4, lastId);

    const int peer = k % 2;
    RequestStream stream(std::move(request), kPeers[peer]);
    const std::string path = requests.Process(stream);
    const std::string& answer = stream.out;
    if (answer.empty()) continue;
    if (answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    const int status = std::atoi(answer.c_str() + 9);
    if (status == 500 || status < 100 || status > 599) std::abort();
    const std::string where = HeaderValue(answer, "Location");
    std::smatch m;
    if (!where.empty()) {
      if (status != 201 || !std::regex_match(where, m, location)) std::abort();
      lastId = m[1];
      owner[lastId] = peer;
    }
    if (status == 200 && std::regex_match(path, m, document)) {
      const auto it = owner.find(m[1]);
      if (it == owner.end() || it->second != peer) std::abort();
    }
    // The scanner's owner: a job taken gets one page, its last.
    if (status == 201)
      if (auto work = jobs.TakeWork(std::chrono::milliseconds(0)))
        jobs.AddDocument(work->id, {"image/jpeg", std::string(64, 'p')}, true);
  }
  for (const auto& [id, peer] : owner) {
    trx9::scand::ScanDocument page;
    while (jobs.NextDocument(id, kPeers[peer], page, {}) == trx9::scand::JobTable::Next::Document) {
    }
  }
  return 0;
}
