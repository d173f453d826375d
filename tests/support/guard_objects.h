// The driver's call guard lives in shared-memory objects named per TRX9_INSTANCE; tests
// that load the driver remove theirs afterwards.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <string>

namespace trx9::test {

inline void RemoveGuardObjects() {
  const char* instance = std::getenv("TRX9_INSTANCE");
  std::string base = "/TRX9-5C1E93B0-7A4F-4c2d-9E60-D84B17A2F3C5" + std::string(instance ? instance : "");
  for (const char* suffix : {"", ".attach", ".alive"}) shm_unlink((base + suffix).c_str());
}

}  // namespace trx9::test
