// SPDX-License-Identifier: MIT
#include "scand/config.h"

#include <cstdlib>
#include <sstream>

#include "platform/files.h"
#include "platform/folders.h"

namespace trx9::scand {
namespace {

// Builds one Options from a settings file and the program's arguments. ParseOptions() finds the
// file's path, hands the text to ApplyConfigText(), which passes each line to Apply() for checking
// and storing, and then lets the arguments overwrite the same Config. Some arguments go through
// Apply() as well, so both sources share its limits. Failures come back as false or nullopt with a
// message in `error`, and no state is kept between calls.
constexpr size_t kMaxConfigBytes = 64 * 1024;

// Strips '\r' as well, so a file with CRLF line ends reads the same.
std::string Trim(const std::string& s) {
  const size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t\r") - start + 1);
}

// The whole text has to be one decimal number: for 80x strtol() stops at the x and the text is
// refused. Empty text needs its own test, because there too the end pointer stands on '\0'. A
// number too large for long comes back as LONG_MAX, above the limits used here. `out` keeps its
// value on failure.
bool Int(const std::string& text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool Bool(const std::string& text, bool& out) {
  // The comma operator stores the value first and returns what follows it. Case matters: Yes is
  // refused.
  if (text == "yes" || text == "true" || text == "on" || text == "1") return out = true, true;
  if (text == "no" || text == "false" || text == "off" || text == "0") return out = false, true;
  return false;
}

// Tesseract's model names joined by '+': they become file names, so nothing else is taken.
bool LanguageList(const std::string& text) {
  // No part between two '+' may be empty: eng+deu passes, +eng and eng++deu do not. Empty text
  // fails too, so a caller that allows it has to test for it first.
  return !text.empty() && text.front() != '+' && text.back() != '+' && text.find("++") == std::string::npos &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+") ==
             std::string::npos;
}

// One setting; `error` says what is wrong with the value.
bool Apply(const std::string& key, const std::string& value, Config& c, std::string& error) {
  // Refusals set `error` and return false through the comma operator; the setting then keeps its
  // earlier value.
  if (key == "address") {
    if (value.empty()) return error = "address is empty", false;
    c.address = value;
  } else if (key == "port") {
    if (!Int(value, 0, 65535, c.port)) return error = "port takes 0 to 65535", false;
  } else if (key == "name") {
    // A DNS-SD instance name is a single DNS label, which holds at most 63 bytes; size() counts
    // bytes, so an accented letter in UTF-8 takes two or more.
    if (value.empty() || value.size() > 63) return error = "name takes 1 to 63 characters", false;
    c.name = value;
  } else if (key == "uuid") {
    c.uuid = value;
  } else if (key == "driver") {
    c.driver = value;
  } else if (key == "device") {
    c.device = value;
  } else if (key == "quillet") {
    c.quillet = value;
  } else if (key == "notice") {
    c.notice = value;
  } else if (key == "tls-certificate") {
    c.tlsCertificate = value;
  } else if (key == "tls-key") {
    c.tlsKey = value;
  } else if (key == "buttons") {
    if (!Bool(value, c.buttons)) return error = "buttons takes yes or no", false;
  } else if (key == "dnssd") {
    if (!Bool(value, c.dnssd)) return error = "dnssd takes yes or no", false;
  } else if (key == "crop") {
    if (!Bool(value, c.steps.crop)) return error = "crop takes yes or no", false;
  } else if (key == "deskew") {
    if (!Bool(value, c.steps.deskew)) return error = "deskew takes yes or no", false;
  } else if (key == "drop-blank") {
    if (!Bool(value, c.steps.dropBlank)) return error = "drop-blank takes yes or no", false;
  } else if (key == "blank-sensitivity") {
    if (!Int(value, 1, 100, c.steps.blankSensitivity))
      return error = "blank-sensitivity takes 1 to 100", false;
  } else if (key == "auto-colour" || key == "auto-color") {
    if (!Bool(value, c.steps.autoColour)) return error = key + " takes yes or no", false;
  } else if (key == "ocr") {
    // Empty is allowed here so that a line "ocr =" can turn text recognition off.
    if (!value.empty() && !LanguageList(value))
      return error = "ocr takes languages such as eng or eng+deu, empty for none", false;
    c.steps.ocrLanguages = value;
  } else if (key == "stop-button") {
    // buttonItems has 16 entries, so the highest button number is 15; entry 0 belongs to no
    // button.
    if (!Int(value, 0, static_cast<int>(c.buttonItems.size()) - 1, c.stopButton))
      return error = "stop-button takes a button number, 0 for none", false;
  } else if (key.rfind("button", 0) == 0) {
    // "buttons" has been matched further up, so what follows the first six letters should be a
    // number: button12 = 3 sets buttonItems[12] to 3. A bare "button" or button16 fails Int() and
    // is reported as an unknown setting.
    int button = 0, item = 0;
    if (!Int(key.substr(6), 1, static_cast<int>(c.buttonItems.size()) - 1, button))
      return error = "unknown setting " + key, false;
    if (!Int(value, 0, 9, item)) return error = key + " takes an item 1 to 9, 0 for none", false;
    c.buttonItems[static_cast<size_t>(button)] = item;
  } else {
    return error = "unknown setting " + key, false;
  }
  return true;
}

}  // namespace

std::string DefaultConfigPath() {
  return platform::folders::Relocate(TRX9_SCAND_CONFIG, TRX9_CONFIGURED_PREFIX,
                                     platform::folders::InstallPrefix());
}

// Settings from the lines before a bad one stay in `config`, so a caller that gets false should
// drop it. When a key is given twice, the later line wins.
bool ApplyConfigText(const std::string& text, Config& config, std::string& error) {
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in the message matches the one an
  // editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // The cut comes before the split at '=', so a value cannot contain '#'.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first '=' divides the line; later ones belong to the value.
    const size_t eq = line.find('=');
    std::string why;
    if (eq == std::string::npos)
      why = "not KEY = VALUE";
    else if (Apply(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), config, why))
      continue;
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

bool ParseListen(const std::string& text, std::string& host, int& port) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8090" splits into "[::1]" and "8090", and the brackets are then taken off.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    // Fewer than three characters means nothing between the brackets. "[::1]" without a port fails
    // here too: it is split at its last colon, leaving "[:".
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  }
  // Parsed into a local first, so that `host` and `port` change together or not at all.
  int p = 0;
  if (!Int(text.substr(colon + 1), 0, 65535, p)) return false;
  host = h;
  port = p;
  return true;
}

// The default address, name and sensitivity are written out in this text, so a change to the
// defaults elsewhere has to be repeated here. Only the configuration path is worked out at the
// call.
std::string Usage() {
  return "Usage: trx9-scand [OPTIONS]\n"
         "Holds the scanner and serves it to driverless (eSCL) clients over HTTP, announced by\n"
         "DNS-SD; starts quillet when a button on the scanner is pressed.\n"
         "\n"
         "  --listen HOST:PORT  the address to serve (default 127.0.0.1:8090; port 0: any free)\n"
         "  --config FILE       the configuration file (default " +
         DefaultConfigPath() +
         ")\n"
         "  --name NAME         the name clients show (default \"TRX9 Scanner\")\n"
         "  --driver PATH       the driver library (default: the one installed or built beside)\n"
         "  --device HOST:PORT  the driver's USB/IP server instead of the registry's\n"
         "  --quillet PROGRAM   the program a button starts (default: quillet on PATH)\n"
         "  --tls-certificate FILE, --tls-key FILE\n"
         "                      serve HTTPS (eSCL over TLS, _uscans._tcp) with this PEM certificate\n"
         "                      and key\n"
         "  --notice FILE       where to leave the service's address for programs that find the\n"
         "                      scanner taken (default: trx9-scand.url in the runtime folder)\n"
         "  --crop              cut away the background below (or beside) a short sheet\n"
         "  --deskew            straighten pages that went in crooked\n"
         "  --drop-blank[=SENSITIVITY]  leave out blank pages of every job; SENSITIVITY 1 to\n"
         "                      100 (default 50); a job may ask for it itself\n"
         "  --auto-colour       write colour pages that hold no colour in grey\n"
         "  --ocr LANG[+LANG]   a text layer in PDF documents (Tesseract languages: eng, deu...)\n"
         "  --no-buttons        do not watch the scanner's buttons\n"
         "  --no-dnssd          do not announce the service\n"
         "  --verbose           log every request\n"
         "  --help              show this text\n"
         "  --version           show the version\n"
         "\n"
         "The service answers only under /eSCL: ScannerCapabilities, ScannerStatus, ScanJobs.\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  o.configPath = DefaultConfigPath();
  // The file first, so that the command line wins over it.
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return error = "--config needs a file", std::nullopt;
      // With several --config the last one counts; only that file is read.
      o.configPath = args[i + 1];
      o.configGiven = true;
    }
  const auto text = platform::files::ReadFile(o.configPath, kMaxConfigBytes);
  // A missing default file is no error and leaves the built-in settings; a file the user named has
  // to be readable.
  if (!text && o.configGiven) return error = "cannot read " + o.configPath, std::nullopt;
  if (text && !ApplyConfigText(*text, o.config, error)) {
    error = o.configPath + ": " + error;
    return std::nullopt;
  }
  Config& c = o.config;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches no branch below and ends as an unknown
    // argument.
    const bool more = i + 1 < args.size();
    // Each call moves `i` on by one, so a branch calls it once and only after testing `more`.
    auto value = [&]() -> const std::string& { return args[++i]; };
    if (a == "--help" || a == "-h") {
      // Only noted here: parsing goes on, and a bad argument after it still makes the call fail.
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--config" && more) {
      // The file was read before this loop; its name is only stepped over.
      ++i;
    } else if (a == "--listen" && more) {
      if (!ParseListen(value(), c.address, c.port)) return error = "--listen takes HOST:PORT", std::nullopt;
    } else if (a == "--name" && more) {
      if (!Apply("name", value(), c, error)) return std::nullopt;
    } else if (a == "--driver" && more) {
      c.driver = value();
    } else if (a == "--device" && more) {
      c.device = value();
    } else if (a == "--quillet" && more) {
      c.quillet = value();
    } else if (a == "--tls-certificate" && more) {
      c.tlsCertificate = value();
    } else if (a == "--tls-key" && more) {
      c.tlsKey = value();
    } else if (a == "--notice" && more) {
      c.notice = value();
    } else if (a == "--crop") {
      // The page-step switches only turn a step on, so a "crop = yes" in the file cannot be undone
      // from the command line.
      c.steps.crop = true;
    } else if (a == "--deskew") {
      c.steps.deskew = true;
    } else if (a == "--auto-colour" || a == "--auto-color") {
      c.steps.autoColour = true;
    } else if (a == "--drop-blank") {
      c.steps.dropBlank = true;
    } else if (a.rfind("--drop-blank=", 0) == 0) {
      c.steps.dropBlank = true;
      if (!Apply("blank-sensitivity", a.substr(a.find('=') + 1), c, error))
        return error = "--drop-blank takes a sensitivity of 1 to 100", std::nullopt;
    } else if (a == "--ocr" && more) {
      // Apply() takes an empty language list, which the file may use to clear the setting; as an
      // argument it is refused by the second test.
      if (!Apply("ocr", value(), c, error) || c.steps.ocrLanguages.empty())
        return error = "--ocr takes languages such as eng or eng+deu", std::nullopt;
    } else if (a == "--no-buttons") {
      c.buttons = false;
    } else if (a == "--no-dnssd") {
      c.dnssd = false;
    } else if (a == "--verbose") {
      c.verbose = true;
    } else {
      return error = "unknown argument '" + a + "'", std::nullopt;
    }
  }
  // Tested once both sources are merged, so the certificate may come from the file and the key
  // from the command line.
  if (c.tlsCertificate.empty() != c.tlsKey.empty())
    return error = "HTTPS takes both a certificate and its key (tls-certificate, tls-key)", std::nullopt;
  return o;
}

}  // namespace trx9::scand
