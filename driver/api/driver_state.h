// SPDX-License-Identifier: MIT
// Process-wide state of the loaded driver: the one scanner object, the debug level, the
// dump toggles, and the attach and detach sequences of the library entry.
//
// Thread rules of DriverProcess: `scanner` is thread-safe (ScannerSlot); `debugLevel` and
// `inert` are written only by ProcessAttach, in the library's load hook before any export
// can run, and are read-only afterwards; the dump flags are atomics any thread may use.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/scanner_slot.h"

namespace trx9 {

struct DriverProcess {
  ScannerSlot scanner;
  int32_t debugLevel = 0;
  bool inert = false;  // attach failed: every export answers FALSE with kSystem
  std::atomic<uint32_t> duplexDumpFlag{0};
  std::atomic<uint32_t> rearDumpToggle{0};
};

// Immortal: exit handlers may run before the library's unload hook.
DriverProcess& Process();

inline constexpr const char* kAccessEventName = "TRX9-5C1E93B0-7A4F-4c2d-9E60-D84B17A2F3C5";

void ProcessAttach();
void ProcessDetach();
// TerminateDriver: destroys the scanner object, if any.
void TerminateScanner();

// The dump file ReadScan and ReadScanEx append to: "APFront.raw" or "APRear.raw".
const char* CurrentDumpFile();
bool DumpsEnabled();

}  // namespace trx9
