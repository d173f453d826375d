// The SANE backend's decisions that need no device: its configuration file, device names,
// the mapping of driver statuses onto SANE statuses, the tone table for brightness and
// contrast, the resolutions offered. Pure functions; thread-safe.
#pragma once

#include <sane/sane.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "trx9driver.h"

namespace trx9::sane {

// trx9.conf: "driver PATH", "usb", "usbip HOST:PORT"; '#' starts a comment. Devices keep the
// file's order; lines that do not parse are listed in `ignored`.
struct Config {
  std::string driver;                // empty: the installed driver
  std::vector<std::string> devices;  // device names: "usb" or "usbip:HOST:PORT"
  std::vector<std::string> ignored;
};
Config ParseConfig(const std::string& text);

// The folders searched for trx9.conf, as SANE_CONFIG_DIR (`env`, may be null) names them: its
// colon-separated list, followed by "." and `systemDir` when it is unset or ends in a colon.
std::vector<std::string> ConfigDirs(const char* env, const std::string& systemDir);

// The registry value USBIP that reaches device `name` ("" for USB only), with or without the
// "trx9:" prefix; nothing for a name that is not one of ours.
std::optional<std::string> UsbipServersFor(const std::string& name);

SANE_Status StatusFor(DWORD driverStatus);

// 256 entries: identity at brightness 0 and contrast 0 (both -127..127); positive contrast
// steepens the curve about its middle, negative flattens it; brightness shifts it.
std::array<BYTE, 256> ToneTable(int brightness, int contrast);

// The resolutions offered (dots per inch), up to what the scanner reports.
std::vector<SANE_Word> Resolutions(const ScannerAbilityEx& ability);

// The pressed button in a ReadPushButton record, 0 for none: the driver's event record
// (0x81, code, ..., 1), or a scanner's own status record whose first byte is the code.
int ButtonCode(const BYTE record[8]);

}  // namespace trx9::sane
