// SPDX-License-Identifier: MIT
#include "sane/backend_support.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <sstream>

#include "client/usbip_server.h"
#include "platform/clock.h"

namespace trx9::sane {
namespace {

// Turns text, numbers and records from the configuration, the registry and the driver into values
// a SANE backend can use, and times an idle release. The functions keep no state; ParseConfig()
// fills the Config that ButtonRole() later consults. IdleTimer is the stateful part: Arm(),
// Disarm() and Poll() change fields under one mutex and wake its thread, which calls back with
// that mutex released.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Driver statuses (see the driver's header and its status table).
constexpr DWORD kNoPaper = TRX9_STATUS_PAPER_EMPTY, kMethodUnavailable = TRX9_STATUS_SCAN_METHOD,
                kInvalidRequest = TRX9_STATUS_INVALID_REQUEST, kNoDevice = TRX9_STATUS_NO_DEVICE,
                kOutOfOrder = TRX9_STATUS_CALL_SEQUENCE, kRefused = TRX9_STATUS_BAD_PARAMETER,
                kNoMemory = TRX9_STATUS_OUT_OF_MEMORY, kDeviceBusy = TRX9_STATUS_SCANNER_BUSY,
                kLampNotReady = TRX9_STATUS_NOT_READY, kLocked = TRX9_STATUS_SCANNER_LOCK;
// A sheet stuck in the feed path reaches the driver as a positioning error of the medium.
constexpr DWORD kMechanicalPositioning = TRX9_STATUS_MECHANICAL, kMediumPositioning = TRX9_STATUS_DEVICE_3001;

// SANE's names for what a button means (saneopts.h).
constexpr const char* kButtonNames[] = {SANE_NAME_SCAN, SANE_NAME_EMAIL, SANE_NAME_FAX,
                                        SANE_NAME_COPY, SANE_NAME_PDF,   SANE_NAME_CANCEL};

// "N NAME": button code 1-255 and one of the names above, or "none".
bool ParseButton(const std::string& value, Config& config) {
  std::istringstream in(value);
  int code = 0;
  std::string name, rest;
  // Reading `rest` has to fail, so a third word refuses the line.
  if (!(in >> code >> name) || (in >> rest) || code < 1 || code > 255) return false;
  if (name == "none") {
    // An empty entry differs from no entry: ButtonRole() finds it and returns it, so the button's
    // default does not apply.
    config.buttons[code] = "";
    return true;
  }
  for (const char* known : kButtonNames)
    if (name == known) {
      config.buttons[code] = name;
      return true;
    }
  return false;
}

}  // namespace

Config ParseConfig(const std::string& text) {
  Config config;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find() gives npos and substr() keeps the whole line. A '#' inside a path cuts
    // it too.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t blank = line.find_first_of(" \t");
    const std::string word = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : Trim(line.substr(blank));
    if (word == "driver" && !value.empty()) {
      config.driver = value;
    } else if (word == "usb" && value.empty()) {
      config.devices.push_back("usb");
    } else if (word == "usbip" && client::IsUsbipServer(value)) {
      config.devices.push_back("usbip:" + value);
    } else if (word == "button" && ParseButton(value, config)) {
      continue;
    } else {
      config.ignored.push_back(line);
      continue;
    }
    // A device named twice is listed once.
    auto& d = config.devices;
    // A device line has just added the last element, which is compared with those before it: after
    // usb, usbip:h:1, usb the third is dropped. Button and ignored lines have left the pass
    // already, since `d` may be empty for them.
    if (word != "driver" && std::find(d.begin(), d.end() - 1, d.back()) != d.end() - 1) d.pop_back();
  }
  return config;
}

std::vector<std::string> ConfigDirs(const char* env, const std::string& systemDir) {
  std::vector<std::string> dirs;
  std::string list = env != nullptr ? env : "";
  // back() needs a non-empty list, hence the order of the tests. "/a:" gives /a, "." and
  // systemDir; "/a" gives /a alone.
  const bool defaults = env == nullptr || list.empty() || list.back() == ':';
  std::istringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty()) dirs.push_back(dir);
  if (defaults) {
    dirs.push_back(".");
    dirs.push_back(systemDir);
  }
  return dirs;
}

std::optional<std::string> UsbipServersFor(const std::string& name) {
  std::string n = name.rfind("trx9:", 0) == 0 ? name.substr(5) : name;
  if (n == "usb") return std::string();
  if (n.rfind("usbip:", 0) == 0 && client::IsUsbipServer(n.substr(6))) return n.substr(6);
  return std::nullopt;
}

SANE_Status StatusFor(DWORD s) {
  switch (s) {
    case 0:
      return SANE_STATUS_GOOD;
    case kNoPaper:
      return SANE_STATUS_NO_DOCS;
    case kMechanicalPositioning:
    case kMediumPositioning:
      return SANE_STATUS_JAMMED;
    case kOutOfOrder:
    case kDeviceBusy:
    case kLocked:
    case kLampNotReady:  // waited for already; SANE 1.0 has no warming-up status
      return SANE_STATUS_DEVICE_BUSY;
    case kNoMemory:
      return SANE_STATUS_NO_MEM;
    case kMethodUnavailable:
    case kInvalidRequest:
    case kRefused:
      return SANE_STATUS_INVAL;
    // Statuses without a case of their own are reported as an I/O error too.
    case kNoDevice:
    default:
      return SANE_STATUS_IO_ERROR;
  }
}

std::array<BYTE, 256> ToneTable(int brightness, int contrast) {
  // The limit of 127 keeps the divisor 255 - 2 * c at 1 or more.
  const int c = std::clamp(contrast, -127, 127), b = std::clamp(brightness, -127, 127);
  std::array<BYTE, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int v = i;
    if (c > 0) {
      // Inputs below c go black, above 255 - c white, the rest stretched between.
      v = std::clamp((i - c) * 255 / (255 - 2 * c), 0, 255);
    } else if (c < 0) {
      // Squeezes 0-255 into -c to 255 + c: at c = -27, input 0 gives 27 and 255 gives 201 + 27 =
      // 228.
      v = (2 * c + 255) * i / 255 - c;
    }
    // Held to 0-255 before the cast, which would wrap: 250 + 20 would become 14.
    table[static_cast<size_t>(i)] = static_cast<BYTE>(std::clamp(v + b, 0, 255));
  }
  return table;
}

std::vector<SANE_Word> Resolutions(const ScannerAbilityEx& ability) {
  static constexpr SANE_Word kOffered[] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 1200};
  // wOpticalRes[0] and [1] are the horizontal and vertical optical resolutions; a page has one
  // resolution both ways, and more than the sensor or the motor gives would be interpolated.
  int most = 0;
  // A zero counts as not given: 600 and 1200 give 600, but 0 and 1200 give 1200.
  for (int optical : {ability.wOpticalRes[0], ability.wOpticalRes[1]})
    if (optical != 0) most = most == 0 ? optical : std::min(most, optical);
  if (most == 0) most = 600;
  std::vector<SANE_Word> list;
  for (SANE_Word r : kOffered)
    if (r <= most) list.push_back(r);
  // An optical resolution below 100 leaves nothing, so the lowest is offered all the same.
  if (list.empty()) list.push_back(kOffered[0]);
  return list;
}

std::string ButtonRole(const Config& config, int code) {
  if (auto it = config.buttons.find(code); it != config.buttons.end()) return it->second;
  switch (code) {
    case 1:
      return SANE_NAME_SCAN;
    case 2:
      return SANE_NAME_PDF;
    case 4:
      return SANE_NAME_COPY;
    case 5:
      return SANE_NAME_EMAIL;
    default:
      return {};
  }
}

bool RegistryReaches(const std::string& registryServers, const std::string& servers) {
  if (servers.empty()) return true;
  std::istringstream in(registryServers);
  // Whole entries are compared, so host:32 does not match host:3240.
  for (std::string one; std::getline(in, one, ',');)
    if (Trim(one) == servers) return true;
  return false;
}

IdleTimer::IdleTimer(Duration idle, Duration pollEvery, std::function<void(uint64_t)> release,
                     std::function<void()> poll)
    : idle_(idle), pollEvery_(pollEvery), release_(std::move(release)), poll_(std::move(poll)) {
  // Started in the body, when the members Run() uses are set up.
  thread_ = std::thread([this] { Run(); });
}

IdleTimer::~IdleTimer() {
  Stop();
}

// The mutex is let go before the join, as Run() needs it to see stop_. A later call finds the
// thread already joined. Not to be called from a callback: a thread cannot join itself.
void IdleTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleTimer::Arm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = platform::CurrentClock().Now() + idle_;
    // Makes a release that is already under way outdated.
    ++generation_;
    fired_ = false;
  }
  changed_.notify_all();
}

void IdleTimer::Disarm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
    ++generation_;
    fired_ = false;
  }
  changed_.notify_all();
}

void IdleTimer::Poll(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    polling_ = on;
  }
  changed_.notify_all();
}

// If release was given 1 and a Disarm() has since made the generation 2, Current(1) is false. The
// release callback may call this, since Run() does not hold the mutex then.
bool IdleTimer::Current(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_ && generation == generation_;
}

void IdleTimer::Run() {
  platform::Clock& clock = platform::CurrentClock();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!deadline_ && !polling_) {
      changed_.wait(lock, [&] { return stop_ || deadline_ || polling_; });
      continue;
    }
    const Duration now = clock.Now();
    if (deadline_ && now >= *deadline_) {
      // Cleared first, so that one Arm() gives at most one release.
      deadline_.reset();
      fired_ = true;
      const uint64_t generation = generation_;
      lock.unlock();
      release_(generation);
      lock.lock();
      continue;
    }
    // Sleeps until the nearer event: with the deadline 2.5 s off and a poll each second, about 1,
    // 1 and 0.5 s.
    Duration wait = deadline_ ? *deadline_ - now : pollEvery_;
    if (polling_) wait = std::min(wait, pollEvery_);
    // The wait ends early when either value changes, so a new deadline or polling state is taken
    // up at once.
    const uint64_t seen = generation_;
    const bool wasPolling = polling_;
    clock.WaitFor(changed_, lock, wait,
                  [&] { return stop_ || generation_ != seen || polling_ != wasPolling; });
    // A wait cut short by Arm() or Disarm() ends in a poll too, so polls can come closer together
    // than pollEvery_. A deadline reached meanwhile is handled on the next pass.
    if (polling_ && !stop_) {
      lock.unlock();
      poll_();
      lock.lock();
    }
  }
}

int ButtonCode(const BYTE record[8]) {
  // 81 04 00 00 00 00 01 00 gives 4. With another value than 1 in byte 6 the event is no press and
  // gives 0, as the second test leaves 0x81 out.
  if (record[0] == 0x81 && record[6] == 1) return record[1];
  if (record[0] != 0x81) return record[0];
  return 0;
}

}  // namespace trx9::sane
