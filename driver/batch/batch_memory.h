// SPDX-License-Identifier: MIT
// How much memory a batch job may hold, from the machine's physical memory. Computed in 64
// bits: seven tenths of 8 GiB does not fit in 32.
#pragma once

#include <cstdint>

#include "trx9driver.h"

namespace trx9 {

struct BatchMemory {
  uint64_t budget = 0;           // MemoryBudget: physical / 10 × 7
  uint64_t pageMemoryLimit = 0;  // the largest page a page buffer keeps in memory: physical / 5

  static BatchMemory FromPhysical(uint64_t physical) { return {physical / 10 * 7, physical / 5}; }
};

// The bytes of one page of `p`: (BitPerPixel × PixelNum / 8) × LineNum.
inline uint64_t BatchPageBytes(const ScanParameter& p) {
  return uint64_t{p.BitPerPixel} * p.PixelNum / 8 * p.LineNum;
}

// Pages of `pageBytes` the budget holds (0 for an empty page).
inline uint64_t BatchPageCapacity(uint64_t budget, uint64_t pageBytes) {
  return pageBytes == 0 ? 0 : budget / pageBytes;
}

}  // namespace trx9
