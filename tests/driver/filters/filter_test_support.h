// SPDX-License-Identifier: MIT
// Shared pieces of the filter tests: images, block splits, the vector-unit levels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.h"
#include "filters/simd_level.h"
#include "reference.h"

namespace trx9::test {

using namespace filters;  // the folder under test
using ref::Bytes;

// Runs `body` once at every vector-unit level this processor offers, lowest first, and
// leaves the best level active.
template <class F>
void ForEachLevel(F body) {
  for (int l = 0; l <= static_cast<int>(simd::Best()); ++l) {
    simd::Level level = simd::SetActive(static_cast<simd::Level>(l));
    SCOPED_TRACE(simd::Name(level));
    body();
  }
  simd::SetActive(simd::Best());
}

// Noise, or something like a scan: smooth shading with mild noise and hard-edged patches,
// so that edge tests and averages see both kinds of neighbourhood.
inline Bytes Image(std::mt19937& rng, size_t width, size_t lines, size_t bytesPerPixel, bool noise) {
  Bytes out(width * lines * bytesPerPixel);
  if (noise) {
    for (uint8_t& v : out) v = static_cast<uint8_t>(rng());
    return out;
  }
  std::uniform_int_distribution<int> jitter(-6, 6);
  const int base = static_cast<int>(rng() % 200);
  for (size_t y = 0; y < lines; ++y) {
    for (size_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < bytesPerPixel; ++c) {
        int v = base + static_cast<int>((x * 3 + y * 2 + c * 40) % 90) + jitter(rng);
        if (((x / 7) + (y / 5)) % 4 == 0) v = (v * 7) % 256;  // patches with hard edges
        out[(y * width + x) * bytesPerPixel + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return out;
}

inline uint32_t Rand(std::mt19937& rng, uint32_t n) {
  return static_cast<uint32_t>(rng() % n);
}

// A random split of `lines` into blocks of at least one line.
inline std::vector<uint32_t> Split(std::mt19937& rng, uint32_t lines, uint32_t maxBlock) {
  std::vector<uint32_t> blocks;
  while (lines > 0) {
    uint32_t n = std::min<uint32_t>(lines, 1 + rng() % maxBlock);
    blocks.push_back(n);
    lines -= n;
  }
  return blocks;
}

// Storage for a record and the data that follows it, suitably aligned.
struct RecordBuffer {
  explicit RecordBuffer(size_t bytes) : words((bytes + 7) / 8 + 1, 0) {}
  void* data() { return words.data(); }
  size_t size() const { return words.size() * 8; }
  std::vector<uint64_t> words;
};

}  // namespace trx9::test
