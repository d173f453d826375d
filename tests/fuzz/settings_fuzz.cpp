// SPDX-License-Identifier: MIT
// Registry files, profile files and device rows as a user or another program may leave them.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "transport/device_table.h"

// Feeds one arbitrary input to the registry parser, to both device row parsers and, by way of a
// file, to the profile functions that read, change and remove entries. No result is checked, so a
// finding is a crash, a hang or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto registry = platform::RegistryFile::Parse(text);
  registry.GetString(platform::kTwainKey, "SAVEPATH", 260);
  registry.GetDword(platform::kTwainKey, "DEBUGLEVEL");
  trx9::DeviceConfig row{};
  trx9::ParseDeviceRow(text.c_str(), row);
  trx9::ScsiIdentity identity{};
  trx9::ParseScsiDeviceRow(text.c_str(), row, identity);

  // The process id in the name keeps fuzzing processes that run side by side off each other's
  // file.
  static const std::string file = "/dev/shm/trx9-fuzz-settings-" + std::to_string(getpid()) + ".ini";
  platform::files::ReplaceFileAtomically(file, text);
  platform::profile::GetInt(file, "Debug", "Buffer", 0);
  platform::profile::GetString(file, "1", "Name", "");
  platform::profile::WriteString(file, "1", "Duplex", "0");
  platform::profile::WriteString(file, "Settings", std::nullopt, std::nullopt);
  unlink(file.c_str());
  return 0;
}
