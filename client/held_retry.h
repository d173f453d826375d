// SPDX-License-Identifier: MIT
// Waiting out another program that holds the driver's call sequence or the scanner. Every
// process of a user shares the driver's call guard, so a second program's page makes this
// program's calls fail with 150 until that page ends; such a refusal is no answer, and the call
// is tried again for a while. Thread-bound like the DriverExports it uses.
#pragma once

#include <cstdint>
#include <functional>

#include "client/driver_exports.h"

namespace trx9::client {

struct HeldRetry {
  uint32_t boundMs = 60000;  // how long another program's page may keep us waiting
  uint32_t pollMs = 50;
  std::function<bool()> stop;     // true: give up at once (a stop request)
  std::function<void()> waiting;  // called once when the first refusal is waited out
};

// Runs `call` until it succeeds, fails for another reason than another program holding the
// driver or the scanner, the bound runs out, or `stop` says so. True when the call succeeded;
// otherwise the driver's status tells why (HeldElsewhere(status) when it was never let in).
bool RetryWhileHeld(const DriverExports& d, const std::function<BOOL()>& call, const HeldRetry& retry = {});

}  // namespace trx9::client
