// SPDX-License-Identifier: MIT
// The driver's registry settings, read once when the library attaches. Readers get an
// immutable snapshot, so any thread may read them; LoadSettings publishes a new snapshot
// (attach, and tests that rewrite the registry file) and earlier snapshots stay valid.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trx9 {

inline constexpr int kMaxRegistryDeviceRows = 16;

struct DriverSettings {
  bool keyExists = false;    // the TWAIN key is in the registry file
  std::string registryProblem;  // why the file's settings may not (all) apply; empty when none
  std::string savePath;      // SAVEPATH, ending with '/'; the home folder when the key has none
  int32_t debugLevel = 0;    // DEBUGLEVEL: 0 off, n > 0 levels 1..n, negative everything
  bool bufferedLog = false;  // DEBUGBUFFERWRITEMODE non-zero
  std::string ioOption;      // IOOPTION (string or binary), at most 256 bytes
  std::string customModule;  // LLDCustomModule, at most 259 bytes
  std::string usbipServers = "127.0.0.1:3240";                                    // USBIP
  std::array<std::optional<std::string>, kMaxRegistryDeviceRows> deviceRows;      // Device0..15
  std::array<std::optional<std::string>, kMaxRegistryDeviceRows> scsiDeviceRows;  // ScsiDevice0..15

  bool IoOptionHas(char letter) const { return ioOption.find(letter) != std::string::npos; }
};

// The current snapshot; before the first LoadSettings, the defaults.
const DriverSettings& Settings();
// Reads the registry file now and publishes the result as the current snapshot.
const DriverSettings& LoadSettings();

// A process-local value for string `name` under the TWAIN key, read by the next LoadSettings
// before the file's; nullopt removes it. Names compare without case. Thread-safe.
void SetRegistryOverride(std::string_view name, std::optional<std::string_view> value);

}  // namespace trx9
