// SPDX-License-Identifier: MIT
// The line difference step: the red, green and blue rows of the sensor see a paper line at
// different times; rings hold the earlier colours until the later ones arrive.
#include <cstring>

#include "filters/filters.h"
#include "filters/rgb_shuffle.h"

namespace trx9::filters {

namespace {

constexpr size_t kHeader = sizeof(LineDiffParam);

uint8_t* RingData(LineDiffParam* p) {
  return reinterpret_cast<uint8_t*>(p) + kHeader;
}

void Advance(LineDiffParam* p, int c) {
  p->WritePos[c] += p->Width;
  if (p->WritePos[c] >= p->RingEnd[c]) p->WritePos[c] = p->RingStart[c];
}

// Primed line, any ring layout: out first, then in.
void SwapLineScalar(LineDiffParam* p, const uint8_t* in, uint8_t* out) {
  uint8_t* data = RingData(p);
  for (int c = 0; c < 3; ++c) {
    if (p->RingStart[c] == kNoRing) {
      for (uint32_t x = 0; x < p->Width; ++x) out[3 * x + c] = in[3 * x + c];
      continue;
    }
    uint8_t* ring = data + p->WritePos[c];
    for (uint32_t x = 0; x < p->Width; ++x) {
      out[3 * x + c] = ring[x];
      ring[x] = in[3 * x + c];
    }
    Advance(p, c);
  }
}

void SwapLine(LineDiffParam* p, const uint8_t* in, uint8_t* out) {
  // The layout the set-up gives: red and green rings, blue straight through.
  if (p->RingStart[0] != kNoRing && p->RingStart[1] != kNoRing && p->RingStart[2] == kNoRing) {
    uint8_t* data = RingData(p);
    filters::SwapRedGreen(in, out, data + p->WritePos[0], data + p->WritePos[1], p->Width);
    Advance(p, 0);
    Advance(p, 1);
    return;
  }
  SwapLineScalar(p, in, out);
}

// One line while the rings fill: no output.
void PrimeLine(LineDiffParam* p, const uint8_t* in) {
  uint8_t* data = RingData(p);
  uint8_t* store[3] = {};
  for (int c = 0; c < 3; ++c) {
    if (p->Delay[c] != 0) {
      --p->Delay[c];
    } else if (p->RingStart[c] != kNoRing) {
      store[c] = data + p->WritePos[c];
    }
  }
  if (store[0] != nullptr || store[1] != nullptr || store[2] != nullptr) {
    filters::Deinterleave3(in, store[0], store[1], store[2], p->Width);
  }
  for (int c = 0; c < 3; ++c) {
    if (store[c] != nullptr) Advance(p, c);
  }
  if (p->Delay[0] == 0 && p->Delay[1] == 0 && p->Delay[2] == 0) p->Primed = 1;
}

}  // namespace

size_t LineDiffBufferSize(uint32_t width, uint8_t amount) {
  return size_t{width} * amount * 9 + 200;
}

LineDiffParam* InitLineDiff(void* buffer, size_t bytes, uint32_t width, uint8_t amount) {
  const size_t w = width, d = amount;
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(LineDiffParam) != 0 ||
      bytes < kHeader + 3 * d * w || 3 * d * w > 0xFFFFFFF0u) {
    return nullptr;
  }
  auto* p = static_cast<LineDiffParam*>(buffer);
  *p = LineDiffParam{};
  p->Delay[0] = 0;
  p->Delay[1] = amount;
  p->Delay[2] = static_cast<uint8_t>(2 * amount);
  p->Width = width;
  // Red waits 2d lines, green d; blue is never stored. Without an amount there is nothing
  // to wait for, and an empty ring would have no room for a line.
  const bool rings = d != 0 && w != 0;
  p->RingStart[0] = rings ? 0 : kNoRing;
  p->RingEnd[0] = rings ? static_cast<uint32_t>(2 * d * w) : kNoRing;
  p->RingStart[1] = rings ? static_cast<uint32_t>(2 * d * w) : kNoRing;
  p->RingEnd[1] = rings ? static_cast<uint32_t>(3 * d * w) : kNoRing;
  p->RingStart[2] = p->RingEnd[2] = kNoRing;
  for (int c = 0; c < 3; ++c) p->WritePos[c] = p->RingStart[c];
  return p;
}

bool LineDifference(const uint8_t* source, uint8_t* destination, LineDiffParam* param, uint32_t lines,
                    uint32_t* linesOut) {
  uint32_t produced = 0;
  if (source != nullptr && destination != nullptr && param != nullptr && lines != 0 && param->Width != 0) {
    const size_t line = size_t{3} * param->Width;
    for (uint32_t y = 0; y < lines; ++y) {
      const uint8_t* in = source + y * line;
      if (param->Primed == 0) {
        PrimeLine(param, in);
        continue;
      }
      SwapLine(param, in, destination + produced * line);
      ++produced;
    }
  }
  if (linesOut != nullptr) *linesOut = produced;
  return true;
}

bool LineDifference48(const uint8_t* source, uint8_t* destination, LineDiffParam* param, uint32_t lines,
                      uint32_t* linesOut) {
  uint32_t produced = 0;
  if (source != nullptr && destination != nullptr && param != nullptr && lines != 0 && param->Width != 0) {
    // Width counts the bytes of one colour row: two per sample.
    const uint32_t samples = param->Width / 2;
    const size_t line = size_t{6} * samples;
    uint8_t* data = RingData(param);
    for (uint32_t y = 0; y < lines; ++y) {
      const uint8_t* in = source + y * line;
      if (param->Primed == 0) {
        for (int c = 0; c < 3; ++c) {
          if (param->Delay[c] != 0) {
            --param->Delay[c];
          } else if (param->RingStart[c] != kNoRing) {
            uint8_t* ring = data + param->WritePos[c];
            for (uint32_t x = 0; x < samples; ++x)
              std::memcpy(ring + 2 * size_t{x}, in + 6 * size_t{x} + 2 * c, 2);
            Advance(param, c);
          }
        }
        if (param->Delay[0] == 0 && param->Delay[1] == 0 && param->Delay[2] == 0) param->Primed = 1;
        continue;
      }
      uint8_t* out = destination + produced * line;
      for (int c = 0; c < 3; ++c) {
        if (param->RingStart[c] == kNoRing) {
          for (uint32_t x = 0; x < samples; ++x)
            std::memcpy(out + 6 * size_t{x} + 2 * c, in + 6 * size_t{x} + 2 * c, 2);
          continue;
        }
        uint8_t* ring = data + param->WritePos[c];
        for (uint32_t x = 0; x < samples; ++x) {
          std::memcpy(out + 6 * size_t{x} + 2 * c, ring + 2 * size_t{x}, 2);
          std::memcpy(ring + 2 * size_t{x}, in + 6 * size_t{x} + 2 * c, 2);
        }
        Advance(param, c);
      }
      ++produced;
    }
  }
  if (linesOut != nullptr) *linesOut = produced;
  return true;
}

}  // namespace trx9::filters
