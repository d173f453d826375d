// SPDX-License-Identifier: MIT
// 8-bit grey to one bit per pixel (most significant bit first, 1 = white, each line on a
// byte boundary): threshold, ordered dither and error diffusion. Internal to the filters;
// the benchmark measures them on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/filters.h"

namespace trx9::filters {

inline size_t BitLineBytes(uint32_t width) {
  return (size_t{width} + 7) / 8;
}

// A pixel below `threshold` is black.
void ThresholdGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                   uint8_t threshold);
// The 8 × 8 ordered dither; row (LineCounter + y) mod 8. Advances the line counter.
void DitherGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                Mode1Param& mode1);
// Error diffusion with the edge guard; the error rows carry over to the next block. Advances
// the line counter. The rows must hold `width` pixels.
void DiffuseGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                 Mode1Param& mode1);

}  // namespace trx9::filters
