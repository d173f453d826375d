// SPDX-License-Identifier: MIT
#include "client/held_retry.h"

#include "client/status_text.h"
#include "platform/clock.h"

namespace trx9::client {

bool RetryWhileHeld(const DriverExports& d, const std::function<BOOL()>& call, const HeldRetry& retry) {
  const uint64_t start = platform::MonotonicMs();
  bool announced = false;
  for (;;) {
    if (call()) return true;
    // Asked right after the failed call, before another driver call can replace the status.
    if (!HeldElsewhere(d.Status())) return false;
    if (retry.stop && retry.stop()) return false;
    // Checked only after a refusal, so the call runs at least once even with a bound of 0.
    if (platform::MonotonicMs() - start >= retry.boundMs) return false;
    if (!announced && retry.waiting) retry.waiting();
    announced = true;
    platform::SleepMs(retry.pollMs);
  }
}

}  // namespace trx9::client
