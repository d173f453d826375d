// SPDX-License-Identifier: MIT
// trx9-scand: the one owner of the scanner while it runs. It serves the scanner to driverless
// clients (eSCL over HTTP, announced by DNS-SD), queues their jobs one at a time, and starts
// quillet when a button on the scanner is pressed.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/driver_exports.h"
#include "client/scan_service.h"
#include "client/usbip_server.h"
#include "imaging/process.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "scand/config.h"
#include "scand/dnssd.h"
#include "scand/escl.h"
#include "scand/http_front.h"
#include "scand/jobs.h"
#include "scand/scanner_owner.h"

namespace {

using namespace trx9::scand;

constexpr int kExitFailure = 1, kExitUsage = 2, kExitNoDriver = 3;

// A stable identifier for this scanner behind this service: the same on every start.
std::string DerivedUuid(const std::string& seed) {
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull * 31;
  for (unsigned char c : seed) {
    h1 = (h1 ^ c) * 1099511628211ull;
    h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-5%03x-%04x-%012llx", static_cast<unsigned>(h1 >> 32),
                static_cast<unsigned>((h1 >> 16) & 0xffff), static_cast<unsigned>(h1 & 0xfff),
                static_cast<unsigned>(0x8000 | ((h2 >> 48) & 0x3fff)),
                static_cast<unsigned long long>(h2 & 0xffffffffffffull));
  return text;
}

// A private copy of the registry file in use with `server` as its USB/IP server; its path, or
// empty when it cannot be written.
std::string RegistryNaming(const std::string& server) {
  std::string text = platform::files::ReadFile(platform::folders::RegistryPath()).value_or("");
  if (text.rfind("REGEDIT4", 0) != 0) text = "REGEDIT4\r\n" + text;
  // The later value wins, so the user's other settings stay as they are.
  text += "\r\n[" + std::string(platform::kTwainKey) + "]\r\n\"USBIP\"=\"" + server + "\"\r\n";
  auto temp = platform::files::CreateTempFile("trx9-scand-registry-");
  if (!temp) return {};
  const bool ok = platform::files::WriteAll(temp->fd, text.data(), text.size());
  platform::files::CloseFile(temp->fd);
  if (!ok) {
    platform::files::RemoveFile(temp->path);
    return {};
  }
  return temp->path;
}

int Run(const Options& o, const char* argv0, const sigset_t& signals) {
  const Config& c = o.config;
  // A language that is not installed is refused before the service takes the scanner.
  if (!c.steps.ocrLanguages.empty()) {
    const std::string missing = imaging::process::CheckLanguages(c.steps.ocrLanguages);
    if (!missing.empty()) {
      std::fprintf(stderr, "trx9-scand: ocr: %s\n", missing.c_str());
      return kExitUsage;
    }
  }
  if (!c.device.empty() && !trx9::client::IsUsbipServer(c.device)) {
    std::fprintf(stderr, "trx9-scand: --device takes HOST:PORT\n");
    return kExitUsage;
  }
  const std::string problem = platform::RegistryFile::LoadDefault().Problem();
  if (!problem.empty()) std::fprintf(stderr, "trx9-scand: %s\n", problem.c_str());

  const std::string driverPath =
      c.driver.empty() ? trx9::client::DefaultDriverPath(argv0, TRX9_DRIVER_SONAME) : c.driver;
  trx9::client::DriverExports driver;
  std::string loadError;
  switch (trx9::client::LoadDriverExports(driverPath, driver, &loadError)) {
    case trx9::client::LoadResult::Loaded:
      break;
    case trx9::client::LoadResult::CannotLoad:
      std::fprintf(stderr, "trx9-scand: cannot load the driver: %s\n", loadError.c_str());
      return kExitNoDriver;
    case trx9::client::LoadResult::NotADriver:
      std::fprintf(stderr, "trx9-scand: %s is not a TRX9 driver\n", driverPath.c_str());
      return kExitNoDriver;
  }
  // The server for this process only (every later InitializeDriver uses it); the registry file
  // stays the user's.
  if (!c.device.empty() &&
      (driver.TRX9SetRegistryString == nullptr || !driver.TRX9SetRegistryString("USBIP", c.device.c_str()))) {
    std::fprintf(stderr, "trx9-scand: %s cannot be pointed at a USB/IP server (--device)\n",
                 driverPath.c_str());
    return kExitNoDriver;
  }

  // The quillet a button starts loads the driver itself: it gets a registry of its own that
  // names the same server (the service's own environment is left alone).
  std::string quilletRegistry;
  if (!c.device.empty()) {
    quilletRegistry = RegistryNaming(c.device);
    if (quilletRegistry.empty())
      std::fprintf(stderr, "trx9-scand: no registry file for quillet's --device\n");
  }
  struct RemoveRegistry {
    std::string path;
    ~RemoveRegistry() {
      if (!path.empty()) platform::files::RemoveFile(path);
    }
  } removeRegistry{quilletRegistry};

  JobTable jobs;
  OwnerSettings owned;
  if (!quilletRegistry.empty()) owned.quilletEnvironment.push_back("TRX9_REGISTRY=" + quilletRegistry);
  // quillet holds the scanner during its job: it watches the stop button itself.
  if (c.stopButton != 0)
    owned.quilletEnvironment.push_back("TRX9_STOP_BUTTON=" + std::to_string(c.stopButton));
  owned.quillet = c.quillet;
  owned.buttonItems = c.buttonItems;
  owned.stopButton = c.stopButton;
  owned.buttons = c.buttons;
  owned.verbose = c.verbose;
  owned.steps = c.steps;
  ScannerOwner owner(driver, jobs, owned);

  std::atomic<bool> stopping{false}, done{false};
  std::atomic<EsclFront*> front{nullptr};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    owner.Stop();
    // Until the server has stopped: a signal may come before it listens.
    while (!done) {
      if (EsclFront* f = front.load()) f->Stop();
      platform::SleepMs(50);
    }
  });
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& done;
    void Join() {
      if (!t.joinable()) return;
      done = true;
      pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
    ~Joiner() { Join(); }
  } joiner{waiter, done};

  const auto ability = owner.Start();
  if (!ability) return stopping ? 0 : kExitFailure;
  ScannerInfo info = InfoFromAbility(*ability);
  info.uuid = c.uuid.empty() ? DerivedUuid(info.makeAndModel + "|" + c.name) : c.uuid;

  FrontState state{[&] { return owner.FreshAdf(); }, [&] { return owner.HeldElsewhere(); },
                   [&] { return owner.Down(); }};
  EsclFront server(jobs, info, state, c.verbose, c.tlsCertificate, c.tlsKey);
  if (!server.Valid()) {
    std::fprintf(stderr, "trx9-scand: the TLS certificate %s or its key %s cannot be used\n",
                 c.tlsCertificate.c_str(), c.tlsKey.c_str());
    return kExitFailure;
  }
  const int port = server.Bind(c.address, c.port);
  if (port < 0) {
    std::fprintf(stderr, "trx9-scand: cannot listen on %s:%d\n", c.address.c_str(), c.port);
    return kExitFailure;
  }
  const std::string host = c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address;
  const std::string base =
      std::string(server.Secure() ? "https://" : "http://") + host + ":" + std::to_string(port);
  // Programs that find the scanner taken read here who has it and how to scan through it.
  const std::string notice = c.notice.empty() ? trx9::client::UserServiceNoticePath() : c.notice;
  struct Notice {
    std::string path;
    ~Notice() {
      if (!path.empty()) platform::files::RemoveFile(path);
    }
  } noticeFile;
  if (!notice.empty() && platform::files::ReplaceFileAtomically(notice, base + "/eSCL\n", 0644))
    noticeFile.path = notice;
  else
    std::fprintf(stderr, "trx9-scand: cannot leave the service's address in %s\n", notice.c_str());

  std::printf("trx9-scand: serving %s/eSCL for %s\n", base.c_str(), info.makeAndModel.c_str());
  std::fflush(stdout);

  DnsSd dnssd;
  if (c.dnssd) {
    Announcement a;
    a.name = c.name;
    a.port = port;
    a.loopbackOnly = platform::IsLoopbackAddress(c.address);
    a.secure = server.Secure();
    a.txt = UscanTxt(info.makeAndModel, info.uuid, info.duplex, base);
    dnssd.Start(a);
  }
  front = &server;
  if (!stopping) server.Serve();
  // The signal thread ends before the server it stops goes away.
  joiner.Join();
  dnssd.Stop();
  owner.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "trx9-scand: %s (try --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("trx9-scand %s\n", TRX9_VERSION);
    return 0;
  }
  // The signals are taken by one thread that waits for them; every other thread, the driver's
  // and the libraries' included, blocks them: the mask is set before any of them starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return Run(*options, argv[0], signals);
}
