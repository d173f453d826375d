// SPDX-License-Identifier: MIT
#include "scand/http_front.h"

// TLS (HTTPS for _uscans) through OpenSSL (Debian's cpp-httplib asks for it already).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "scand/pages.h"

namespace trx9::scand {
namespace {

// Serves eSCL over HTTP or HTTPS by turning requests into calls on the job table and the XML
// functions. The constructors register the routes; after that Bind must succeed before Serve, and
// Stop ends serving. Handlers run on the server's own threads, so changing job state is kept in
// the job table, while `info_` is only read. A client posts its settings, gets the job's address
// in Location, then fetches NextDocument until a 404, and may ask for the status in between.
constexpr const char* kXml = "text/xml";
constexpr const char* kJobs = "/eSCL/ScanJobs/";

// A Host header fit to stand in a Location: a name or address and a port, nothing else.
bool PlainHost(const std::string& host) {
  // The client's Host text is copied into a response header, so spaces, slashes and line breaks
  // must not pass. Colons and brackets are let through for ports and IPv6 literals. Only the
  // characters and the length are checked, not the form.
  return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

// An empty certificate path selects plain HTTP. The initialiser of `server_` reads `secure_`, so
// `secure_` must stay declared before it in the class.
EsclFront::EsclFront(JobTable& jobs, ScannerInfo info, FrontState state, bool verbose,
                     const std::string& certificate, const std::string& key)
    : jobs_(jobs),
      info_(std::move(info)),
      state_(std::move(state)),
      verbose_(verbose),
      secure_(!certificate.empty()),
      server_(secure_ ? std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())
                      : std::make_unique<httplib::Server>()) {
  Routes();
}

// Takes over a server made by the caller, which must not be null: Routes dereferences it at once.
EsclFront::EsclFront(JobTable& jobs, ScannerInfo info, FrontState state, bool verbose,
                     std::unique_ptr<httplib::Server> server)
    : jobs_(jobs),
      info_(std::move(info)),
      state_(std::move(state)),
      verbose_(verbose),
      server_(std::move(server)) {
  Routes();
}

// A certificate or key that does not load makes the TLS server invalid rather than throwing, so
// ask this before Bind.
bool EsclFront::Valid() const {
  return server_ && server_->is_valid();
}

EsclFront::~EsclFront() {
  Stop();
}

// Port 0 lets the system pick a free port. The result is the bound port or -1, and it is kept with
// the host for the Location fallback.
int EsclFront::Bind(const std::string& host, int port) {
  host_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  return port_;
}

// Blocks until Stop is called, which therefore has to come from another thread.
void EsclFront::Serve() {
  server_->listen_after_bind();
}

void EsclFront::Stop() {
  if (server_) server_->stop();
}

void EsclFront::Routes() {
  httplib::Server& s = *server_;
  // Bodies beyond the bound are refused (413) before they are read.
  s.set_payload_max_length(kMaxRequestBytes);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(30, 0);
  s.set_keep_alive_timeout(10);
  if (verbose_)
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "trx9-scand: %s %s %s -> %d\n", req.remote_addr.c_str(), req.method.c_str(),
                   req.path.c_str(), res.status);
    });
  // Every answer without a body of its own says only its status.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Runs for error statuses; the test for an empty body keeps messages already set, such as the
    // reason for a 400.
    if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });

  s.Get("/eSCL/ScannerCapabilities", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(CapabilitiesXml(info_), kXml);
  });
  s.Get("/eSCL/ScannerStatus", [this](const httplib::Request& req, httplib::Response& res) {
    // Down outranks Processing. The `down` callback is optional, but `heldElsewhere` and `adf` are
    // called untested and must be set.
    const ScannerState state = state_.down && state_.down()                   ? ScannerState::Down
                               : jobs_.Processing() || state_.heldElsewhere() ? ScannerState::Processing
                                                                              : ScannerState::Idle;
    const std::vector<JobInfo> jobs = jobs_.Jobs(req.remote_addr);
    // A client asks for the feeder before each next document of its job: while that job still
    // has pages to hand over (a fast scanner may have fed the last sheet already), its feeder
    // is not empty yet.
    AdfState adf = state_.adf();
    // The last condition also counts a job that has finished scanning but still has images to hand
    // over.
    const bool pagesWaiting = std::any_of(jobs.begin(), jobs.end(), [](const JobInfo& j) {
      return j.state == JobState::Pending || j.state == JobState::Processing || j.imagesToTransfer > 0;
    });
    // Only Empty is overridden; a jam is reported even while pages wait.
    if (adf == AdfState::Empty && pagesWaiting) adf = AdfState::Loaded;
    res.set_content(StatusXml(state, adf, jobs), kXml);
  });
  s.Get("/eSCL/ScannerIcon.png", [](const httplib::Request&, httplib::Response& res) {
    // Drawn and encoded once, on the first request; C++ makes the initialisation of a local static
    // safe between threads. The picture is a light 34 by 26 rectangle on a dark square.
    static const std::string icon = [] {
      imaging::PageBitmap page(48, 48, 8);
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) page.Row(y)[x] = (x > 6 && x < 41 && y > 10 && y < 37) ? 240 : 64;
      std::string png;
      EncodePng(page, png);
      return png;
    }();
    res.set_content(icon, "image/png");
  });
  s.Post("/eSCL/ScanJobs", [this](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    // Parsing comes before Create, so a refused body never reaches the job table.
    const auto settings = ParseScanSettings(req.body, info_, error);
    if (!settings) {
      if (verbose_)
        std::fprintf(stderr, "trx9-scand: %s: bad ScanSettings: %s\n", req.remote_addr.c_str(),
                     error.c_str());
      res.status = 400;
      res.set_content(error + "\n", "text/plain");
      return;
    }
    const auto created = jobs_.Create(req.remote_addr, *settings);
    if (created.outcome == JobTable::Outcome::Busy) {
      res.status = 503;
      res.set_header("Retry-After", "5");
      return;
    }
    if (created.outcome == JobTable::Outcome::NoRandom) {
      res.status = 500;
      return;
    }
    const std::string host = req.get_header_value("Host");
    // A Host header already carries any port that is needed and is used as it is. The fallback
    // adds the bound port, and puts brackets around a host containing a colon, since an IPv6
    // address would otherwise run into the port.
    const std::string authority = PlainHost(host)
                                      ? host
                                      : (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) +
                                            ":" + std::to_string(port_);
    res.status = 201;
    res.set_header("Location",
                   std::string(secure_ ? "https://" : "http://") + authority + kJobs + created.id);
  });
  s.Get(R"(/eSCL/ScanJobs/([0-9a-f]{32})/NextDocument)",
        [this](const httplib::Request& req, httplib::Response& res) {
          ScanDocument document;
          switch (jobs_.NextDocument(req.matches[1], req.remote_addr, document, pageWait_)) {
            case JobTable::Next::Document:
              res.set_content(std::move(document.data), document.mime.c_str());
              return;
            case JobTable::Next::Busy:
              res.status = 503;
              res.set_header("Retry-After", "1");
              return;
            case JobTable::Next::End:
            case JobTable::Next::NotFound:
              // The client sees no difference between a job with no more documents and an unknown
              // one; 404 is how eSCL ends the page loop.
              res.status = 404;
              return;
          }
        });
  s.Delete(R"(/eSCL/ScanJobs/([0-9a-f]{32}))", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = jobs_.Cancel(req.matches[1], req.remote_addr) ? 200 : 404;
  });
}

}  // namespace trx9::scand
