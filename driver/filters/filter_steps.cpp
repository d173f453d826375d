// SPDX-License-Identifier: MIT
// The FILTER stage's body over one block, and the per-job and per-page set-up of the
// filter records.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "diag/log.h"
#include "diag/status.h"
#include "filters/filters.h"

namespace trx9::filters {

namespace {

// Keeps the low 32 bits of a pointer, to match the %x of the log lines.
unsigned Low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

constexpr size_t kMode1Header = sizeof(Mode1Param);

// Rounds down to whole bytes, so it does not fit 1-bit rows padded to a byte; the transform step
// sizes those itself.
uint64_t LineBytes(uint32_t width, uint8_t bits) {
  return uint64_t{width} * bits / 8;
}

// The data-in thread writes the missing-line count when it meets the end of the paper,
// possibly while this stage works on an earlier block.
uint32_t ReadMissingLines(const std::atomic<uint32_t>* p) {
  // Relaxed order is enough because only the count itself is used, not other data written with it.
  // A null pointer counts as no missing lines.
  return p == nullptr ? 0 : p->load(std::memory_order_relaxed);
}

// Padding rows in the cut step's output. Colour there is always pixel-interleaved (the pack
// step runs first), so a colour row is padding pixels; the padding writer's three runs per
// line would stripe it whenever the three values differ.
void PadRows(uint8_t* out, uint64_t length, uint32_t width, uint8_t mode, uint8_t bits, const uint8_t* pad) {
  if (mode != 4 || (bits != 24 && bits != 48) || pad == nullptr) {
    Fill(out, static_cast<uint32_t>(length), width, mode, pad);
    return;
  }
  const uint32_t sample = bits / 24;  // bytes per sample; a 16-bit sample repeats the byte
  uint8_t pixel[6];
  // With padding 1, 2, 3 a 48-bit pixel becomes 1, 1, 2, 2, 3, 3.
  for (uint32_t c = 0; c < 3; ++c) std::memset(pixel + c * sample, pad[c], sample);
  const uint32_t size = 3 * sample;
  for (uint64_t at = 0; at < length; at += size)
    std::memcpy(out + at, pixel, std::min<uint64_t>(size, length - at));
}

// Re-pads the cut output rows that lie after the end of the paper. Counts are signed: the
// padding start can lie before the page's first line.
void PadAfterEndOfPaper(const FilterContext& ctx, const FilterParam& p, uint8_t* out, uint32_t lines) {
  const int64_t m = ReadMissingLines(p.MissingLines);
  const int64_t cutLines = p.CutLines;
  // Positions here count lines left to the page end, so larger means nearer the top. The padded
  // band runs from m down to padStart, at most 2 × LineDiffAmount + CutLines rows. With fewer
  // missing lines than CutLines it runs down to the page end.
  const int64_t padStart = m < cutLines ? 0 : m - 2 * int64_t{p.LineDiffAmount} - cutLines;
  // CutRemaining has already been lowered for this block, so it is the position behind the block's
  // last row; adding the output rows gives the position of its first.
  const int64_t after = p.CutRemaining;
  const int64_t before = after + lines;
  DebugPrintf(2, "CutImage Data    Start=%i End=%i", static_cast<int>(before), static_cast<int>(after));
  DebugPrintf(2, "CutImage Padding Start=%i End=%i", static_cast<int>(m), static_cast<int>(padStart));
  // A nonzero value turns the re-padding off but keeps the log lines above.
  if (QueryDebugValue("q7eop") != 0) return;
  if (!(after < m && before > padStart)) return;
  int64_t rowStart, top;
  if (before > m) {
    rowStart = before - m;
    top = m;
  } else {
    rowStart = 0;
    top = before;
  }
  // With m 80, LineDiffAmount 2, no cut lines and a 64-row block from 114 down to 50, padStart is
  // 76: rowStart is 34 and n is 4. The max keeps the band inside the block when padStart lies
  // beyond its end or is negative.
  const int64_t n = top - std::max(padStart, after);
  DebugPrintf(2, "CutImage Padding EOP : block startline=%i line=%i", static_cast<int>(rowStart),
              static_cast<int>(n));
  if (n <= 0) return;
  const uint32_t width = ctx.dwSrcWidth - p.CutLeft - p.CutRight;
  // Must round exactly as CutImage does, or the padding would start off the row boundaries of its
  // output.
  const uint64_t outLine = LineBytes(ctx.dwSrcWidth, ctx.bSrcBitPerPixel) -
                           (uint64_t{p.CutLeft} + p.CutRight) * ctx.bSrcBitPerPixel / 8;
  PadRows(out + static_cast<uint64_t>(rowStart) * outLine, static_cast<uint64_t>(n) * outLine, width,
          ctx.bSrcMode, ctx.bSrcBitPerPixel, p.Pad);
}

}  // namespace

size_t Mode1BufferSize(uint32_t width) {
  return size_t{width} * 4 + 90;
}

// Asks only for the header plus two rows of 16-bit errors, less than Mode1BufferSize gives.
// Zeroing both rows means diffusion starts with no carried error.
Mode1Param* InitMode1(void* buffer, size_t bytes, uint32_t width, uint8_t htPatternNo, bool diffusion) {
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(Mode1Param) != 0 ||
      bytes < kMode1Header + size_t{width} * 4) {
    return nullptr;
  }
  std::memset(buffer, 0, kMode1Header + size_t{width} * 4);
  auto* p = static_cast<Mode1Param*>(buffer);
  p->LineCounter = 0;
  p->Threshold = 127;
  p->Diffusion = diffusion;
  p->HTTableIndex = htPatternNo;
  p->Width = width;
  return p;
}

int16_t* Mode1ErrorRows(Mode1Param* param) {
  return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(param) + kMode1Header);
}

// Has to run before the first block of each page, since the steps count these fields down. With
// devLineNum 3300, LineDiffAmount 4 and CutLines 150, CutRemaining becomes 3292 and the resize
// counters 3142. The two min calls stop a very short page from wrapping the unsigned counts: 5
// lines give 0 and 0.
void ResetFilterPage(FilterParam& p, uint32_t devLineNum) {
  const uint32_t top = std::min<uint32_t>(devLineNum, 2u * p.LineDiffAmount);
  p.CutRemaining = devLineNum - top;
  p.ResizeSrcRemaining = p.ResizeSrcTotal = p.CutRemaining - std::min(p.CutRemaining, p.CutLines);
  if (p.Mode1 != nullptr) p.Mode1->LineCounter = 0;
  if (p.Cut != nullptr) {
    // CutImage uses SkipLine up as it goes, so it is reloaded for each page.
    p.Cut->SkipLine = p.CutLines;
    p.Cut->OffsetIn = p.Cut->OffsetOut = 0;
  }
  if (p.LineDiff != nullptr) {
    // The rings stay where they are; only their fill state starts again.
    LineDiffParam& d = *p.LineDiff;
    d.Primed = 0;
    d.Delay[0] = 0;
    d.Delay[1] = p.LineDiffAmount;
    // Twice the amount has to fit in a byte, which limits LineDiffAmount to 127.
    d.Delay[2] = static_cast<uint8_t>(2 * p.LineDiffAmount);
    for (int c = 0; c < 3; ++c) d.WritePos[c] = d.RingStart[c];
  }
}

// Takes each block of a page once and in page order, because the counters and rings in p move on
// with every call. The line count passes from step to step, as line difference, cut and resize can
// each change it.
bool RunFilterSteps(const FilterContext& ctx, FilterParam& p, uint32_t* linesOut, uint32_t* error) {
  uint32_t lines = ctx.InputLines;
  uint8_t* input = ctx.Src;
  uint8_t* spare = p.Scratch;
  uint32_t code = 0;
  auto fail = [&](uint32_t c) {
    if (error) *error = c;
    if (linesOut) *linesOut = 0;
    return false;
  };
  // The step's output buffer; its result becomes the next step's input.
  auto target = [&](uint8_t step) { return step == p.LastStep ? ctx.Dest : spare; };
  // The buffer just read becomes the spare one, so the source slot is overwritten when three or
  // more steps run. Pack, cut and transform go Src to Scratch, Scratch to Src, Src to Dest.
  // LastStep must be the highest bit set in StepMask, or the result does not end in Dest.
  auto advance = [&](uint8_t* written) {
    spare = input;
    input = written;
  };
  auto fits = [&](uint64_t bytes) { return bytes <= ctx.dwBlockSize; };

  if (p.StepMask & kStepPack) {
    uint8_t* out = target(kStepPack);
    DebugPrintf(3, "VlThreadCallingFunction::StageFilter(...) Pack Src=%i Dest=%i", p.PackFrom, p.PackTo);
    DebugPrintf(3, "Do Packed Data in in %x out %x width %i line %i", Low32(input), Low32(out),
                static_cast<int>(ctx.dwSrcWidth), static_cast<int>(lines));
    // 16-bit samples move two bytes at a time; the byte-wise step would scramble them.
    const bool ok = ctx.bSrcBitPerPixel == 48 ? Pack48(input, out, ctx.dwSrcWidth, lines, ctx.bSrcMode)
                                              : Pack(input, out, ctx.dwSrcWidth, lines, ctx.bSrcMode);
    // The pack functions return true for an empty block before they look at their pointers, so a
    // null output is tested separately.
    if (out == nullptr || !ok) {
      return fail(status::kDeviceFailure);
    }
    DebugPrint(3, "Do Packed Data out");
    advance(out);
  }

  if (p.StepMask & kStepLineDiff) {
    uint8_t* out = target(kStepLineDiff);
    DebugPrintf(3, "VlThreadCallingFunction::StageFilter(...) Line Difference =%i src=%x dest=%x",
                p.LineDiffAmount, Low32(input), Low32(out));
    if (out == nullptr) return fail(status::kDeviceFailure);
    uint32_t produced = 0;
    if (ctx.bSrcBitPerPixel == 48) {
      LineDifference48(input, out, p.LineDiff, lines, &produced);
    } else {
      LineDifference(input, out, p.LineDiff, lines, &produced);
    }
    DebugPrintf(3, "LineDifference input %i Lines output %i Lines", static_cast<int>(lines),
                static_cast<int>(produced));
    // Output line k needs blue from input line k + 2d, so over a page 2 × LineDiffAmount fewer
    // lines come out than go in; ResetFilterPage takes the same number off its counters.
    lines = produced;
    advance(out);
  }

  if (p.StepMask & kStepCut) {
    uint8_t* out = target(kStepCut);
    DebugPrintf(2, "VlThreadCallingFunction::StageFiler(...) CutImage src=%x dest=%x", Low32(input),
                Low32(out));
    if (out == nullptr) return fail(status::kDeviceFailure);
    // Counts input lines, including those CutImage drops, and must come before PadAfterEndOfPaper,
    // which reads it as the position after this block. The count is unsigned, so a page's blocks
    // must not add up to more than ResetFilterPage set.
    p.CutRemaining -= lines;
    uint32_t produced = 0;
    if (!CutImage(input, out, p.CutLeft, p.CutRight, &produced, ctx.dwSrcWidth, lines, ctx.bSrcBitPerPixel,
                  p.Cut)) {
      return fail(status::kBadParameter);
    }
    DebugPrintf(3, "CutImage input %i Lines output %i Lines", static_cast<int>(lines),
                static_cast<int>(produced));
    lines = produced;
    // Gets the produced count, not the input count, because it pads rows of the cut output.
    PadAfterEndOfPaper(ctx, p, out, lines);
    advance(out);
  }

  if (p.StepMask & kStepResize) {
    uint8_t* out = target(kStepResize);
    // The crop is subtracted whether or not the cut step ran, so CutLeft and CutRight must be 0
    // without it.
    const uint32_t w = ctx.dwSrcWidth - p.CutRight - p.CutLeft;
    // The lines this block contributes follow the page's ratio, so block sizes do not add up
    // rounding errors. A block beyond the page's count produces all that remain.
    const int64_t srcAfter = std::max<int64_t>(0, int64_t{p.ResizeSrcRemaining} - lines);
    // Destination lines that should remain after this block. With 300 source and 200 destination
    // lines, a first block of 64 leaves 236, and 236 × 200 / 300 truncates to 157, so 43 lines
    // come out. A ResizeSrcTotal of 0 gives all that remain at once.
    const int64_t destAfter = p.ResizeSrcTotal == 0
                                  ? 0
                                  : static_cast<int64_t>(std::trunc(static_cast<double>(srcAfter) *
                                                                    ctx.dwDestLength / p.ResizeSrcTotal));
    // Relies on the caller to lower dwRemainingLine by the lines produced before the next block.
    // The clamp keeps a negative difference from becoming a huge unsigned count.
    const uint32_t outLines =
        static_cast<uint32_t>(std::clamp<int64_t>(int64_t{ctx.dwRemainingLine} - destAfter, 0, UINT32_MAX));
    p.ResizeSrcRemaining = static_cast<uint32_t>(srcAfter);
    DebugPrintf(3, "VlThreadCallingFunction::StageFilter(...) resize Src=%i x %i Dest=%i x %i",
                static_cast<int>(w), static_cast<int>(lines), static_cast<int>(ctx.dwDestWidth),
                static_cast<int>(outLines));
    DebugPrintf(3, "VlThreadCallingFunction::StageFilter(...) resize Src %x Dest %x", Low32(input),
                Low32(out));
    // Enlarging can outgrow the block; refuse rather than write past it.
    if (out == nullptr || !fits(uint64_t{outLines} * LineBytes(ctx.dwDestWidth, ctx.bSrcBitPerPixel))) {
      return fail(out == nullptr ? status::kDeviceFailure : status::kBadParameter);
    }
    bool ok = p.NearestNeighbour
                  ? NearestResize(input, out, w, lines, ctx.dwDestWidth, outLines, ctx.bSrcBitPerPixel, &code)
                  : AreaResize(input, out, w, lines, ctx.dwDestWidth, outLines, ctx.bSrcBitPerPixel, &code);
    DebugPrint(3, "VLThreadCallingFunction::StageFilter::Resize out");
    if (!ok) return fail(code);
    lines = outLines;
    advance(out);
  }

  if (p.StepMask & kStepTransform) {
    uint8_t* out = target(kStepTransform);
    DebugPrintf(3,
                "VlThreadCallingFunction::StageFilter(...) Resample Size=%ix%i color filter=%i threshold=%i",
                static_cast<int>(ctx.dwDestWidth), static_cast<int>(lines), p.ColorFilter, p.Threshold);
    DebugPrintf(
        3,
        "VlThreadCallingFunction::StageFilter(...) Resample SrcMode=%i SrcBits=%i DestMode=%i DestBits=%i "
        "bit",
        ctx.bSrcMode, ctx.bSrcBitPerPixel, ctx.bDestMode, ctx.bDestBitPerPixel);
    DebugPrintf(3, "VlThreadCallingFunction::StageFilter(...) Resample From ptr=%x To ptr=%x Temp ptr=%x",
                Low32(input), Low32(out), Low32(spare));
    // 1-bit rows take whole bytes, so a width of 1001 needs 126 bytes where LineBytes would give
    // 125.
    const uint64_t outBytes = ctx.bDestBitPerPixel == 1
                                  ? uint64_t{lines} * ((uint64_t{ctx.dwDestWidth} + 7) / 8)
                                  : uint64_t{lines} * LineBytes(ctx.dwDestWidth, ctx.bDestBitPerPixel);
    const uint64_t greyBytes = uint64_t{lines} * ctx.dwDestWidth;
    // A 1-bit destination also needs room for one grey byte per pixel, eight times its own size or
    // nearly so. Null buffers skip this test and are left to Transform, which sets its own error
    // code.
    if (out != nullptr && spare != nullptr &&
        (!fits(outBytes) || (ctx.bDestBitPerPixel == 1 && !fits(greyBytes)))) {
      return fail(status::kBadParameter);
    }
    // Reads its input at dwDestWidth, so without a resize step the earlier steps must already
    // deliver lines of that width.
    bool ok =
        Transform(input, out, spare, ctx.dwDestWidth, lines, ctx.bSrcMode, ctx.bDestMode, ctx.bSrcBitPerPixel,
                  ctx.bDestBitPerPixel, p.ColorFilter, p.Threshold, p.Mode1, &code);
    DebugPrint(3, "VLThreadCallingFunction::StageFilter::DoTransformMode");
    if (!ok) return fail(code);
    advance(out);
  }

  // With an empty StepMask nothing is written to Dest and InputLines comes back unchanged.
  if (linesOut) *linesOut = lines;
  if (error) *error = 0;
  return true;
}

}  // namespace trx9::filters
