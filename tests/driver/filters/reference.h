// SPDX-License-Identifier: MIT
// A plain, line-by-line rendering of every filter step as the algorithm is written, kept
// beside the tests: the production steps (vectorised, planned, integer) must give the
// same bytes. Nothing here is tuned; state lives in std::vectors.
#pragma once

#include <cstdint>
#include <vector>

namespace trx9::ref {

using Bytes = std::vector<uint8_t>;

void Fill(uint8_t* destination, uint32_t length, uint32_t width, uint8_t mode, const uint8_t* padding);

void Pack(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode);

struct LineDiffState {
  uint8_t primed = 0;
  uint8_t delay[3] = {};
  uint32_t width = 0;
  int64_t ringStart[3] = {}, ringEnd[3] = {}, writePos[3] = {};  // −1: no ring
  Bytes ring;
};
LineDiffState MakeLineDiff(uint32_t width, uint8_t amount);
uint32_t LineDifference(const uint8_t* source, uint8_t* destination, LineDiffState& state, uint32_t lines);

struct CutState {
  uint32_t skipLine = 0, bufferSize = 0, offsetIn = 0, offsetOut = 0;
  Bytes ring;
};
uint32_t CutImage(const uint8_t* source, uint8_t* destination, uint32_t left, uint32_t right, uint32_t width,
                  uint32_t lines, uint8_t bits, CutState& state);

bool AreaResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error);
bool NearestResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                   uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error);

struct Mode1State {
  uint32_t lineCounter = 0;
  bool diffusion = false;
  std::vector<int16_t> rows[2];
};
bool Transform(const uint8_t* source, uint8_t* destination, uint8_t* scratch, uint32_t width, uint32_t lines,
               uint8_t srcMode, uint8_t dstMode, uint8_t srcBits, uint8_t dstBits, uint8_t colorFilter,
               uint8_t threshold, Mode1State* mode1, uint32_t* error);

// One side of the filter stage: its configuration and state.
struct Side {
  uint8_t steps = 0;
  uint8_t lineDiffAmount = 0;
  uint32_t cutLeft = 0, cutRight = 0, cutLines = 0, cutRemaining = 0;
  uint8_t pad[3] = {};
  uint32_t missingLines = 0;
  bool nearest = false;
  uint32_t resizeSrcRemaining = 0, resizeSrcTotal = 0;
  uint8_t threshold = 127, colorFilter = 0;
  LineDiffState lineDiff;
  CutState cut;
  Mode1State mode1;
  bool q7eop = false;  // the debug value that turns the re-padding off
};
struct Block {
  uint32_t srcWidth, destWidth, destLength, remainingLine;
  uint8_t srcMode, destMode, srcBits, destBits;
};
// The filter stage over one block; each step produces a fresh buffer.
bool Stage(Side& side, const Block& block, Bytes input, uint32_t lines, Bytes* output, uint32_t* linesOut,
           uint32_t* error);

}  // namespace trx9::ref
