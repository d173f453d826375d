// SPDX-License-Identifier: MIT
// Which vector unit the filter steps use. Chosen once from what the processor offers;
// tests lower it to check that every path gives the same bytes. Thread-safe (an atomic).
#pragma once

namespace trx9::filters::simd {

enum class Level : int {
  kScalar = 0,  // portable C++ (the compiler may still vectorise for the base instruction set)
  kAvx2 = 1,    // x86-64 AVX2
  kAvx512 = 2,  // x86-64 AVX-512 F, BW, VL, DQ and VBMI
};

Level Best();    // what this processor offers
Level Active();  // what the steps use now
// Sets the level the steps use, capped at Best(); returns the level now active.
Level SetActive(Level level);
const char* Name(Level level);

}  // namespace trx9::filters::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define TRX9_X86 1
#define TRX9_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define TRX9_TARGET_AVX512 \
  __attribute__((target("avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")))
#else
#define TRX9_X86 0
#endif
