// SPDX-License-Identifier: MIT
// trx9-sim: the scanner simulator program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tcp.h"
#include "simulator.h"

namespace {

// Turns the command line into simulator options, starts the simulator and sleeps until SIGINT or
// SIGTERM; with "control" as the first argument it instead sends one command to a control port and
// prints the reply. The small parsers report bad text through their return value, and main or
// ControlClient prints the message and picks the exit code: 2 for a bad command line, 1 when
// starting or sending fails. The signal handler only sets g_stop, which main polls, so Stop runs
// in ordinary code and not inside the handler.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) {
  g_stop = 1;
}

void Usage(std::ostream& out) {
  out << "Usage: trx9-sim [OPTIONS]\n"
         "       trx9-sim control HOST:PORT COMMAND...\n"
         "\n"
         "Emulates Velmora scanners and exports them over USB/IP.\n"
         "\n"
         "  --listen HOST:PORT    USB/IP address (default 127.0.0.1:3240; port 0 picks a free one)\n"
         "  --model ID            add a device of model ID (product id or name; repeatable;\n"
         "                        default: one simplex scanner)\n"
         "  --paper N             sheets in every feeder at start\n"
         "  --fault FAULT         arm a fault on every device (repeatable; see control 'help')\n"
         "  --lamp-warmup MS      lamp warm-up after power-on and lamp-on\n"
         "  --rate MB/S           bulk-in rate like a real bus (USB 2.0: about 35; default 0, unlimited)\n"
         "  --feed-time MS        time to feed one sheet (default 0)\n"
         "  --paper-size SIZE     letter (default), legal, a4, a5 or WIDTHxLENGTH in millimetres\n"
         "  --paper-image FILE    a PNG, TIFF or PNM picture as the front of the sheets, stretched\n"
         "                        over the part of the scan window that lies on the sheet;\n"
         "                        repeatable: the pictures go to the sheets in turn, sheet n\n"
         "                        (counting every sheet loaded) showing picture ((n-1) mod K)+1\n"
         "                        of the K given\n"
         "  --paper-image-rear FILE  the same for the rear sides (default: the test page)\n"
         "  --control HOST:PORT   serve the line-based control interface there\n"
         "  --list-models         list the models and exit\n"
         "  --help                this text\n"
         "\n"
         "The control interface has no authentication: keep it on a loopback address.\n"
         "Control commands:\n"
      << trx9::sim::ControlCommands::Help();
}

// Base 0 lets strtoull choose the radix from the prefix: "0x10" is 16 and "010" is 8. Overflow
// shows only in errno, so errno is cleared first; the end pointer catches empty text and trailing
// characters such as "12ms". out is written only on success.
bool ParseCount(const char* text, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || end == text || *end || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

// Names are tried first, then the text is read as hexadecimal with or without "0x": "10" means
// 0x0010, not ten. An id that no model has is still returned, so success here does not mean the
// model exists.
std::optional<uint16_t> ParseModel(const std::string& text) {
  for (const auto& m : trx9::sim::Models())
    if (m.name == text) return m.productId;
  uint64_t id = 0;
  std::string hex = text.rfind("0x", 0) == 0 ? text : "0x" + text;
  if (!ParseCount(hex.c_str(), 0xFFFF, id)) return std::nullopt;
  return static_cast<uint16_t>(id);
}

// HOST:PORT where port 0 asks for an ephemeral port.
bool ParseAddress(const std::string& text, std::string& host, uint16_t& port) {
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0) {
    if (!platform::net::ParseHostPort(text.substr(0, text.size() - 1) + "1", host, port)) return false;
    port = 0;
    return true;
  }
  return platform::net::ParseHostPort(text, host, port);
}

std::optional<trx9::sim::PaperSize> ParsePaperSize(const std::string& text) {
  // Adding 0.5 makes the cast round to the nearest unit. Letter is 8.5 inches and 10200 units
  // wide, so at 1200 units per inch 210 mm becomes 9921.
  auto mm = [](double v) { return static_cast<uint32_t>(v * trx9::sim::kPaperUnitsPerInch / 25.4 + 0.5); };
  if (text == "letter") return trx9::sim::PaperSize{10200, 13200};
  if (text == "legal") return trx9::sim::PaperSize{10200, 16800};
  if (text == "a4") return trx9::sim::PaperSize{mm(210), mm(297)};
  if (text == "a5") return trx9::sim::PaperSize{mm(148), mm(210)};
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  uint64_t w = 0, l = 0;
  // Whole millimetres only, up to 1000 by 2000. "210x297" splits at the first x; "210x297x1" fails
  // because ParseCount refuses text left after the number.
  if (!ParseCount(text.substr(0, x).c_str(), 1000, w) || !ParseCount(text.substr(x + 1).c_str(), 2000, l) ||
      w == 0 || l == 0)
    return std::nullopt;
  return trx9::sim::PaperSize{mm(double(w)), mm(double(l))};
}

int ControlClient(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: trx9-sim control HOST:PORT COMMAND...\n";
    return 2;
  }
  std::string host;
  uint16_t port = 0;
  if (!platform::net::ParseHostPort(argv[2], host, port)) {
    std::cerr << "trx9-sim: bad address '" << argv[2] << "'\n";
    return 2;
  }
  std::string command;
  // Arguments are joined by single spaces, so "a b" sends the same command whether the shell
  // passed it as one argument or two.
  for (int i = 3; i < argc; ++i) command += std::string(i > 3 ? " " : "") + argv[i];
  std::string error;
  auto reply = trx9::sim::SendControlCommand(host, port, command, &error);
  if (!reply) {
    std::cerr << "trx9-sim: " << error << "\n";
    return 1;
  }
  std::cout << *reply;
  // Success is judged by the end of the reply: "a\nok\n" has its last "ok\n" at 2, which is 5 - 3,
  // so the exit code is 0.
  return reply->rfind("ok\n") == reply->size() - 3 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "control") == 0) return ControlClient(argc, argv);

  trx9::sim::Simulator::Options options;
  // Dropping any preset models makes the --model options the whole list; the default goes in after
  // parsing, if the list is still empty.
  options.models.clear();
  std::map<std::string, std::shared_ptr<const trx9::sim::Picture>> pictures;  // by file name
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the value, so the loop does not read it as an option; afterwards argv[i] is
    // that value, which the --model message relies on. The next argument is taken even if it looks
    // like an option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "trx9-sim: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    uint64_t n = 0;
    std::string why;
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--list-models") {
      for (const auto& m : trx9::sim::Models())
        std::printf("%04x:%04x  %-13s %-20s %s\n", trx9::sim::kVendorId, m.productId, m.name.c_str(),
                    m.product.c_str(), m.description.c_str());
      return 0;
    } else if (arg == "--listen") {
      if (!ParseAddress(value(), options.host, options.port)) {
        std::cerr << "trx9-sim: bad --listen address\n";
        return 2;
      }
    } else if (arg == "--control") {
      // Parsed into a local first, because a set controlHost is what marks the control interface
      // as requested further down.
      std::string host;
      if (!ParseAddress(value(), host, options.controlPort)) {
        std::cerr << "trx9-sim: bad --control address\n";
        return 2;
      }
      options.controlHost = host;
    } else if (arg == "--model") {
      auto id = ParseModel(value());
      if (!id) {
        std::cerr << "trx9-sim: bad model '" << argv[i] << "'\n";
        return 2;
      }
      options.models.push_back(*id);
    } else if (arg == "--paper") {
      if (!ParseCount(value(), trx9::sim::Feeder::kCapacity, n)) {
        std::cerr << "trx9-sim: --paper takes 0 to " << trx9::sim::Feeder::kCapacity << "\n";
        return 2;
      }
      options.paper = static_cast<uint32_t>(n);
    } else if (arg == "--lamp-warmup") {
      if (!ParseCount(value(), 3600000, n)) {
        std::cerr << "trx9-sim: --lamp-warmup takes milliseconds\n";
        return 2;
      }
      options.lampWarmUp = std::chrono::milliseconds(n);
    } else if (arg == "--rate") {
      char* end = nullptr;
      const char* text = value();
      const double rate = std::strtod(text, &end);
      // !(rate >= 0) also refuses NaN, which strtod accepts and rate < 0 would let through;
      // infinity fails the upper limit.
      if (end == text || *end || !(rate >= 0) || rate > 10000) {
        std::cerr << "trx9-sim: --rate takes megabytes per second (0 unlimited)\n";
        return 2;
      }
      options.busRate = rate * 1e6;
    } else if (arg == "--feed-time") {
      if (!ParseCount(value(), 60000, n)) {
        std::cerr << "trx9-sim: --feed-time takes milliseconds\n";
        return 2;
      }
      options.feedTime = std::chrono::milliseconds(n);
    } else if (arg == "--paper-size") {
      auto size = ParsePaperSize(value());
      if (!size) {
        std::cerr << "trx9-sim: bad --paper-size (letter, legal, a4, a5 or WIDTHxLENGTH in mm)\n";
        return 2;
      }
      options.paperStock.size = *size;
    } else if (arg == "--paper-image" || arg == "--paper-image-rear") {
      const std::string file = value();
      // A file named again is the same picture: decoded once, its pixels shared.
      auto& shared = pictures[file];
      // The map creates a null pointer for a new name, so null means not decoded yet. A failed
      // read or decode leaves main, so no null reaches the paper stock.
      if (!shared) {
        auto bytes = platform::files::ReadFile(file);
        std::string why2;
        auto picture = bytes ? trx9::sim::DecodePicture(*bytes, &why2) : std::nullopt;
        if (!picture) {
          std::cerr << "trx9-sim: " << file << ": " << (bytes ? why2 : "cannot be read") << "\n";
          return 2;
        }
        shared = std::make_shared<const trx9::sim::Picture>(std::move(*picture));
      }
      (arg == "--paper-image" ? options.paperStock.front : options.paperStock.rear).push_back(shared);
    } else if (arg == "--fault") {
      auto fault = trx9::sim::ParseFault(value(), &why);
      if (!fault) {
        std::cerr << "trx9-sim: --fault: " << why << "\n";
        return 2;
      }
      options.faults.push_back(*fault);
    } else {
      std::cerr << "trx9-sim: unknown option '" << arg << "' (try --help)\n";
      return 2;
    }
  }
  if (options.models.empty()) options.models.push_back(0x0001);

  trx9::sim::Simulator simulator(options);
  std::string error;
  if (!simulator.Start(&error)) {
    std::cerr << "trx9-sim: " << error << "\n";
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // The port comes from the simulator and not from the options, where it may still be 0 for "pick
  // a free one".
  std::printf("trx9-sim: %zu device(s) on %s:%u", simulator.DeviceCount(), options.host.c_str(),
              unsigned(simulator.Port()));
  if (options.controlHost)
    std::printf(", control on %s:%u", options.controlHost->c_str(), unsigned(simulator.ControlPort()));
  std::printf("\n");
  // Without the flush, a program reading this line through a pipe could wait for it as long as the
  // loop below runs.
  std::fflush(stdout);
  while (!g_stop) platform::SleepMs(100);
  simulator.Stop();
  return 0;
}
