// SPDX-License-Identifier: MIT
// The SANE backend "trx9": SANE 1.0 over the driver's C interface. The driver is loaded at
// run time as any scanning application loads it; it drives one scanner per process, so one
// device is open at a time. A device is the scanner the driver finds on local USB ("usb") or
// behind one USB/IP server ("usbip:HOST:PORT"), named to the driver before it starts.
// An open device does not keep the scanner from other programs: the driver holds it for a job
// (sane_start to the end of the feeder or a cancel), for a sensor read or the open itself, and
// lets it go once the device has been idle for a short while.
// Thread-safe: frontends call from one thread; the idle timer's thread takes the same lock
// before it touches the driver; sane_cancel, which may come from a signal handler, only raises
// a flag and calls the driver's DoCancel.
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/driver_exports.h"
#include "client/page_setup.h"
#include "client/scan_service.h"
#include "client/status_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/tcp.h"
#include "sane/backend_support.h"
#include "trx9driver.h"

#define TRX9_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace trx9::sane;
namespace client = trx9::client;

constexpr DWORD kStatusLampNotReady = TRX9_STATUS_NOT_READY;
constexpr DWORD kStatusNoDevice = TRX9_STATUS_NO_DEVICE;
constexpr int kLampWaitSeconds = 60;
// How long an idle device keeps the scanner, and how often a job looks for a cancel that
// came from a signal handler.
constexpr auto kIdleRelease = std::chrono::seconds(2);
constexpr auto kCancelPoll = std::chrono::milliseconds(200);
constexpr int kMaxButtons = 16;
constexpr const char* kSourceFront = "ADF Front";
constexpr const char* kSourceDuplex = "ADF Duplex";
// Capability word 0x72: the scanner reads both sides.
constexpr DWORD kDuplexCapability = 0x2000;

void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(int level, const char* format, ...) {
  const char* env = std::getenv("SANE_DEBUG_TRX9");
  if (env == nullptr || std::atoi(env) < level) return;
  std::fputs("[trx9] ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The driver's exports the backend calls. Called under the backend's lock, but for DoCancel
// (any thread).
struct Driver : client::DriverExports {
  // The SANE status of the last failure; a failure without a code is still a failure.
  SANE_Status Failure() const {
    const SANE_Status s = StatusFor(Status());
    return s == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : s;
  }
};

bool Load(const std::string& path, Driver& d) {
  std::string error;
  switch (client::LoadDriverExports(path, d, &error)) {
    case client::LoadResult::Loaded:
      return true;
    case client::LoadResult::CannotLoad:
      Debug(1, "cannot load the driver: %s", error.c_str());
      return false;
    case client::LoadResult::NotADriver:
      Debug(1, "%s is not a TRX9 driver", path.c_str());
      return false;
  }
  return false;
}

// A fixed-size text field of a record, without its padding.
std::string Field(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A fixed underlying type: the button options are numbered on past kFirstButton.
enum Option : int {
  kNumOptions,
  kModeGroup,
  kMode,
  kDepth,
  kResolution,
  kSource,
  kGeometryGroup,
  kPageSize,
  kTlX,
  kTlY,
  kBrX,
  kBrY,
  kEnhancementGroup,
  kBrightness,
  kContrast,
  kSensorGroup,
  kPageLoaded,
  kFirstButton,
};

struct PagePreset {
  const char* name;
  double width, length;  // millimetres
};
constexpr PagePreset kPresets[] = {
    {"A4", 210, 297}, {"A5", 148, 210}, {"B5", 176, 250}, {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6},
};
constexpr const char* kCustom = "Custom";

SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_HALFTONE,
                              SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_COLOR, nullptr};
SANE_Word kDepths[] = {2, 8, 16};
SANE_Range kToneRange = {-127, 127, 1};

// One open scanner: its options and the job in progress. Guarded by the backend's lock; only
// `cancelRequested` is written without it (a signal handler).
struct Scanner {
  std::string name;
  ScannerAbilityEx ability{};
  int buttons = 0;
  unsigned pressed = 0;  // buttons seen pressed and not yet read, bit (code - 1)

  std::vector<SANE_Option_Descriptor> desc;
  std::vector<SANE_Word> resolutions;  // count first, as SANE word lists are
  std::vector<SANE_String_Const> sources, pageSizes;
  std::vector<std::string> buttonNames, buttonTitles;
  std::vector<int> namedButtons;  // the button code of each named button option, after the sensors
  unsigned pressedNamed = 0;      // the same latches for the named options, bit (code - 1)
  SANE_Range xRange{}, yRange{};
  std::string mode = SANE_VALUE_SCAN_MODE_GRAY, source = kSourceFront, pageSize = kCustom;
  SANE_Word depth = 8, resolution = 300, tlX = 0, tlY = 0, brX = 0, brY = 0, brightness = 0, contrast = 0;

  // The job: sides scanned since sane_start began it; a page is open from StartScan to StopScan.
  // A job past its first sheet runs in batch mode where the registry allows it.
  bool jobActive = false, pageActive = false, batch = false;
  int sidesDone = 0;
  volatile std::sig_atomic_t cancelRequested = 0;
  bool cancelEnded = false;  // the idle timer's thread ended the job for a cancel; the next read says so
  client::PageSetup page;
  int linesRead = 0;
  std::vector<BYTE> block;
  size_t blockPos = 0, blockLen = 0;
};

struct Identity {
  std::string vendor, model;
};

// The backend's state between sane_init and sane_exit; `mutex` guards all of it and every
// driver call but DoCancel.
struct Backend {
  std::mutex mutex;
  Config config;
  Driver driver;
  bool driverTried = false;
  std::string held;  // the device the driver has started on, empty: none
  std::map<std::string, Identity> known;
  std::vector<std::unique_ptr<SANE_Device>> devices;
  std::vector<std::unique_ptr<std::string>> texts;  // the devices' strings
  std::vector<const SANE_Device*> deviceList{nullptr};
  Scanner* open = nullptr;
  std::unique_ptr<IdleTimer> idle;  // started with the backend, stopped before the rest goes
};
Backend* g_backend = nullptr;

bool DriverReady() {
  Backend& b = *g_backend;
  if (!b.driverTried) {
    b.driverTried = true;
    Load(b.config.driver.empty() ? TRX9_SANE_DEFAULT_DRIVER : b.config.driver, b.driver);
  }
  return b.driver.handle != nullptr;
}

// Why the driver could not start on a device.
enum class StartFailure { None, NotReachable, Busy, Other };

// True when a USB/IP server answers at `server` (HOST:PORT): its scanner is there, even when
// another program has it.
bool ServerAnswers(const std::string& server) {
  const size_t colon = server.rfind(':');
  const auto port = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
  std::string host = server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string error;
  return ::platform::net::Connect(host, port, 1000, &error).has_value();
}

// InitializeDriver on `device` only; the lamp is waited for. Under the backend's lock.
StartFailure InitializeFor(const std::string& device) {
  Driver& d = g_backend->driver;
  const auto servers = UsbipServersFor(device);
  if (!servers) return StartFailure::NotReachable;
  if (d.TRX9SetRegistryString != nullptr) {
    if (!d.TRX9SetRegistryString("USBIP", servers->c_str())) {
      Debug(1, "the driver does not take the USB/IP servers for %s (status %u)", device.c_str(), d.Status());
      return StartFailure::Other;
    }
  } else {
    // A driver without the extension reads the registry in use, which the backend leaves alone.
    const auto registry = ::platform::RegistryFile::LoadDefault();
    const ::platform::RegValue* usbip = registry.Find(::platform::kTwainKey, "USBIP");
    if (!RegistryReaches(usbip != nullptr ? usbip->text : "", *servers)) {
      Debug(1,
            "%s: this driver cannot be pointed at a server (it has no TRX9SetRegistryString); "
            "name %s in the registry's USBIP value",
            device.c_str(), servers->c_str());
      return StartFailure::NotReachable;
    }
  }
  for (int waited = 0;; ++waited) {
    if (d.InitializeDriver()) return StartFailure::None;
    const DWORD status = d.Status();
    if (status == kStatusLampNotReady && waited < kLampWaitSeconds) {
      ::platform::SleepMs(1000);
      continue;
    }
    if (client::HeldElsewhere(status)) {
      Debug(1, "%s is in use by another program (driver status %u): %s", device.c_str(), status,
            client::StatusSentence(status).c_str());
      const std::string service = client::ScanServiceSentence();
      if (!service.empty()) Debug(1, "%s", service.c_str());
      return StartFailure::Busy;
    }
    // A server lends its scanner to one client at a time: a server that answers while the
    // driver finds no scanner there has lent it to another program.
    if (status == kStatusNoDevice && !servers->empty() && ServerAnswers(*servers)) {
      Debug(1, "%s: the server answers but lends no scanner: another program is using it (driver status %u)",
            device.c_str(), status);
      return StartFailure::Busy;
    }
    Debug(1, "no scanner at %s (driver status %u): %s", device.c_str(), status,
          client::StatusSentence(status).c_str());
    return status == kStatusNoDevice ? StartFailure::NotReachable : StartFailure::Other;
  }
}

// Lets go of the scanner. Under the backend's lock.
void Release() {
  Backend& b = *g_backend;
  if (b.held.empty()) return;
  b.driver.TerminateDriver();
  Debug(2, "let go of %s", b.held.c_str());
  b.held.clear();
}

// The driver started on `device`, keeping it until the device is idle. Under the backend's lock.
StartFailure Acquire(const std::string& device) {
  Backend& b = *g_backend;
  b.idle->Disarm();
  if (b.held == device) return StartFailure::None;
  Release();
  const StartFailure failure = InitializeFor(device);
  if (failure == StartFailure::None) {
    b.held = device;
    Debug(2, "took %s", device.c_str());
  }
  return failure;
}

const char* Describe(StartFailure failure) {
  switch (failure) {
    case StartFailure::None:
      return "taken";
    case StartFailure::Busy:
      return "in use by another program";
    case StartFailure::NotReachable:
      return "not reachable";
    case StartFailure::Other:
      break;
  }
  return "the driver cannot start on it";
}

SANE_Status StatusOf(StartFailure failure) {
  switch (failure) {
    case StartFailure::None:
      return SANE_STATUS_GOOD;
    case StartFailure::Busy:
      return SANE_STATUS_DEVICE_BUSY;
    case StartFailure::NotReachable:
      return SANE_STATUS_INVAL;
    case StartFailure::Other:
      break;
  }
  return g_backend->driver.Failure();
}

// The device is idle from now on: it lets the scanner go shortly unless it is used again.
void Idle() {
  g_backend->idle->Poll(false);
  if (!g_backend->held.empty()) g_backend->idle->Arm();
}

void ReadConfig(Config& config) {
  for (const std::string& dir : ConfigDirs(std::getenv("SANE_CONFIG_DIR"), TRX9_SANE_CONFIG_DIR)) {
    auto text = ::platform::files::ReadFile(dir + "/trx9.conf", 1 << 20);
    if (!text) continue;
    config = ParseConfig(*text);
    for (const std::string& line : config.ignored)
      Debug(1, "trx9.conf: line not understood: %s", line.c_str());
    Debug(2, "configuration from %s/trx9.conf", dir.c_str());
    break;
  }
  if (config.devices.empty()) config.devices = {"usb", "usbip:127.0.0.1:3240"};
}

// --- options ---------------------------------------------------------------------------------

SANE_Fixed MmFixed(double mm) {
  return SANE_FIX(mm);
}
double FixedMm(SANE_Fixed v) {
  return SANE_UNFIX(v);
}

bool OneBit(const Scanner& s) {
  return s.mode == SANE_VALUE_SCAN_MODE_LINEART || s.mode == SANE_VALUE_SCAN_MODE_HALFTONE;
}

void UpdateActivity(Scanner& s) {
  if (OneBit(s))
    s.desc[kDepth].cap |= SANE_CAP_INACTIVE;
  else
    s.desc[kDepth].cap &= ~SANE_CAP_INACTIVE;
}

void BuildOptions(Scanner& s, const Config& config) {
  // The scanner's maximum scan width and length, as the page set-up bounds them.
  s.xRange = {0, MmFixed(client::MaxScanWidth(s.ability) * 25.4 / 300), 0};
  s.yRange = {0, MmFixed(client::MaxScanLength(s.ability) * 25.4 / 300), 0};
  const auto list = Resolutions(s.ability);
  s.resolutions = {static_cast<SANE_Word>(list.size())};
  s.resolutions.insert(s.resolutions.end(), list.begin(), list.end());
  s.resolution = std::find(list.begin(), list.end(), 300) != list.end() ? 300 : list.back();
  s.sources = {kSourceFront};
  if (s.ability.dwFlags72 & kDuplexCapability) s.sources.push_back(kSourceDuplex);
  s.sources.push_back(nullptr);
  s.pageSizes = {kCustom};
  for (const PagePreset& p : kPresets) s.pageSizes.push_back(p.name);
  s.pageSizes.push_back(nullptr);
  s.brX = s.xRange.max;
  s.brY = std::min(s.yRange.max, MmFixed(297));

  s.namedButtons.clear();
  for (int code = 1; code <= s.buttons; ++code) {
    const std::string role = ButtonRole(config, code);
    // One option per name: a second button of the same meaning keeps only its button-N.
    bool taken = false;
    for (int other : s.namedButtons) taken |= ButtonRole(config, other) == role;
    if (!role.empty() && !taken) s.namedButtons.push_back(code);
  }
  s.desc.assign(static_cast<size_t>(kFirstButton + s.buttons) + s.namedButtons.size(),
                SANE_Option_Descriptor{});
  auto set = [&](Option o, const char* name, const char* title, const char* text, SANE_Value_Type type,
                 SANE_Unit unit, SANE_Int size, SANE_Int cap) {
    SANE_Option_Descriptor& d = s.desc[o];
    d.name = name;
    d.title = title;
    d.desc = text;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = cap;
    d.constraint_type = SANE_CONSTRAINT_NONE;
  };
  const SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  const SANE_Int sensor = SANE_CAP_SOFT_DETECT | SANE_CAP_HARD_SELECT | SANE_CAP_ADVANCED;
  set(kNumOptions, "", SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE,
      sizeof(SANE_Word), SANE_CAP_SOFT_DETECT);
  set(kModeGroup, "", SANE_TITLE_STANDARD, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
  set(kMode, SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING, SANE_UNIT_NONE,
      16, settable);
  s.desc[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  s.desc[kMode].constraint.string_list = kModes;
  set(kDepth, SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH, SANE_TYPE_INT, SANE_UNIT_BIT,
      sizeof(SANE_Word), settable);
  s.desc[kDepth].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  s.desc[kDepth].constraint.word_list = kDepths;
  set(kResolution, SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION, SANE_DESC_SCAN_RESOLUTION,
      SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), settable);
  s.desc[kResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  s.desc[kResolution].constraint.word_list = s.resolutions.data();
  set(kSource, SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, SANE_TYPE_STRING,
      SANE_UNIT_NONE, 16, settable);
  s.desc[kSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  s.desc[kSource].constraint.string_list = s.sources.data();

  set(kGeometryGroup, "", SANE_TITLE_GEOMETRY, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
  set(kPageSize, "page-size", "Page size",
      "A standard page size, centred across the feeder; Custom keeps the scan area as set.", SANE_TYPE_STRING,
      SANE_UNIT_NONE, 16, settable);
  s.desc[kPageSize].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  s.desc[kPageSize].constraint.string_list = s.pageSizes.data();
  struct Edge {
    Option option;
    const char *name, *title, *text;
    const SANE_Range* range;
  };
  const Edge edges[] = {{kTlX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &s.xRange},
                        {kTlY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &s.yRange},
                        {kBrX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &s.xRange},
                        {kBrY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &s.yRange}};
  for (const Edge& e : edges) {
    set(e.option, e.name, e.title, e.text, SANE_TYPE_FIXED, SANE_UNIT_MM, sizeof(SANE_Word), settable);
    s.desc[e.option].constraint_type = SANE_CONSTRAINT_RANGE;
    s.desc[e.option].constraint.range = e.range;
  }

  set(kEnhancementGroup, "", SANE_TITLE_ENHANCEMENT, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
  set(kBrightness, SANE_NAME_BRIGHTNESS, SANE_TITLE_BRIGHTNESS, SANE_DESC_BRIGHTNESS, SANE_TYPE_INT,
      SANE_UNIT_NONE, sizeof(SANE_Word), settable);
  set(kContrast, SANE_NAME_CONTRAST, SANE_TITLE_CONTRAST, SANE_DESC_CONTRAST, SANE_TYPE_INT, SANE_UNIT_NONE,
      sizeof(SANE_Word), settable);
  for (Option o : {kBrightness, kContrast}) {
    s.desc[o].constraint_type = SANE_CONSTRAINT_RANGE;
    s.desc[o].constraint.range = &kToneRange;
  }

  set(kSensorGroup, "", SANE_I18N("Sensors"), "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, SANE_CAP_ADVANCED);
  set(kPageLoaded, SANE_NAME_PAGE_LOADED, SANE_TITLE_PAGE_LOADED, SANE_DESC_PAGE_LOADED, SANE_TYPE_BOOL,
      SANE_UNIT_NONE, sizeof(SANE_Word), sensor);
  s.buttonNames.clear();
  s.buttonTitles.clear();
  for (int i = 0; i < s.buttons; ++i) {
    s.buttonNames.push_back("button-" + std::to_string(i + 1));
    s.buttonTitles.push_back("Button " + std::to_string(i + 1));
  }
  for (int code : s.namedButtons) {
    const std::string role = ButtonRole(config, code);
    s.buttonNames.push_back(role);
    s.buttonTitles.push_back(role + " button (button " + std::to_string(code) + ")");
  }
  for (size_t i = 0; i < s.buttonNames.size(); ++i)
    set(static_cast<Option>(kFirstButton + static_cast<int>(i)), s.buttonNames[i].c_str(),
        s.buttonTitles[i].c_str(), "Reads true once after the front-panel button was pressed.",
        SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word), sensor);
  UpdateActivity(s);
}

client::PageRequest ScanOptions(const Scanner& s) {
  client::PageRequest o;
  o.mode = s.mode == SANE_VALUE_SCAN_MODE_LINEART    ? client::Mode::LineArt
           : s.mode == SANE_VALUE_SCAN_MODE_HALFTONE ? client::Mode::Halftone
           : s.mode == SANE_VALUE_SCAN_MODE_COLOR    ? client::Mode::Colour
                                                     : client::Mode::Grey;
  o.depth = OneBit(s) ? 8 : s.depth;
  o.resolution = s.resolution;
  o.duplex = s.source == kSourceDuplex;
  o.left = FixedMm(std::min(s.tlX, s.brX));
  o.top = FixedMm(std::min(s.tlY, s.brY));
  o.width = FixedMm(std::abs(s.brX - s.tlX));
  o.length = FixedMm(std::abs(s.brY - s.tlY));
  o.centred = false;
  // The job's first sheet goes page at a time: a frontend that wants one page never has the
  // feeder scanned ahead.
  o.batch = s.sidesDone >= (o.duplex ? 2 : 1);
  return o;
}

// Polls the panel once; a pressed button stays latched until its option is read.
SANE_Status PollButtons(Scanner& s) {
  BYTE record[8] = {};
  if (!g_backend->driver.ReadPushButton(record)) return g_backend->driver.Failure();
  const int code = ButtonCode(record);
  if (code >= 1 && code <= s.buttons) {
    s.pressed |= 1u << (code - 1);
    s.pressedNamed |= 1u << (code - 1);
  }
  return SANE_STATUS_GOOD;
}

SANE_Word Nearest(const SANE_Word* list, SANE_Word value) {
  // A frontend's word may be anything: the distances are taken wide.
  auto distance = [value](SANE_Word w) { return std::llabs(static_cast<long long>(w) - value); };
  SANE_Word best = list[1];
  for (SANE_Word i = 1; i <= list[0]; ++i)
    if (distance(list[i]) < distance(best)) best = list[i];
  return best;
}

void ApplyPreset(Scanner& s, const PagePreset& p) {
  const double feeder = FixedMm(s.xRange.max), length = FixedMm(s.yRange.max);
  const double width = std::min(p.width, feeder);
  s.tlX = MmFixed((feeder - width) / 2);
  s.brX = s.tlX + MmFixed(width);
  s.tlY = 0;
  s.brY = MmFixed(std::min(p.length, length));
}

SANE_Status SetOption(Scanner& s, int option, void* value, SANE_Int* info) {
  SANE_Int flags = 0;
  const SANE_Option_Descriptor& d = s.desc[static_cast<size_t>(option)];
  auto word = [&] { return *static_cast<SANE_Word*>(value); };
  auto text = [&] { return std::string(static_cast<const char*>(value)); };
  auto pick = [&](const SANE_String_Const* list, std::string& target) {
    for (; *list != nullptr; ++list)
      if (text() == *list) {
        target = *list;
        return true;
      }
    return false;
  };
  switch (option) {
    case kMode:
      if (!pick(kModes, s.mode)) return SANE_STATUS_INVAL;
      UpdateActivity(s);
      flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
      break;
    case kSource:
      if (!pick(s.sources.data(), s.source)) return SANE_STATUS_INVAL;
      break;
    case kPageSize: {
      if (!pick(s.pageSizes.data(), s.pageSize)) return SANE_STATUS_INVAL;
      for (const PagePreset& p : kPresets)
        if (s.pageSize == p.name) ApplyPreset(s, p);
      flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
      break;
    }
    case kDepth:
    case kResolution: {
      const SANE_Word v = Nearest(d.constraint.word_list, word());
      if (v != word()) {
        // The caller's buffer gets the value in use.
        *static_cast<SANE_Word*>(value) = v;
        flags |= SANE_INFO_INEXACT;
      }
      (option == kDepth ? s.depth : s.resolution) = v;
      flags |= SANE_INFO_RELOAD_PARAMS;
      break;
    }
    case kTlX:
    case kTlY:
    case kBrX:
    case kBrY:
    case kBrightness:
    case kContrast: {
      const SANE_Range& r = *d.constraint.range;
      const SANE_Word v = std::clamp(word(), r.min, r.max);
      if (v != word()) {
        *static_cast<SANE_Word*>(value) = v;
        flags |= SANE_INFO_INEXACT;
      }
      SANE_Word* target = option == kTlX          ? &s.tlX
                          : option == kTlY        ? &s.tlY
                          : option == kBrX        ? &s.brX
                          : option == kBrY        ? &s.brY
                          : option == kBrightness ? &s.brightness
                                                  : &s.contrast;
      *target = v;
      if (option != kBrightness && option != kContrast) {
        // A hand-set area is no longer a preset.
        if (s.pageSize != kCustom) flags |= SANE_INFO_RELOAD_OPTIONS;
        s.pageSize = kCustom;
        flags |= SANE_INFO_RELOAD_PARAMS;
      }
      break;
    }
    default:
      return SANE_STATUS_INVAL;
  }
  if (info != nullptr) *info = flags;
  return SANE_STATUS_GOOD;
}

SANE_Status GetOption(Scanner& s, int option, void* value) {
  auto put = [&](SANE_Word v) {
    *static_cast<SANE_Word*>(value) = v;
    return SANE_STATUS_GOOD;
  };
  auto putText = [&](const std::string& t) {
    std::snprintf(static_cast<char*>(value), static_cast<size_t>(s.desc[static_cast<size_t>(option)].size),
                  "%s", t.c_str());
    return SANE_STATUS_GOOD;
  };
  switch (option) {
    case kNumOptions:
      return put(static_cast<SANE_Word>(s.desc.size()));
    case kMode:
      return putText(s.mode);
    case kSource:
      return putText(s.source);
    case kPageSize:
      return putText(s.pageSize);
    case kDepth:
      return put(s.depth);
    case kResolution:
      return put(s.resolution);
    case kTlX:
      return put(s.tlX);
    case kTlY:
      return put(s.tlY);
    case kBrX:
      return put(s.brX);
    case kBrY:
      return put(s.brY);
    case kBrightness:
      return put(s.brightness);
    case kContrast:
      return put(s.contrast);
    case kPageLoaded: {
      // Mid-job the driver answers from its own record of the sheet; a page being read is loaded.
      BYTE paper = 0;
      if (s.pageActive) return put(SANE_TRUE);
      if (s.jobActive) {
        if (!g_backend->driver.GetADFStatus(&paper)) return g_backend->driver.Failure();
        return put((paper & 1) ? SANE_TRUE : SANE_FALSE);
      }
      if (const SANE_Status taken = StatusOf(Acquire(s.name)); taken != SANE_STATUS_GOOD) return taken;
      const bool ok = g_backend->driver.GetADFStatus(&paper) != 0;
      const SANE_Status status = ok ? SANE_STATUS_GOOD : g_backend->driver.Failure();
      Idle();
      if (!ok) return status;
      return put((paper & 1) ? SANE_TRUE : SANE_FALSE);
    }
    default:
      if (option >= kFirstButton && option < static_cast<int>(s.desc.size())) {
        if (!s.jobActive) {
          if (const SANE_Status taken = StatusOf(Acquire(s.name)); taken != SANE_STATUS_GOOD) return taken;
        }
        const SANE_Status polled = PollButtons(s);
        if (!s.jobActive) Idle();
        if (polled != SANE_STATUS_GOOD) return polled;
        const int index = option - kFirstButton;
        const bool named = index >= s.buttons;
        const int code = named ? s.namedButtons[static_cast<size_t>(index - s.buttons)] : index + 1;
        const unsigned bit = 1u << (code - 1);
        unsigned& latch = named ? s.pressedNamed : s.pressed;
        const bool pressed = (latch & bit) != 0;
        latch &= ~bit;
        return put(pressed ? SANE_TRUE : SANE_FALSE);
      }
      return SANE_STATUS_INVAL;
  }
}

// --- scanning --------------------------------------------------------------------------------

void EndPage(Scanner& s) {
  if (s.pageActive) g_backend->driver.StopScan();
  s.pageActive = false;
  s.blockPos = s.blockLen = 0;
}

// The job is over: the scanner goes once the device has been idle for a while. A batch job's
// thread may be scanning ahead between pages; letting go of the scanner stops it at once.
void EndJob(Scanner& s) {
  const bool wasBatch = s.batch && s.jobActive;
  EndPage(s);
  s.jobActive = false;
  s.batch = false;
  s.sidesDone = 0;
  if (wasBatch) Release();
  Idle();
}

// Completes a cancel that sane_cancel could only flag: the page is stopped, the job ends.
bool FinishCancel(Scanner& s) {
  if (!s.cancelRequested) return false;
  EndJob(s);
  s.cancelRequested = 0;
  return true;
}

SANE_Status FailJob(Scanner& s, SANE_Status status) {
  EndJob(s);
  return status;
}

SANE_Status Start(Scanner& s) {
  Driver& d = g_backend->driver;
  FinishCancel(s);
  s.cancelEnded = false;
  if (s.pageActive) return SANE_STATUS_DEVICE_BUSY;
  std::string error;
  auto setup = client::MakePageSetup(ScanOptions(s), s.ability, error);
  if (!setup) {
    Debug(1, "sane_start: the scan area cannot be scanned: %s", error.c_str());
    return FailJob(s, SANE_STATUS_INVAL);
  }
  const bool firstSide = !s.jobActive;
  if (firstSide) {
    const StartFailure failure = Acquire(s.name);
    if (failure != StartFailure::None) {
      const SANE_Status status = StatusOf(failure);
      Debug(1, "sane_start: %s is %s", s.name.c_str(), Describe(failure));
      return FailJob(s, status);
    }
  }
  // A cancel from a signal handler ends the job even while the frontend waits elsewhere.
  g_backend->idle->Poll(true);
  s.jobActive = true;
  s.batch = setup->parameter.EnableBatchScan != 0;
  s.page = *setup;
  ScanParameter parameter = s.page.parameter;
  bool ok = d.SetScanParameter(&parameter) != 0;
  for (int waited = 0; !ok && d.Status() == kStatusLampNotReady && waited < kLampWaitSeconds; ++waited) {
    ::platform::SleepMs(1000);
    parameter = s.page.parameter;
    ok = d.SetScanParameter(&parameter) != 0;
  }
  if (!ok) return FailJob(s, d.Failure());
  // The tables follow the set-up: the driver shapes a table by the mode in force when it arrives.
  auto tone = ToneTable(s.brightness, s.contrast);
  for (BYTE channel = 1; channel <= 3; ++channel)
    if (!d.SetGammaTable(tone.data(), channel, 256)) return FailJob(s, d.Failure());
  BYTE paper = 0;
  if (!d.GetADFStatus(&paper)) return FailJob(s, d.Failure());
  if (!(paper & 1)) {
    // The end of the feeder ends the job; a batch job's thread has ended with it.
    s.batch = false;
    return FailJob(s, SANE_STATUS_NO_DOCS);
  }
  if (!d.StartScan()) {
    const SANE_Status status = d.Failure();
    d.StopScan();
    return FailJob(s, status);
  }
  Debug(2, "%s side started%s: %u x %u, %u bits", firstSide ? "first" : "next", s.batch ? " (batch)" : "",
        s.page.parameter.PixelNum, s.page.parameter.LineNum, s.page.parameter.BitPerPixel);
  s.pageActive = true;
  s.linesRead = 0;
  s.blockPos = s.blockLen = 0;
  const int blockLines = std::max(1, (1 << 20) / s.page.lineBytes);
  s.block.resize(static_cast<size_t>(blockLines) * static_cast<size_t>(s.page.lineBytes));
  return SANE_STATUS_GOOD;
}

SANE_Status Read(Scanner& s, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
  Driver& d = g_backend->driver;
  if (FinishCancel(s) || s.cancelEnded) {
    s.cancelEnded = false;
    return SANE_STATUS_CANCELLED;
  }
  if (!s.pageActive) return s.jobActive ? SANE_STATUS_EOF : SANE_STATUS_INVAL;
  if (s.blockPos == s.blockLen) {
    const int total = s.page.parameter.LineNum;
    if (s.linesRead >= total) {
      s.pageActive = false;
      // Two-pass duplex: stopping the front side reads the rear side, which can fail too.
      if (!d.StopScan()) return FailJob(s, d.Failure());
      ++s.sidesDone;
      return SANE_STATUS_EOF;
    }
    const int blockLines = static_cast<int>(s.block.size()) / s.page.lineBytes;
    const int lines = std::min(blockLines, total - s.linesRead);
    const auto bytes = static_cast<DWORD>(lines * s.page.lineBytes);
    BYTE flag = 0;
    if (!d.ReadScan(&flag, s.block.data(), bytes)) {
      if (s.cancelRequested) {
        FinishCancel(s);
        return SANE_STATUS_CANCELLED;
      }
      return FailJob(s, d.Failure());
    }
    s.linesRead += lines;
    s.blockPos = 0;
    s.blockLen = bytes;
  }
  const size_t n = std::min(static_cast<size_t>(max), s.blockLen - s.blockPos);
  std::memcpy(data, s.block.data() + s.blockPos, n);
  s.blockPos += n;
  *length = static_cast<SANE_Int>(n);
  return SANE_STATUS_GOOD;
}

void Parameters(const client::PageSetup& setup, SANE_Parameters& p) {
  const ScanParameter& sp = setup.parameter;
  p.format = sp.ScanMode == TRX9_MODE_COLOUR_DEEP ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.bytes_per_line = setup.lineBytes;
  p.pixels_per_line = sp.PixelNum;
  p.lines = sp.LineNum;
  p.depth = sp.BitPerPixel == 1 ? 1 : (sp.BitPerPixel == 16 || sp.BitPerPixel == 48) ? 16 : 8;
}

// What a scan of the area as set would deliver: an area that leaves no page delivers nothing
// (sane_start refuses it and logs why), in the frame and depth of the mode.
void Estimate(const Scanner& s, SANE_Parameters& p) {
  std::string error;
  if (const auto setup = client::MakePageSetup(ScanOptions(s), s.ability, error)) {
    Parameters(*setup, p);
    return;
  }
  p.format = s.mode == SANE_VALUE_SCAN_MODE_COLOR ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.bytes_per_line = 0;
  p.pixels_per_line = 0;
  p.lines = 0;
  p.depth = OneBit(s) ? 1 : s.depth;
}

void ClearDevices(Backend& b) {
  b.devices.clear();
  b.texts.clear();
  b.deviceList = {nullptr};
}

const char* Keep(Backend& b, std::string text) {
  b.texts.push_back(std::make_unique<std::string>(std::move(text)));
  return b.texts.back()->c_str();
}

// The idle timer's thread: lets go of the scanner of a device that stayed idle.
void ReleaseIfIdle(uint64_t generation) {
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  const Scanner* s = g_backend->open;
  if (!g_backend->idle->Current(generation) || (s != nullptr && s->jobActive)) return;
  Release();
}

// The idle timer's thread, during a job: a cancel flagged by a signal handler ends the job.
void FinishFlaggedCancel() {
  std::unique_lock<std::mutex> lock(g_backend->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a call is running; it sees the flag itself
  Scanner* s = g_backend->open;
  if (s != nullptr && s->cancelRequested && FinishCancel(*s)) s->cancelEnded = true;
}

}  // namespace

TRX9_SANE_EXPORT SANE_Status sane_trx9_init(SANE_Int* version, SANE_Auth_Callback) {
  if (version != nullptr) *version = SANE_VERSION_CODE(1, 0, 1);
  if (g_backend == nullptr) {
    g_backend = new Backend();
    ReadConfig(g_backend->config);
    g_backend->idle =
        std::make_unique<IdleTimer>(kIdleRelease, kCancelPoll, ReleaseIfIdle, FinishFlaggedCancel);
  }
  return SANE_STATUS_GOOD;
}

namespace {

void Close(Scanner* s) {
  Backend& b = *g_backend;
  if (s->pageActive) b.driver.DoCancel();
  if (s->jobActive || s->pageActive) EndJob(*s);
  // A closed device has no reason to keep the scanner.
  b.idle->Disarm();
  b.idle->Poll(false);
  Release();
  b.open = nullptr;
  delete s;
}

}  // namespace

TRX9_SANE_EXPORT void sane_trx9_exit(void) {
  if (g_backend == nullptr) return;
  // The timer's thread takes the lock: it ends before the lock is held here, while its
  // callbacks can still reach the timer.
  g_backend->idle->Stop();
  {
    std::lock_guard<std::mutex> lock(g_backend->mutex);
    if (g_backend->open != nullptr) {
      Scanner* s = g_backend->open;
      if (s->pageActive) g_backend->driver.DoCancel();
      EndPage(*s);
      g_backend->open = nullptr;
      delete s;
    }
    if (!g_backend->held.empty()) {
      g_backend->driver.TerminateDriver();
      g_backend->held.clear();
    }
    if (g_backend->driver.handle != nullptr) dlclose(g_backend->driver.handle);
  }
  delete g_backend;
  g_backend = nullptr;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_get_devices(const SANE_Device*** list, SANE_Bool) {
  if (g_backend == nullptr || list == nullptr) return SANE_STATUS_INVAL;
  Backend& b = *g_backend;
  std::lock_guard<std::mutex> lock(b.mutex);
  ClearDevices(b);
  const Scanner* open = b.open;
  // The scanner of a running job is this process's; the other devices are named as last seen.
  const bool busyHere = open != nullptr && open->jobActive;
  if (DriverReady()) {
    for (const std::string& name : b.config.devices) {
      Identity identity;
      const auto servers = UsbipServersFor(name);
      const bool behindServer = servers && !servers->empty();
      const auto seen = b.known.find(name);
      if (open != nullptr && open->name == name) {
        identity = b.known[name];
      } else if (seen != b.known.end() && behindServer) {
        // A scanner seen before is looked for at its server, without taking it from anyone.
        if (!ServerAnswers(*servers)) {
          Debug(2, "no server at %s", name.c_str());
          continue;
        }
        identity = seen->second;
      } else if (busyHere) {
        if (seen != b.known.end())
          identity = seen->second;
        else if (behindServer && ServerAnswers(*servers))
          identity = {"TRX9", "scanner"};
        else
          continue;
      } else {
        const StartFailure failure = Acquire(name);
        if (failure == StartFailure::None) {
          ScannerAbilityEx ability{};
          if (b.driver.GetScannerAbilityEx(&ability)) {
            identity = {Field(ability.Vendor, sizeof ability.Vendor),
                        Field(ability.Product, sizeof ability.Product)};
            b.known[name] = identity;
          } else {
            auto it = b.known.find(name);
            identity = it != b.known.end() ? it->second : Identity{"TRX9", "scanner"};
          }
          // Identified: not kept from other programs.
          Release();
        } else if (failure == StartFailure::Busy) {
          // Another program has it: it is there all the same.
          auto it = b.known.find(name);
          identity =
              it != b.known.end() ? it->second : Identity{"TRX9", "scanner (in use by another program)"};
        } else {
          Debug(2, "no scanner at %s", name.c_str());
          continue;
        }
      }
      auto device = std::make_unique<SANE_Device>();
      device->name = Keep(b, name);
      device->vendor = Keep(b, identity.vendor);
      device->model = Keep(b, identity.model);
      device->type = "sheetfed scanner";
      b.devices.push_back(std::move(device));
    }
  }
  b.deviceList.clear();
  for (const auto& device : b.devices) b.deviceList.push_back(device.get());
  b.deviceList.push_back(nullptr);
  *list = b.deviceList.data();
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_open(SANE_String_Const name, SANE_Handle* handle) {
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  Backend& b = *g_backend;
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.open != nullptr) return SANE_STATUS_DEVICE_BUSY;
  if (!DriverReady()) return SANE_STATUS_IO_ERROR;
  std::string chosen = name != nullptr ? name : "";
  if (chosen.rfind("trx9:", 0) == 0) chosen = chosen.substr(5);
  if (chosen.empty()) {
    // The first configured device that answers; a busy one answers too.
    SANE_Status status = SANE_STATUS_INVAL;
    for (const std::string& candidate : b.config.devices) {
      const StartFailure failure = Acquire(candidate);
      if (failure == StartFailure::None) {
        chosen = candidate;
        break;
      }
      if (failure == StartFailure::Busy) status = SANE_STATUS_DEVICE_BUSY;
    }
    if (chosen.empty()) return status;
  } else {
    if (!UsbipServersFor(chosen)) return SANE_STATUS_INVAL;
    const StartFailure failure = Acquire(chosen);
    if (failure != StartFailure::None) {
      const SANE_Status status = StatusOf(failure);
      Debug(1, "cannot open %s: %s", chosen.c_str(), Describe(failure));
      return status;
    }
  }
  auto s = std::make_unique<Scanner>();
  s->name = chosen;
  // A refused call is a failure, never an answer: the device is not opened on a guess.
  auto refused = [&](const char* call) {
    const SANE_Status status = b.driver.Failure();
    Debug(1, "cannot open %s: %s failed (driver status %u)", chosen.c_str(), call, b.driver.Status());
    Idle();
    return status;
  };
  if (!b.driver.GetScannerAbilityEx(&s->ability)) return refused("GetScannerAbilityEx");
  b.known[chosen] = {Field(s->ability.Vendor, sizeof s->ability.Vendor),
                     Field(s->ability.Product, sizeof s->ability.Product)};
  ButtonInfo info{};
  if (b.driver.InitialButton(&info))
    s->buttons = std::min<int>(info.wButtons, kMaxButtons);
  else if (b.driver.Status() != TRX9_STATUS_BAD_PARAMETER)  // 151: the scanner has no buttons
    return refused("InitialButton");
  BuildOptions(*s, b.config);
  Debug(1, "opened %s: %s, %d button(s)", chosen.c_str(),
        Field(s->ability.Product, sizeof s->ability.Product).c_str(), s->buttons);
  b.open = s.release();
  *handle = b.open;
  Idle();
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT void sane_trx9_close(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr) return;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return;
  Close(static_cast<Scanner*>(handle));
}

TRX9_SANE_EXPORT const SANE_Option_Descriptor* sane_trx9_get_option_descriptor(SANE_Handle handle,
                                                                               SANE_Int option) {
  if (g_backend == nullptr || handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return nullptr;
  auto* s = static_cast<Scanner*>(handle);
  if (option < 0 || option >= static_cast<SANE_Int>(s->desc.size())) return nullptr;
  return &s->desc[static_cast<size_t>(option)];
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                      void* value, SANE_Int* info) {
  if (info != nullptr) *info = 0;
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return SANE_STATUS_INVAL;
  auto* s = static_cast<Scanner*>(handle);
  if (option < 0 || option >= static_cast<SANE_Int>(s->desc.size()) || value == nullptr)
    return SANE_STATUS_INVAL;
  const SANE_Option_Descriptor& d = s->desc[static_cast<size_t>(option)];
  if (d.type == SANE_TYPE_GROUP || (d.cap & SANE_CAP_INACTIVE)) return SANE_STATUS_INVAL;
  switch (action) {
    case SANE_ACTION_GET_VALUE:
      return GetOption(*s, option, value);
    case SANE_ACTION_SET_VALUE:
      if (!(d.cap & SANE_CAP_SOFT_SELECT)) return SANE_STATUS_INVAL;
      if (s->pageActive) return SANE_STATUS_DEVICE_BUSY;
      return SetOption(*s, option, value, info);
    default:
      return SANE_STATUS_INVAL;  // no option is automatic
  }
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
  if (g_backend == nullptr || handle == nullptr || params == nullptr) return SANE_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return SANE_STATUS_INVAL;
  auto* s = static_cast<Scanner*>(handle);
  if (s->pageActive)
    Parameters(s->page, *params);
  else
    Estimate(*s, *params);
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_start(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return SANE_STATUS_INVAL;
  return Start(*static_cast<Scanner*>(handle));
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max,
                                            SANE_Int* length) {
  if (length != nullptr) *length = 0;
  if (g_backend == nullptr || handle == nullptr || data == nullptr || length == nullptr || max <= 0)
    return SANE_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return SANE_STATUS_INVAL;
  return Read(*static_cast<Scanner*>(handle), data, max, length);
}

// May run in a signal handler: a flag and the driver's DoCancel, which may come from any
// thread; the job is ended by the next call, or by the idle timer's thread, that finds the flag.
TRX9_SANE_EXPORT void sane_trx9_cancel(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return;
  auto* s = static_cast<Scanner*>(handle);
  s->cancelRequested = 1;
  if (s->pageActive) g_backend->driver.DoCancel();
}

// The driver's reads block and it has no descriptor to wait on. Only a scan has an I/O mode.
TRX9_SANE_EXPORT SANE_Status sane_trx9_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_backend->mutex);
  if (handle != g_backend->open) return SANE_STATUS_INVAL;
  auto* s = static_cast<Scanner*>(handle);
  FinishCancel(*s);
  if (!s->pageActive) return SANE_STATUS_INVAL;
  return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_get_select_fd(SANE_Handle, SANE_Int*) {
  return SANE_STATUS_UNSUPPORTED;
}
