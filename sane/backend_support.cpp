#include "sane/backend_support.h"

#include <algorithm>
#include <sstream>

#include "client/registry_override.h"

namespace trx9::sane {
namespace {

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Driver statuses (see the driver's header and its status table).
constexpr DWORD kNoPaper = 105, kMethodUnavailable = 107, kInvalidRequest = 116, kNoDevice = 129,
                kOutOfOrder = 150, kRefused = 151, kNoMemory = 152, kDeviceBusy = 162, kLampNotReady = 164,
                kLocked = 179;
// A sheet stuck in the feed path reaches the driver as a positioning error of the medium.
constexpr DWORD kMechanicalPositioning = 10, kMediumPositioning = 3001;

}  // namespace

Config ParseConfig(const std::string& text) {
  Config config;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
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
    } else {
      config.ignored.push_back(line);
      continue;
    }
    // A device named twice is listed once.
    auto& d = config.devices;
    if (word != "driver" && std::find(d.begin(), d.end() - 1, d.back()) != d.end() - 1) d.pop_back();
  }
  return config;
}

std::vector<std::string> ConfigDirs(const char* env, const std::string& systemDir) {
  std::vector<std::string> dirs;
  std::string list = env != nullptr ? env : "";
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
    case kNoDevice:
    default:
      return SANE_STATUS_IO_ERROR;
  }
}

std::array<BYTE, 256> ToneTable(int brightness, int contrast) {
  const int c = std::clamp(contrast, -127, 127), b = std::clamp(brightness, -127, 127);
  std::array<BYTE, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int v = i;
    if (c > 0) {
      // Inputs below c go black, above 255 - c white, the rest stretched between.
      v = std::clamp((i - c) * 255 / (255 - 2 * c), 0, 255);
    } else if (c < 0) {
      v = (2 * c + 255) * i / 255 - c;
    }
    table[static_cast<size_t>(i)] = static_cast<BYTE>(std::clamp(v + b, 0, 255));
  }
  return table;
}

std::vector<SANE_Word> Resolutions(const ScannerAbilityEx& ability) {
  static constexpr SANE_Word kOffered[] = {100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 1200};
  const int most = ability.wMaxXRes != 0 ? ability.wMaxXRes : 600;
  std::vector<SANE_Word> list;
  for (SANE_Word r : kOffered)
    if (r <= most) list.push_back(r);
  if (list.empty()) list.push_back(kOffered[0]);
  return list;
}

int ButtonCode(const BYTE record[8]) {
  if (record[0] == 0x81 && record[6] == 1) return record[1];
  if (record[0] != 0x81) return record[0];
  return 0;
}

}  // namespace trx9::sane
