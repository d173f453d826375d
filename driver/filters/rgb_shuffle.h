// SPDX-License-Identifier: MIT
// Byte movers shared by the steps: line copies, and planes to R, G, B pixels and back.
// Internal to the filters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/simd_level.h"

#if TRX9_X86
#include <immintrin.h>
#endif

namespace trx9::filters {

// memcpy for the line-sized copies of the steps (a few KB, often unaligned), where the
// library's call and size dispatch cost more than the copy loop.
void CopyLine(uint8_t* destination, const uint8_t* source, size_t n);

// out[3x + c] = plane c [x] for x < n.
void Interleave3(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n);
// plane c [x] = in[3x + c] for x < n; a null plane is not written.
void Deinterleave3(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n);

// One primed line of the line difference step: red and green leave their rings for the
// output and the input's red and green take their place; blue passes straight through.
void SwapRedGreen(const uint8_t* in, uint8_t* out, uint8_t* ringR, uint8_t* ringG, size_t n);

#if TRX9_X86
namespace x86 {

// Byte k of plane c within a 48-byte group of 16 pixels sits at 3k + c.
struct Rgb48Masks {
  alignas(16) uint8_t split[3][3][16];  // [plane][source vector][byte]: pshufb picking plane bytes
  alignas(16) uint8_t merge[3][3][16];  // [output vector][plane][byte]: pshufb placing plane bytes
  constexpr Rgb48Masks() : split{}, merge{} {
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 3; ++v) {
        for (int p = 0; p < 16; ++p) {
          int s = 3 * p + c;
          split[c][v][p] = s / 16 == v ? static_cast<uint8_t>(s % 16) : 0x80;
        }
      }
    }
    for (int v = 0; v < 3; ++v) {
      for (int c = 0; c < 3; ++c) {
        for (int q = 0; q < 16; ++q) {
          int o = 16 * v + q;
          merge[v][c][q] = o % 3 == c ? static_cast<uint8_t>(o / 3) : 0x80;
        }
      }
    }
  }
};
inline constexpr Rgb48Masks kRgb48{};

TRX9_TARGET_AVX2 inline __m256i Mask256(const uint8_t* m16) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m16)));
}

// 96 bytes (32 pixels) at p into three planes of 32 bytes.
TRX9_TARGET_AVX2 inline void Split96(const uint8_t* p, __m256i& r, __m256i& g, __m256i& b) {
  __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
  // Each lane then holds one 48-byte group: lane 0 bytes 0-47, lane 1 bytes 48-95.
  __m256i v0 = _mm256_permute2x128_si256(a0, a1, 0x30);
  __m256i v1 = _mm256_permute2x128_si256(a0, a2, 0x21);
  __m256i v2 = _mm256_permute2x128_si256(a1, a2, 0x30);
  __m256i planes[3];
  for (int c = 0; c < 3; ++c) {
    planes[c] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v0, Mask256(kRgb48.split[c][0])),
                                                _mm256_shuffle_epi8(v1, Mask256(kRgb48.split[c][1]))),
                                _mm256_shuffle_epi8(v2, Mask256(kRgb48.split[c][2])));
  }
  r = planes[0], g = planes[1], b = planes[2];
}

// Three planes of 32 bytes into 96 bytes of pixels at p.
TRX9_TARGET_AVX2 inline void Merge96(__m256i r, __m256i g, __m256i b, uint8_t* p) {
  __m256i o[3];
  for (int v = 0; v < 3; ++v) {
    o[v] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, Mask256(kRgb48.merge[v][0])),
                                           _mm256_shuffle_epi8(g, Mask256(kRgb48.merge[v][1]))),
                           _mm256_shuffle_epi8(b, Mask256(kRgb48.merge[v][2])));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(o[0], o[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_permute2x128_si256(o[2], o[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64), _mm256_permute2x128_si256(o[1], o[2], 0x31));
}

}  // namespace x86
#endif

}  // namespace trx9::filters
