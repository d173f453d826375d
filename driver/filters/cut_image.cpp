// SPDX-License-Identifier: MIT
// The cut step: drops or delays lines (so that the two sides of a single-stream duplex page
// line up) and crops columns.
#include <cstring>

#include "diag/log.h"
#include "filters/filters.h"
#include "filters/rgb_shuffle.h"

namespace trx9::filters {

namespace {

unsigned Low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// Widens to 64 bits before multiplying, so a large page cannot overflow 32 bits. 8 bits × 1000
// pixels × 150 lines gives 150020; the extra 20 bytes cover the 16-byte CutParam header.
size_t CutBufferSize(uint32_t width, uint8_t bits, uint32_t cutLines) {
  return uint64_t{bits} * width * cutLines / 8 + 20;
}

// The ring starts right behind the header and is not cleared: CutImage reads a slot only after
// SkipLine lines have been stored, so the ring must hold at least that many lines.
CutParam* InitCut(void* buffer, size_t bytes, uint32_t skipLines, uint32_t ringBytes) {
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(CutParam) != 0 ||
      bytes < sizeof(CutParam) + size_t{ringBytes}) {
    return nullptr;
  }
  auto* p = static_cast<CutParam*>(buffer);
  *p = CutParam{skipLines, ringBytes, 0, 0};
  return p;
}

bool CutImage(const uint8_t* source, uint8_t* destination, uint32_t left, uint32_t right, uint32_t* linesOut,
              uint32_t width, uint32_t lines, uint8_t bits, CutParam* param) {
  if (linesOut != nullptr) *linesOut = 0;
  if (width == 0 || lines == 0 || source == nullptr || destination == nullptr || param == nullptr ||
      linesOut == nullptr) {
    return true;
  }
  DebugPrintf(3, "VLThreadCalling::CutImage SkipLine=%i BufferSize=%i OffsetIn=%i OffsetOut=%i",
              static_cast<int>(param->SkipLine), static_cast<int>(param->BufferSize),
              static_cast<int>(param->OffsetIn), static_cast<int>(param->OffsetOut));
  const uint64_t inLine = uint64_t{bits} * width / 8;
  // At 24 bits, width 1000, left 10 and right 20, a line shrinks from 3000 to 2910 bytes and
  // copying starts at byte 30. Below 8 bits per pixel these divisions round down to whole bytes.
  const uint64_t crop = (uint64_t{right} + left) * bits / 8;
  const uint64_t skipBytes = uint64_t{left} * bits / 8;
  // Scan setup never crops a whole line away, nor gives a ring too small for one line.
  if (crop > inLine) return false;
  const uint64_t outLine = inLine - crop;
  if (param->BufferSize != 0 && param->BufferSize < outLine) return false;

  if (param->BufferSize == 0) {
    // SkipLine carries over between blocks: with 150 to skip and blocks of 64 lines, two blocks
    // give nothing and the third gives 42.
    uint32_t skip = param->SkipLine < lines ? param->SkipLine : lines;
    uint32_t n = lines - skip;
    param->SkipLine -= skip;
    const uint8_t* from = source + skip * inLine + skipBytes;
    DebugPrintf(3, "VLThreadCallingFunction::CutImage(...) CopyFrom ImageSRC=%x Length=%i", Low32(from),
                static_cast<int>(n * outLine));
    if (outLine == inLine) {
      std::memcpy(destination, from, n * outLine);
    } else {
      for (uint32_t y = 0; y < n; ++y)
        filters::CopyLine(destination + y * outLine, from + y * inLine, outLine);
    }
    *linesOut = n;
    return true;
  }

  uint8_t* ring = reinterpret_cast<uint8_t*>(param + 1);
  uint32_t produced = 0;
  for (uint32_t y = 0; y < lines; ++y) {
    // Reads before it writes, because in a ring of exactly SkipLine lines the oldest slot is the
    // one overwritten next.
    if (param->SkipLine == 0) {
      if (param->OffsetOut + outLine > param->BufferSize) param->OffsetOut = 0;
      filters::CopyLine(destination + produced * outLine, ring + param->OffsetOut, outLine);
      param->OffsetOut += static_cast<uint32_t>(outLine);
      ++produced;
    }
    // A line is never split at the ring's end; both offsets wrap by the same rule and so visit the
    // same slots.
    if (param->OffsetIn + outLine > param->BufferSize) param->OffsetIn = 0;
    filters::CopyLine(ring + param->OffsetIn, source + y * inLine + skipBytes, outLine);
    param->OffsetIn += static_cast<uint32_t>(outLine);
    // Lines still in the ring when the page ends are not output, so a page comes out SkipLine
    // lines shorter, as in drop mode.
    if (param->SkipLine != 0) --param->SkipLine;
  }
  *linesOut = produced;
  return true;
}

}  // namespace trx9::filters
