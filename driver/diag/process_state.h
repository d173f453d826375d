// SPDX-License-Identifier: MIT
// State shared by every process that has the driver loaded (the `Shared` section) and
// the process's view of it.
//
// Thread rules (across processes as well as threads): the counters are lock-free atomics any
// thread may read; `CallState` changes only while its writer holds the call guard's access
// lock, and `SharedDeviceName` is written only by the USB transport opening a device, which
// runs under that lock too. InitialiseSharedImage runs before the section is shared (the
// section's first attach, or the process-local copy on first use); BindShared is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace trx9 {

struct SharedData {
  char SharedDeviceName[256];
  std::atomic<int32_t> AttachCount;
  std::atomic<uint32_t> BatchScanActive;
  std::atomic<uint32_t> CallState;
};

// The mapped section of this process; a process-local stand-in before attach (unit
// tests that never attach use it too). Never null.
SharedData& Shared();
// Points Shared() at the mapped section (attach) or back at the local copy (detach).
void BindShared(SharedData* mapped);
void InitialiseSharedImage(SharedData* data);

inline constexpr uint32_t kCallStateNoEvent = 999;

}  // namespace trx9
