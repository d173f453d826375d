// SPDX-License-Identifier: MIT
// The FILTER stage's image steps: pack, line difference, cut, resize and transform (mode,
// bit depth, halftone), the padding writer shared with the data-in stage, and the stage
// body that chains the steps over one block.
//
// Every function works on caller-owned buffers and allocates nothing per block (area
// averaging and error diffusion keep per-thread work areas that grow once). The parameter records carry the
// state a side keeps from block to block within a page; one record per side, used by one stage thread at a
// time, so the functions are thread-safe as long as two threads never share a record. Speed: each step picks
// the widest vector unit the processor offers (see simd_level.h); every path produces the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trx9::filters {

// Step bits of FilterParam::StepMask and LastStep, in the order they run.
inline constexpr uint8_t kStepPack = 0x02;
inline constexpr uint8_t kStepLineDiff = 0x04;
inline constexpr uint8_t kStepCut = 0x08;
inline constexpr uint8_t kStepResize = 0x10;
inline constexpr uint8_t kStepTransform = 0x20;

// Line difference parameters. The ring data follows this header in the caller's buffer
// (LineDiffBufferSize bytes, 4-byte aligned); ring offsets count from the end of the header.
struct LineDiffParam {
  uint8_t Primed;         // 0 until the rings are filled
  uint8_t Delay[3];       // lines each colour waits before it is stored: 0, d, 2d
  uint32_t Width;         // pixels per line
  uint32_t RingStart[3];  // kNoRing: the colour passes straight through
  uint32_t RingEnd[3];
  uint32_t WritePos[3];
};
inline constexpr uint32_t kNoRing = 0xFFFFFFFF;

// CutImage parameters; a delay ring of BufferSize bytes follows the header.
struct CutParam {
  uint32_t SkipLine;
  uint32_t BufferSize;  // 0: no ring, the first SkipLine lines are dropped
  uint32_t OffsetIn;
  uint32_t OffsetOut;
};

// Mode 1 (halftone) transform parameters; two error rows of Width i16 follow the header.
struct Mode1Param {
  uint32_t LineCounter;  // lines converted on this page
  uint8_t Threshold;
  bool Diffusion;        // error diffusion instead of the ordered dither
  uint8_t HTTableIndex;  // recorded for the log; one matrix serves every index
  uint8_t Reserved;
  uint32_t Width;  // pixels the error rows hold
  uint32_t Reserved2;
};

// One side's filter parameters.
struct FilterParam {
  uint8_t LastStep;  // the step that writes the stage's output slot
  uint8_t StepMask;
  uint8_t* Scratch;  // one block
  LineDiffParam* LineDiff;
  uint8_t PackFrom, PackTo;
  uint8_t LineDiffAmount;
  uint32_t CutLeft, CutRight;
  uint32_t CutLines;
  uint32_t CutRemaining;                      // input lines still to cut on this page
  const uint8_t* Pad;                         // the side's 3 padding values
  const std::atomic<uint32_t>* MissingLines;  // the side's missing-line count of the data-in stage
  CutParam* Cut;
  bool NearestNeighbour;
  uint32_t ResizeSrcRemaining;
  uint32_t ResizeSrcTotal;
  uint8_t Threshold;
  uint8_t ColorFilter;
  Mode1Param* Mode1;
};

// What StageFilter needs of its ThreadParam for one slot.
struct FilterContext {
  uint8_t* Src;          // pSrc + slot × dwBlockSize
  uint8_t* Dest;         // pDest + slot × dwBlockSize
  uint32_t InputLines;   // arOutputLines[wIDPrev][slot]
  uint32_t dwBlockSize;  // bytes of the slot, of Dest and of the scratch block
  uint32_t dwSrcWidth;
  uint32_t dwDestWidth;
  uint32_t dwDestLength;
  uint32_t dwRemainingLine;
  uint8_t bSrcMode, bDestMode;
  uint8_t bSrcBitPerPixel, bDestBitPerPixel;
};

// Runs the enabled steps over one block: each reads the previous step's output and writes
// Dest when it is LastStep, else the spare buffer (Scratch and the input slot alternate).
// On failure *error holds the code for the shared stage error code.
bool RunFilterSteps(const FilterContext& ctx, FilterParam& param, uint32_t* linesOut, uint32_t* error);

// Record set-up (InitializeThreadVars) and the per-page reset. The Init functions return
// the record placed at the start of `buffer`, or null when the buffer is too small or
// misaligned. InitLineDiff is also the line difference part of the per-page reset.
size_t LineDiffBufferSize(uint32_t width, uint8_t amount);  // width × amount × 9 + 200
LineDiffParam* InitLineDiff(void* buffer, size_t bytes, uint32_t width, uint8_t amount);
size_t CutBufferSize(uint32_t width, uint8_t bits, uint32_t cutLines);  // ring + 20
CutParam* InitCut(void* buffer, size_t bytes, uint32_t skipLines, uint32_t ringBytes);
size_t Mode1BufferSize(uint32_t width);  // width × 4 + 90
Mode1Param* InitMode1(void* buffer, size_t bytes, uint32_t width, uint8_t htPatternNo, bool diffusion);
int16_t* Mode1ErrorRows(Mode1Param* param);  // 2 × Width

// Per-page reset of one side: resize counters to devLineNum − 2 × amount − CutLines, the
// lines-to-cut counter to devLineNum − 2 × amount, the cut header (skip CutLines, offsets
// 0), the mode 1 line counter 0 and the line difference rings unprimed.
void ResetFilterPage(FilterParam& param, uint32_t devLineNum);

// Padding writer shared with the data-in stage: `length` bytes; for modes 3, 4 and 6 and
// above each line is three runs of `width` bytes (red, green, blue), otherwise every byte
// is the first value. False for a null destination or padding pointer.
bool Fill(uint8_t* destination, uint32_t length, uint32_t width, uint8_t mode, const uint8_t* padding);

// Line-planar colour (per line: width red, width green, width blue bytes) to R, G, B
// pixels; mode 4 only, other modes leave the destination as it is.
bool Pack(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode);

// Pack for 16-bit samples (48-bit colour): planes of `width` two-byte samples.
bool Pack48(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode);

// Re-aligns the colour rows of 8-bit RGB lines: output line k has red from input line k,
// green from k + d and blue from k + 2d of the page.
bool LineDifference(const uint8_t* source, uint8_t* destination, LineDiffParam* param, uint32_t lines,
                    uint32_t* linesOut);

// LineDifference for 48-bit lines; the record's Width is the bytes of one colour row
// (2 × pixels), so InitLineDiff gets 2 × pixels as its width.
bool LineDifference48(const uint8_t* source, uint8_t* destination, LineDiffParam* param, uint32_t lines,
                      uint32_t* linesOut);

// Drops or delays lines and crops `left` and `right` pixels.
bool CutImage(const uint8_t* source, uint8_t* destination, uint32_t left, uint32_t right, uint32_t* linesOut,
              uint32_t width, uint32_t lines, uint8_t bits, CutParam* param);

// Area averaging (reduction only: kBadParameter otherwise; kOutOfMemory without memory).
bool AreaResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error);
// Nearest neighbour, both directions (kDeviceFailure for a bit depth that is not a multiple of 8).
bool NearestResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                   uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error);

// Mode and bit depth conversion, threshold and halftone (kDeviceFailure for a pair it does not know
// and for null pointers). `mode1` is needed for halftone (mode 1) destinations.
bool Transform(const uint8_t* source, uint8_t* destination, uint8_t* scratch, uint32_t width, uint32_t lines,
               uint8_t srcMode, uint8_t dstMode, uint8_t srcBits, uint8_t dstBits, uint8_t colorFilter,
               uint8_t threshold, Mode1Param* mode1, uint32_t* error);

}  // namespace trx9::filters
