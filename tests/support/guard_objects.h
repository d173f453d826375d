// SPDX-License-Identifier: MIT
// The driver's call guard lives in files of the user's private runtime folder, named per
// TRX9_INSTANCE; the last process to detach removes them. Tests that kill a driver
// process remove what it leaves.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/folders.h"

namespace trx9::test {

inline std::string GuardObjectBase() {
  const char* instance = std::getenv("TRX9_INSTANCE");
  return platform::folders::Join(
      platform::folders::PrivateRuntimeDir(),
      "TRX9-5C1E93B0-7A4F-4c2d-9E60-D84B17A2F3C5" + std::string(instance ? instance : ""));
}

inline void RemoveGuardObjects() {
  const std::string base = GuardObjectBase();
  for (const char* suffix : {"", ".attach", ".alive"}) unlink((base + suffix).c_str());
}

}  // namespace trx9::test
