// SPDX-License-Identifier: MIT
// trx9-buttond: starts quillet when a button on the scanner is pressed. It watches the
// buttons through the driver's C interface and, on a press, lets go of the scanner, starts
// quillet with the button's event identifier (as the desktop's still-image service would) and
// waits for it to finish before it watches again. Runs as a systemd user service.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/driver_exports.h"
#include "client/status_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "trx9driver.h"
#include "utility/app/event_identifiers.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnStop(int) {
  g_stop = 1;
}

struct Options {
  std::string driver;
  std::string quillet = "quillet";
  int intervalMs = 100;
  int stopButton = -1;
  bool once = false;
  bool verbose = false;
};

const char* const kUsage =
    "Usage: trx9-buttond [OPTIONS]\n"
    "Watches the scanner's buttons and starts quillet with the pressed button's function item.\n"
    "Buttons 1 to 9 start items 1 to 9; one button may be made the stop button.\n"
    "\n"
    "  --driver PATH       the driver library (default: the one quillet loads,\n"
    "                      $TRX9_WINDIR/twain_32/Velmora/Tarnquill/Tarnquill.so)\n"
    "  --quillet PROGRAM   the program to start (default: the quillet installed next to\n"
    "                      trx9-buttond, else quillet on PATH)\n"
    "  --interval MS       how often the buttons are read (default 100)\n"
    "  --stop-button N     button N sends the stop event instead of starting item N\n"
    "  --once              end after the first job\n"
    "  --verbose           log every button read that reports something\n"
    "  --help              show this text\n"
    "\n"
    "While quillet runs, the scanner is quillet's: the buttons are watched again when it ends.\n";

bool ParseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

using Driver = trx9::client::DriverExports;

// Sleeps in small steps so that a stop request is answered at once.
void Pause(int ms) {
  for (int slept = 0; slept < ms && !g_stop; slept += 50)
    platform::SleepMs(static_cast<uint32_t>(std::min(50, ms - slept)));
}

// The button code of a read-out, 0 for none: the driver's event record (0x81, code, ..., 1),
// or the scanner's own status record whose first byte is the code.
int ButtonCode(const BYTE record[8]) {
  if (record[0] == 0x81 && record[6] == 1) return record[1];
  if (record[0] != 0x81) return record[0];
  return 0;
}

const char* EventFor(int code, const Options& o) {
  if (code == o.stopButton) return quillet::kStopEventId;
  if (code >= 1 && code <= quillet::kItemCount) return quillet::kItemEventIds[static_cast<size_t>(code - 1)];
  return nullptr;
}

// Runs quillet for one event and waits for it; false when it could not be started.
bool RunQuillet(const Options& o, const char* event) {
  int error = 0;
  // The event source's form: an option word, then the identifier in the second argument.
  const auto pid =
      platform::process::Spawn(o.quillet, {"/StiDevice:TRX9", std::string("/StiEvent:") + event}, error);
  if (!pid) {
    std::fprintf(stderr, "trx9-buttond: cannot start %s: %s\n", o.quillet.c_str(), std::strerror(error));
    return false;
  }
  std::fprintf(stderr, "trx9-buttond: started %s %s (pid %d)\n", o.quillet.c_str(), event, *pid);
  int code = 0;
  while (!platform::process::Poll(*pid, code)) Pause(200);
  std::fprintf(stderr, "trx9-buttond: quillet ended with %d\n", code);
  return true;
}

int Watch(const Options& o, Driver& d) {
  DWORD lastFailure = ~0u;
  while (!g_stop) {
    if (!d.InitializeDriver()) {
      const DWORD status = d.Status();
      // Said once per cause: quillet may hold the scanner, or it is switched off.
      if (status != lastFailure)
        std::fprintf(stderr, "trx9-buttond: no scanner yet: %s (status %u); trying every 2 s\n",
                     trx9::client::StatusSentence(status).c_str(), status);
      lastFailure = status;
      Pause(2000);
      continue;
    }
    lastFailure = ~0u;
    ButtonInfo info{};
    if (!d.InitialButton(&info)) {
      std::fprintf(stderr, "trx9-buttond: this scanner has no buttons (status %u)\n", d.Status());
      d.TerminateDriver();
      return 1;
    }
    std::fprintf(stderr, "trx9-buttond: watching %u button(s)\n", static_cast<unsigned>(info.wButtons));
    const char* event = nullptr;
    while (!g_stop && !event) {
      BYTE record[8] = {};
      if (!d.ReadPushButton(record)) {
        std::fprintf(stderr, "trx9-buttond: the buttons cannot be read: %s (status %u)\n",
                     trx9::client::StatusSentence(d.Status()).c_str(), d.Status());
        break;
      }
      const int code = ButtonCode(record);
      if (code != 0) {
        event = EventFor(code, o);
        if (o.verbose || !event)
          std::fprintf(stderr, "trx9-buttond: button %d%s\n", code, event ? "" : " (no item)");
      }
      if (!event) Pause(o.intervalMs);
    }
    // quillet needs the scanner to itself.
    d.TerminateDriver();
    if (event) {
      const bool started = RunQuillet(o, event);
      if (o.once) return started ? 0 : 1;
    } else if (!g_stop) {
      Pause(2000);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.driver =
      platform::folders::Join(platform::folders::WindowsDir(), "twain_32/Velmora/Tarnquill/Tarnquill.so");
  // The quillet of the same installed copy, so that a copy under another prefix starts its own.
  const std::string folder = platform::folders::ProgramFolder();
  if (!folder.empty() && platform::files::FileExists(platform::folders::Join(folder, "quillet"))) {
    o.quillet = platform::folders::Join(folder, "quillet");
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--driver" && more) {
      o.driver = argv[++i];
    } else if (a == "--quillet" && more) {
      o.quillet = argv[++i];
    } else if (a == "--interval" && more) {
      if (!ParseInt(argv[++i], 10, 10000, o.intervalMs))
        return std::fputs("trx9-buttond: --interval takes 10 to 10000\n", stderr), 2;
    } else if (a == "--stop-button" && more) {
      if (!ParseInt(argv[++i], 1, 255, o.stopButton))
        return std::fputs("trx9-buttond: --stop-button takes 1 to 255\n", stderr), 2;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      std::fprintf(stderr, "trx9-buttond: unknown argument '%s' (try --help)\n", a.c_str());
      return 2;
    }
  }
  // Said first, so that the journal shows which copy of quillet the buttons start.
  std::fprintf(stderr, "trx9-buttond: a press starts %s\n", o.quillet.c_str());
  Driver d;
  std::string error;
  switch (trx9::client::LoadDriverExports(o.driver, d, &error)) {
    case trx9::client::LoadResult::Loaded:
      break;
    case trx9::client::LoadResult::CannotLoad:
      std::fprintf(stderr, "trx9-buttond: cannot load the driver: %s\n", error.c_str());
      return 3;
    case trx9::client::LoadResult::NotADriver:
      std::fprintf(stderr, "trx9-buttond: %s is not a TRX9 driver\n", o.driver.c_str());
      return 3;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  return Watch(o, d);
}
