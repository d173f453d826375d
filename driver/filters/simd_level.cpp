// SPDX-License-Identifier: MIT
#include "filters/simd_level.h"

#include <atomic>

namespace trx9::filters::simd {

namespace {

// Probes the processor for the vector instructions the filters need and holds the level in use.
// Detect runs once, through the static in Best, and its result seeds the atomic that Active reads
// and SetActive writes. SetActive caps its argument at Best, so a caller can lower the level but
// not raise it past the hardware.
Level Detect() {
#if TRX9_X86
  __builtin_cpu_init();
  // libgcc also checks that the operating system saves the wider registers.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("bmi2")) {
    return Level::kAvx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
    return Level::kAvx2;
  }
#endif
  return Level::kScalar;
}

std::atomic<int>& ActiveSlot() {
  // Being local to the function, the slot is initialised on first use, whatever the order of other
  // globals.
  static std::atomic<int> active{static_cast<int>(Best())};
  return active;
}

}  // namespace

Level Best() {
  static const Level best = Detect();
  return best;
}

Level Active() {
  return static_cast<Level>(ActiveSlot().load(std::memory_order_relaxed));
}

Level SetActive(Level level) {
  if (static_cast<int>(level) > static_cast<int>(Best())) level = Best();
  ActiveSlot().store(static_cast<int>(level), std::memory_order_relaxed);
  return level;
}

const char* Name(Level level) {
  switch (level) {
    case Level::kAvx512:
      return "avx512";
    case Level::kAvx2:
      return "avx2";
    default:
      return "scalar";
  }
}

}  // namespace trx9::filters::simd
