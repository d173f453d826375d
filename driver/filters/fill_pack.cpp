// SPDX-License-Identifier: MIT
// The padding writer and the pack step.
#include <algorithm>
#include <cstring>

#include "filters/filters.h"
#include "filters/rgb_shuffle.h"

namespace trx9::filters {

bool Fill(uint8_t* destination, uint32_t length, uint32_t width, uint8_t mode, const uint8_t* padding) {
  if (destination == nullptr || padding == nullptr) return false;
  if (length == 0) return true;
  const bool planar = mode == 3 || mode == 4 || mode > 5;
  // A zero run width has no line to repeat; every byte then takes the first value.
  if (!planar || width == 0) {
    std::memset(destination, padding[0], length);
    return true;
  }
  // One line of three runs, then that line copied over the rest (the last may be partial).
  const size_t line = size_t{3} * width;
  const size_t first = std::min<size_t>(line, length);
  for (size_t c = 0, at = 0; c < 3 && at < first; ++c, at += width) {
    std::memset(destination + at, padding[c], std::min<size_t>(width, first - at));
  }
  for (size_t at = first; at < length;) {
    size_t n = std::min<size_t>({line, length - at});
    std::memcpy(destination + at, destination, n);
    at += n;
  }
  return true;
}

bool Pack(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode) {
  if (mode != 4 || width == 0 || lines == 0) return true;
  if (source == nullptr || destination == nullptr) return false;
  const size_t line = size_t{3} * width;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* planes = source + y * line;
    filters::Interleave3(planes, planes + width, planes + 2 * size_t{width}, destination + y * line, width);
  }
  return true;
}

bool Pack48(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode) {
  if (mode != 4 || width == 0 || lines == 0) return true;
  if (source == nullptr || destination == nullptr) return false;
  const size_t line = size_t{6} * width;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* planes = source + y * line;
    uint8_t* out = destination + y * line;
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        const uint8_t* sample = planes + c * size_t{2} * width + size_t{2} * x;
        out[6 * size_t{x} + 2 * c] = sample[0];
        out[6 * size_t{x} + 2 * c + 1] = sample[1];
      }
    }
  }
  return true;
}

}  // namespace trx9::filters
