// SPDX-License-Identifier: MIT
// The SANE backend's decisions that need no device: its configuration file, device names,
// the mapping of driver statuses onto SANE statuses, the tone table for brightness and
// contrast, the resolutions offered. Pure functions; thread-safe.
#pragma once

#include <sane/sane.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trx9driver.h"

namespace trx9::sane {

// trx9.conf: "driver PATH", "usb", "usbip HOST:PORT", "button N NAME" (NAME one of SANE's
// button names, or "none"); '#' starts a comment. Devices keep the file's order; lines that do
// not parse are listed in `ignored`.
struct Config {
  std::string driver;                  // empty: the installed driver
  std::vector<std::string> devices;    // device names: "usb" or "usbip:HOST:PORT"
  std::map<int, std::string> buttons;  // button code -> SANE name ("" for none)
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

// The resolutions offered (dots per inch), up to the lower of the scanner's horizontal and
// vertical optical resolutions (600 when it gives neither).
std::vector<SANE_Word> Resolutions(const ScannerAbilityEx& ability);

// The SANE name (scan, email, copy, pdf, ...) of button `code`, empty for none: the
// configuration's word, else what the button starts by default (the function item a press
// starts with the utility's default settings: 1 scan to file, 2 PDF, 4 copy, 5 e-mail).
std::string ButtonRole(const Config& config, int code);

// True when the registry value USBIP `registryServers` (comma-separated) reaches the device
// whose value is `servers` ("" for USB, which every registry reaches).
bool RegistryReaches(const std::string& registryServers, const std::string& servers);

// Calls `release` once `idle` has passed since the last Arm() with no Disarm() or Arm() since,
// and `poll` about every `pollEvery` while polling is on. Both run on the timer's own thread,
// without the timer's lock held. Thread-safe; the clock is platform::CurrentClock().
class IdleTimer {
 public:
  using Duration = std::chrono::nanoseconds;
  IdleTimer(Duration idle, Duration pollEvery, std::function<void(uint64_t)> release,
            std::function<void()> poll);
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  void Arm();
  void Disarm();
  void Poll(bool on);
  // Ends the timer's thread (waiting for a callback that runs); nothing is called afterwards.
  void Stop();
  // True when `generation` (what `release` was given) is still the latest Arm() and no Arm()
  // or Disarm() came since: the release is still wanted.
  bool Current(uint64_t generation);

 private:
  void Run();

  const Duration idle_, pollEvery_;
  const std::function<void(uint64_t)> release_;
  const std::function<void()> poll_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Duration> deadline_;     // guarded by mutex_
  uint64_t generation_ = 0;              // guarded by mutex_
  bool fired_ = false;                   // guarded by mutex_
  bool polling_ = false, stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The pressed button in a ReadPushButton record, 0 for none: the driver's event record
// (0x81, code, ..., 1), or a scanner's own status record whose first byte is the code.
int ButtonCode(const BYTE record[8]);

}  // namespace trx9::sane
