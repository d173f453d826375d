// SPDX-License-Identifier: MIT
// The built-in option seam: one entry the scanner consults at fixed points. Its built-in
// answers switch the seam off, so the driver always runs its default behaviour.
#pragma once

#include <cstdint>

namespace trx9 {

inline constexpr uint32_t kOptionVersion = 32;

uint32_t OptionEntry(uint32_t version, uint32_t code, void* p1, void* p2);

// The gate, run while the scanner object is constructed: true when the seam is on.
bool OptionSeamGate(bool registryForcesOff);

}  // namespace trx9
