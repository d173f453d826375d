// The SANE backend "trx9": SANE 1.0 over the driver's C interface. The driver is loaded at
// run time as any scanning application loads it; it drives one scanner per process, so one
// device is open at a time. A device is the scanner the driver finds on local USB ("usb") or
// behind one USB/IP server ("usbip:HOST:PORT"), picked with a private registry copy.
// Thread-bound: SANE frontends call a backend from one thread, except sane_cancel, which may
// come from a signal handler and so only raises a flag and calls the driver's DoCancel.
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
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "sane/backend_support.h"
#include "client/driver_exports.h"
#include "client/registry_override.h"
#include "client/page_setup.h"
#include "trx9driver.h"

#define TRX9_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace trx9::sane;
namespace client = trx9::client;

constexpr DWORD kStatusLampNotReady = 164;
constexpr int kLampWaitSeconds = 60;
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

// The driver's exports the backend calls. Thread-bound, but for DoCancel (any thread).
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

enum Option {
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

// One open scanner: its options and the job in progress. Thread-bound; only
// `cancelRequested` is written from elsewhere (a signal handler).
struct Scanner {
  std::string name;
  ScannerAbilityEx ability{};
  int buttons = 0;
  unsigned pressed = 0;  // buttons seen pressed and not yet read, bit (code - 1)

  std::vector<SANE_Option_Descriptor> desc;
  std::vector<SANE_Word> resolutions;  // count first, as SANE word lists are
  std::vector<SANE_String_Const> sources, pageSizes;
  std::vector<std::string> buttonNames, buttonTitles;
  SANE_Range xRange{}, yRange{};
  std::string mode = SANE_VALUE_SCAN_MODE_GRAY, source = kSourceFront, pageSize = kCustom;
  SANE_Word depth = 8, resolution = 300, tlX = 0, tlY = 0, brX = 0, brY = 0, brightness = 0, contrast = 0;

  // The job: sides scanned since sane_start began it; a page is open from StartScan to StopScan.
  bool jobActive = false, pageActive = false;
  volatile std::sig_atomic_t cancelRequested = 0;
  client::PageSetup page;
  int linesRead = 0;
  std::vector<BYTE> block;
  size_t blockPos = 0, blockLen = 0;
};

// The backend's state between sane_init and sane_exit. Thread-bound.
struct Backend {
  Config config;
  Driver driver;
  bool driverTried = false;
  std::vector<std::unique_ptr<SANE_Device>> devices;
  std::vector<std::unique_ptr<std::string>> texts;  // the devices' strings
  std::vector<const SANE_Device*> deviceList{nullptr};
  Scanner* open = nullptr;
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

// InitializeDriver with the registry pointing at `servers` only; the lamp is waited for.
bool InitializeFor(const std::string& servers) {
  Driver& d = g_backend->driver;
  for (int waited = 0;; ++waited) {
    const std::string registry = client::WriteRegistryWithUsbip(servers);
    if (registry.empty()) return false;
    const char* previous = std::getenv("TRX9_REGISTRY");
    const std::string saved = previous != nullptr ? previous : "";
    // The driver reads the registry named here while it starts, and not afterwards.
    setenv("TRX9_REGISTRY", registry.c_str(), 1);
    const bool ok = d.InitializeDriver() != 0;
    if (previous != nullptr)
      setenv("TRX9_REGISTRY", saved.c_str(), 1);
    else
      unsetenv("TRX9_REGISTRY");
    ::platform::files::RemoveFile(registry);
    if (ok) return true;
    if (d.Status() != kStatusLampNotReady || waited >= kLampWaitSeconds) return false;
    ::platform::SleepMs(1000);
  }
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

void BuildOptions(Scanner& s) {
  const int feederWidth = s.ability.wInquiry77 != 0 ? s.ability.wInquiry77 : 2550;
  const int feederLength = s.ability.wInquiry79 != 0 ? s.ability.wInquiry79 : 4200;
  s.xRange = {0, MmFixed(feederWidth * 25.4 / 300), 0};
  s.yRange = {0, MmFixed(feederLength * 25.4 / 300), 0};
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

  s.desc.assign(kFirstButton + s.buttons, SANE_Option_Descriptor{});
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
  for (int i = 0; i < s.buttons; ++i)
    set(static_cast<Option>(kFirstButton + i), s.buttonNames[i].c_str(), s.buttonTitles[i].c_str(),
        "Reads true once after the front-panel button was pressed.", SANE_TYPE_BOOL, SANE_UNIT_NONE,
        sizeof(SANE_Word), sensor);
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
  return o;
}

std::optional<client::PageSetup> SetupFor(const Scanner& s) {
  std::string error;
  auto setup = client::MakePageSetup(ScanOptions(s), s.ability, error);
  if (!setup) Debug(1, "%s", error.c_str());
  return setup;
}

// Polls the panel once; a pressed button stays latched until its option is read.
void PollButtons(Scanner& s) {
  BYTE record[8] = {};
  if (!g_backend->driver.ReadPushButton(record)) return;
  const int code = ButtonCode(record);
  if (code >= 1 && code <= s.buttons) s.pressed |= 1u << (code - 1);
}

SANE_Word Nearest(const SANE_Word* list, SANE_Word value) {
  SANE_Word best = list[1];
  for (SANE_Word i = 1; i <= list[0]; ++i)
    if (std::abs(list[i] - value) < std::abs(best - value)) best = list[i];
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
      if (v != word()) flags |= SANE_INFO_INEXACT;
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
      if (v != word()) flags |= SANE_INFO_INEXACT;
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
      if (!g_backend->driver.GetADFStatus(&paper)) return g_backend->driver.Failure();
      return put((paper & 1) ? SANE_TRUE : SANE_FALSE);
    }
    default:
      if (option >= kFirstButton && option < static_cast<int>(s.desc.size())) {
        PollButtons(s);
        const unsigned bit = 1u << (option - kFirstButton);
        const bool pressed = (s.pressed & bit) != 0;
        s.pressed &= ~bit;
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

// Completes a cancel that sane_cancel could only flag: the page is stopped, the job ends.
bool FinishCancel(Scanner& s) {
  if (!s.cancelRequested) return false;
  EndPage(s);
  s.jobActive = false;
  s.cancelRequested = 0;
  return true;
}

SANE_Status FailJob(Scanner& s, SANE_Status status) {
  EndPage(s);
  s.jobActive = false;
  return status;
}

SANE_Status Start(Scanner& s) {
  Driver& d = g_backend->driver;
  FinishCancel(s);
  if (s.pageActive) return SANE_STATUS_DEVICE_BUSY;
  auto setup = SetupFor(s);
  if (!setup) return FailJob(s, SANE_STATUS_INVAL);
  const bool firstSide = !s.jobActive;
  s.jobActive = true;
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
  for (BYTE channel = 1; channel <= 3; ++channel) d.SetGammaTable(tone.data(), channel, 256);
  BYTE paper = 0;
  if (!d.GetADFStatus(&paper)) return FailJob(s, d.Failure());
  if (!(paper & 1)) return FailJob(s, SANE_STATUS_NO_DOCS);
  if (!d.StartScan()) {
    const SANE_Status status = d.Failure();
    d.StopScan();
    return FailJob(s, status);
  }
  Debug(2, "%s side started: %u x %u, %u bits", firstSide ? "first" : "next", s.page.parameter.PixelNum,
        s.page.parameter.LineNum, s.page.parameter.BitPerPixel);
  s.pageActive = true;
  s.linesRead = 0;
  s.blockPos = s.blockLen = 0;
  const int blockLines = std::max(1, (1 << 20) / s.page.lineBytes);
  s.block.resize(static_cast<size_t>(blockLines) * static_cast<size_t>(s.page.lineBytes));
  return SANE_STATUS_GOOD;
}

SANE_Status Read(Scanner& s, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
  Driver& d = g_backend->driver;
  if (FinishCancel(s)) return SANE_STATUS_CANCELLED;
  if (!s.pageActive) return s.jobActive ? SANE_STATUS_EOF : SANE_STATUS_INVAL;
  if (s.blockPos == s.blockLen) {
    const int total = s.page.parameter.LineNum;
    if (s.linesRead >= total) {
      s.pageActive = false;
      // Two-pass duplex: stopping the front side reads the rear side, which can fail too.
      if (!d.StopScan()) return FailJob(s, d.Failure());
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
  p.format = sp.ScanMode == 4 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.bytes_per_line = setup.lineBytes;
  p.pixels_per_line = sp.PixelNum;
  p.lines = sp.LineNum;
  p.depth = sp.BitPerPixel == 1 ? 1 : (sp.BitPerPixel == 16 || sp.BitPerPixel == 48) ? 16 : 8;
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

}  // namespace

TRX9_SANE_EXPORT SANE_Status sane_trx9_init(SANE_Int* version, SANE_Auth_Callback) {
  if (version != nullptr) *version = SANE_VERSION_CODE(1, 0, 1);
  if (g_backend == nullptr) {
    g_backend = new Backend();
    ReadConfig(g_backend->config);
  }
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT void sane_trx9_close(SANE_Handle handle);

TRX9_SANE_EXPORT void sane_trx9_exit(void) {
  if (g_backend == nullptr) return;
  if (g_backend->open != nullptr) sane_trx9_close(g_backend->open);
  if (g_backend->driver.handle != nullptr) dlclose(g_backend->driver.handle);
  delete g_backend;
  g_backend = nullptr;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_get_devices(const SANE_Device*** list, SANE_Bool) {
  if (g_backend == nullptr || list == nullptr) return SANE_STATUS_INVAL;
  Backend& b = *g_backend;
  // The driver holds one scanner: while one is open the others cannot be asked, so the last
  // list stands.
  if (b.open == nullptr) {
    ClearDevices(b);
    if (DriverReady()) {
      for (const std::string& name : b.config.devices) {
        const auto servers = UsbipServersFor(name);
        if (!servers || !InitializeFor(*servers)) {
          Debug(2, "no scanner at %s", name.c_str());
          continue;
        }
        ScannerAbilityEx ability{};
        b.driver.GetScannerAbilityEx(&ability);
        b.driver.TerminateDriver();
        auto device = std::make_unique<SANE_Device>();
        device->name = Keep(b, name);
        device->vendor = Keep(b, Field(ability.Vendor, sizeof ability.Vendor));
        device->model = Keep(b, Field(ability.Product, sizeof ability.Product));
        device->type = "sheetfed scanner";
        b.devices.push_back(std::move(device));
      }
    }
    b.deviceList.clear();
    for (const auto& device : b.devices) b.deviceList.push_back(device.get());
    b.deviceList.push_back(nullptr);
  }
  *list = b.deviceList.data();
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_open(SANE_String_Const name, SANE_Handle* handle) {
  if (g_backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  Backend& b = *g_backend;
  if (b.open != nullptr) return SANE_STATUS_DEVICE_BUSY;
  if (!DriverReady()) return SANE_STATUS_IO_ERROR;
  std::string chosen = name != nullptr ? name : "";
  bool found = false;
  if (chosen.empty()) {
    // The first configured device that answers.
    for (const std::string& candidate : b.config.devices) {
      const auto servers = UsbipServersFor(candidate);
      if (servers && InitializeFor(*servers)) {
        chosen = candidate;
        found = true;
        break;
      }
    }
    if (!found) return SANE_STATUS_INVAL;
  } else {
    const auto servers = UsbipServersFor(chosen);
    if (!servers) return SANE_STATUS_INVAL;
    if (!InitializeFor(*servers)) return b.driver.Failure();
  }
  auto s = std::make_unique<Scanner>();
  s->name = chosen;
  b.driver.GetScannerAbilityEx(&s->ability);
  ButtonInfo info{};
  if (b.driver.InitialButton(&info)) s->buttons = std::min<int>(info.wButtons, kMaxButtons);
  BuildOptions(*s);
  Debug(1, "opened %s: %s, %d button(s)", chosen.c_str(),
        Field(s->ability.Product, sizeof s->ability.Product).c_str(), s->buttons);
  b.open = s.release();
  *handle = b.open;
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT void sane_trx9_close(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return;
  auto* s = static_cast<Scanner*>(handle);
  if (s->pageActive) g_backend->driver.DoCancel();
  EndPage(*s);
  g_backend->driver.TerminateDriver();
  g_backend->open = nullptr;
  delete s;
}

TRX9_SANE_EXPORT const SANE_Option_Descriptor* sane_trx9_get_option_descriptor(SANE_Handle handle,
                                                                               SANE_Int option) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return nullptr;
  auto* s = static_cast<Scanner*>(handle);
  if (option < 0 || option >= static_cast<SANE_Int>(s->desc.size())) return nullptr;
  return &s->desc[static_cast<size_t>(option)];
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                      void* value, SANE_Int* info) {
  if (info != nullptr) *info = 0;
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return SANE_STATUS_INVAL;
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
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open || params == nullptr)
    return SANE_STATUS_INVAL;
  auto* s = static_cast<Scanner*>(handle);
  if (s->pageActive) {
    Parameters(s->page, *params);
    return SANE_STATUS_GOOD;
  }
  const auto setup = SetupFor(*s);
  if (!setup) return SANE_STATUS_INVAL;
  Parameters(*setup, *params);
  return SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_start(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return SANE_STATUS_INVAL;
  return Start(*static_cast<Scanner*>(handle));
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max,
                                            SANE_Int* length) {
  if (length != nullptr) *length = 0;
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open || data == nullptr ||
      length == nullptr || max <= 0)
    return SANE_STATUS_INVAL;
  return Read(*static_cast<Scanner*>(handle), data, max, length);
}

// May run in a signal handler: a flag and the driver's DoCancel, which may come from any
// thread; the page is stopped by the next call that finds the flag.
TRX9_SANE_EXPORT void sane_trx9_cancel(SANE_Handle handle) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return;
  auto* s = static_cast<Scanner*>(handle);
  s->cancelRequested = 1;
  if (s->pageActive) g_backend->driver.DoCancel();
}

// The driver's reads block and it has no descriptor to wait on.
TRX9_SANE_EXPORT SANE_Status sane_trx9_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
  if (g_backend == nullptr || handle == nullptr || handle != g_backend->open) return SANE_STATUS_INVAL;
  return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

TRX9_SANE_EXPORT SANE_Status sane_trx9_get_select_fd(SANE_Handle, SANE_Int*) {
  return SANE_STATUS_UNSUPPORTED;
}
