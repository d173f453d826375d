// SPDX-License-Identifier: MIT
#include "api/call_guard.h"

#include <atomic>
#include <chrono>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/status.h"
#include "platform/event.h"

namespace trx9 {

namespace {

// Admits one driver call at a time, and only in a state that fits its class. CheckCallSequence
// takes the bound lock, or the local event when none is bound, tests CallState and BatchScanActive
// and marks the call as running; phase 1 stores the next state and signals the lock. Each phase
// looks the lock up anew, so the binding must not change between the two.
class LocalLock : public AccessLock {
 public:
  bool Wait(uint32_t timeoutMs) override { return event_.Wait(std::chrono::milliseconds(timeoutMs)); }
  void Set() override { event_.Set(); }

 private:
  platform::Event event_{false, true};
};

AccessLock& Local() {
  static LocalLock* lock = new LocalLock();  // immortal: exit handlers may still call in
  return *lock;
}

std::atomic<AccessLock*> g_lock{nullptr};

AccessLock& Lock() {
  AccessLock* bound = g_lock.load(std::memory_order_acquire);
  return bound != nullptr ? *bound : Local();
}

// Only GENERALIO looks at batchActive: in state 1 during a batch job a StartScan still passes
// while a GENERALIO call is refused.
bool EntryAllowed(uint32_t callClass, uint32_t state, uint32_t batchActive) {
  switch (callClass) {
    case GENERALIO:
      return state == 1 && batchActive == 0;
    case STARTSCANIO:
      return state == 1;
    case READSCANIO:
      return state == 4;
    case STOPSCANIO:
      return state == 4 || state == 5;
    case SETUPIO:
      return state == 1;
    default:
      return false;
  }
}

uint32_t StateAfter(uint32_t callClass) {
  switch (callClass) {
    case STARTSCANIO:
    case READSCANIO:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

void BindAccessLock(AccessLock* lock) {
  g_lock.store(lock, std::memory_order_release);
}

bool CheckCallSequence(uint32_t callClass, int phase) {
  SharedData& shared = Shared();
  AccessLock& lock = Lock();
  if (phase == 0) {
    if (!lock.Wait(kGuardWaitMs)) {
      DebugPrint(1, "Wait for Event Error");
      SetLastStatus(status::kCallSequence);
      lock.Set();
      DebugPrint(1, "wait set event");
      return false;
    }
    if (EntryAllowed(callClass, shared.CallState.load(), shared.BatchScanActive.load())) {
      shared.CallState.exchange(callClass);
      return true;
    }
    // A refused caller makes no phase 1 call, so the lock has to go back here.
    lock.Set();
    SetLastStatus(status::kCallSequence);
    DebugPrint(1, "Calling Sequence illegal");
    return false;
  }
  // The state is stored before the signal, so the next caller to get the lock tests the new value.
  shared.CallState.exchange(StateAfter(callClass));
  lock.Set();
  return true;
}

}  // namespace trx9
