// SPDX-License-Identifier: MIT
// The call-sequence guard shared by every process that has the driver loaded: one
// guarded call at a time (the named access event is the lock, waits bounded at 6000 ms)
// and only in the documented order (CallState in the shared section).
//
// Thread-safe, across processes too. The lock is taken by one call (phase 0) and given back
// by another (phase 1), which clang's thread-safety analysis cannot follow, so it carries no
// annotations; what it orders, CallState, is an atomic in the shared section.
#pragma once

#include <cstdint>

namespace trx9 {

enum CallClass : uint32_t {
  GENERALIO = 2,
  STARTSCANIO = 3,
  READSCANIO = 4,
  STOPSCANIO = 5,
  SETUPIO = 6,
};

inline constexpr uint32_t kGuardWaitMs = 6000;

// The lock the guard takes: the access event of the shared section once the library is
// attached; a process-local event before that (unit tests link the driver statically).
class AccessLock {
 public:
  virtual ~AccessLock() = default;
  virtual bool Wait(uint32_t timeoutMs) = 0;
  virtual void Set() = 0;
};
void BindAccessLock(AccessLock* lock);  // null restores the process-local one

// phase 0 enters (TRUE = admitted, holding the lock), phase 1 leaves.
bool CheckCallSequence(uint32_t callClass, int phase);

}  // namespace trx9
