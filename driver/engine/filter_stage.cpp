// SPDX-License-Identifier: MIT
#include "engine/filter_stage.h"

#include <algorithm>
#include <cmath>

#include "diag/log.h"
#include "diag/status.h"
#include "engine/pipeline.h"
#include "protocol/inquiry.h"

namespace trx9::engine {

namespace {

// Each side's record starts on its own boundary within a work area (the sizes the steps
// ask for, rounded up so that the rear copy is aligned as well).
size_t AlignUp(size_t bytes) {
  // Rounds up to a multiple of 16: 100 becomes 112 and 16 stays 16. Zero stays zero, which Attach
  // relies on as the sign that a step has no work area.
  return (bytes + 15) & ~size_t{15};
}

// A colour row of a 48-bit line holds two bytes a sample; the rings are sized by bytes.
uint32_t LineDiffWidth(const ScanParameter& dev) {
  return dev.BitPerPixel == 48 ? 2u * dev.PixelNum : dev.PixelNum;
}
}  // namespace

// Everything from an earlier job is cleared first, the side records with their pointers included,
// so Attach must follow before Run. The steps are then chosen by comparing what the device
// delivers (dev) with what the caller asked for (ap), and a work area size is set only for steps
// that keep one.
void FilterStage::Plan(const FilterPlanInput& in) {
  stepMask_ = lastStep_ = 0;
  amount_ = 0;
  cutLines_ = 0;
  lineDiffBytes_ = mode1Bytes_ = cutBytes_ = 0;
  devLineNum_ = in.dev.LineNum;
  devPixelNum_ = in.dev.PixelNum;
  devBits_ = in.dev.BitPerPixel;
  singlePassDuplex_ = in.singlePassDuplex;
  cutRing_ = nearest_ = diffusion_ = false;
  colorFilter_ = 0;
  mode1Width_ = 0;
  htPattern_ = in.ap.HTPatternNo;
  // Error diffusion is picked when the caller's pattern number equals this inquiry byte; without
  // inquiry data it stays off.
  diffusion_ = in.inquiry != nullptr && in.ap.HTPatternNo == in.inquiry[64];
  frontCut_[0] = in.frontLeftCut;
  frontCut_[1] = in.frontRightCut;
  rearCut_[0] = in.rearLeftCut;
  rearCut_[1] = in.rearRightCut;
  front_ = rear_ = filters::FilterParam{};
  const ScanParameter& dev = in.dev;
  const ScanParameter& ap = in.ap;

  if (dev.ScanMode == TRX9_MODE_COLOUR_DEEP &&
      protocol::HasCapability(in.inquiry, protocol::capability::kLinePlanar)) {
    stepMask_ |= filters::kStepPack;
    DebugPrintf(1, "Initial Thread Vars : 2. Filter Color Pack %d to %d", 2, 1);
  }
  if (in.traits.InterleavedSides() && dev.ScanMode == TRX9_MODE_COLOUR_DEEP &&
      dev.ScanMethod == TRX9_METHOD_ADF_DUPLEX && in.lineDiffAmount != 0) {
    stepMask_ |= filters::kStepLineDiff;
    amount_ = in.lineDiffAmount;
    lineDiffBytes_ = AlignUp(filters::LineDiffBufferSize(LineDiffWidth(dev), amount_));
  }
  if (in.traits.InterleavedSides() && ap.ScanMethod == TRX9_METHOD_ADF_DUPLEX && in.sensorOffset != 0) {
    // An offset of 0.25 at a YRes of 300 gives 75 lines, with any fraction cut off. The sign is
    // lost here; which side gets the ring is told to Attach through ringRear.
    cutLines_ = static_cast<uint32_t>(std::fabs(in.sensorOffset) * dev.YRes);
    cutBytes_ = AlignUp(filters::CutBufferSize(dev.PixelNum, dev.BitPerPixel, cutLines_));
    cutRing_ = true;
    stepMask_ |= filters::kStepCut;
    DebugPrintf(1, "InitializeThreadVars: 3.5 CutImage CutLines=%d Left=%d,Right=%d BlockSize=%d",
                static_cast<int>(cutLines_), 0, 0, static_cast<int>(cutBytes_));
  } else if (in.frontLeftCut != 0 || in.frontRightCut != 0) {
    // Zero cut lines ask for a work area without a ring. This branch only has to switch the step
    // on: when the sensor offset has already done so, the left and right cuts still reach the
    // records in Attach.
    cutBytes_ = AlignUp(filters::CutBufferSize(dev.PixelNum, dev.BitPerPixel, 0));
    stepMask_ |= filters::kStepCut;
    DebugPrintf(1, "InitializeThreadVars: 3.5 CutImage CutLines=%d Left=%d,Right=%d BlockSize=%d", 0,
                static_cast<int>(in.frontLeftCut), static_cast<int>(in.frontRightCut),
                static_cast<int>(cutBytes_));
  }
  if (dev.XRes != ap.XRes || dev.YRes != ap.YRes) {
    stepMask_ |= filters::kStepResize;
    // Either of the two bits selects nearest neighbour.
    nearest_ = (ap.ExtScanParam & 0xC000) != 0;
    DebugPrintf(1, "InitialThreadVars: 4.Filter resize src =%dx%d dest=%dx%d", dev.PixelNum, dev.LineNum,
                ap.PixelNum, ap.LineNum);
  }
  if (dev.BitPerPixel != ap.BitPerPixel || dev.ScanMode != ap.ScanMode) {
    stepMask_ |= filters::kStepTransform;
    // The colour filter is handed on only when the output is below colour; otherwise it stays 0.
    if (ap.ScanMode < TRX9_MODE_COLOUR) colorFilter_ = ap.ColorFilter;
    if (ap.ScanMode == TRX9_MODE_HALFTONE) {
      // Sized by the caller's line, not the device's, because the transform is the last step and
      // sees lines that resize has already brought to that width.
      mode1Width_ = ap.PixelNum;
      mode1Bytes_ = AlignUp(filters::Mode1BufferSize(ap.PixelNum));
    }
    DebugPrintf(1, "InitialThreadVars: 5.Filter down sample -> src mode=%d dest mode=%d", dev.ScanMode,
                ap.ScanMode);
  }
  // Walks down from the transform bit, so the first planned step it meets is the last to run. With
  // a transform planned it stops at once; with an empty mask the bit is shifted out and lastStep_
  // stays 0.
  for (uint8_t step = filters::kStepTransform; step != 0; step >>= 1) {
    if (stepMask_ & step) {
      lastStep_ = step;
      break;
    }
  }
}

bool FilterStage::StepsAvailable() const {
  // Every work area must be addressable by the records' 32-bit offsets.
  if (lineDiffBytes_ > 0xFFFFFFF0u || cutBytes_ > 0xFFFFFFF0u || mode1Bytes_ > 0xFFFFFFF0u) {
    DebugPrintf(1, "InitializeThreadVars: filter steps 0x%X need work areas beyond 4 GiB", stepMask_);
    return false;
  }
  return true;
}

bool FilterStage::Attach(uint8_t* scratchFront, uint8_t* scratchRear, uint8_t* lineDiff, uint8_t* mode1,
                         uint8_t* cut, bool ringRear, const uint8_t* padFront, const uint8_t* padRear,
                         const std::atomic<uint32_t>* missingFront,
                         const std::atomic<uint32_t>* missingRear) {
  // The front record, then its copy for the rear side.
  filters::FilterParam base = {};
  base.LastStep = lastStep_;
  base.StepMask = stepMask_;
  base.PackFrom = 2;
  base.PackTo = 1;
  base.LineDiffAmount = amount_;
  base.CutLines = cutLines_;
  base.NearestNeighbour = nearest_;
  base.Threshold = 127;
  base.ColorFilter = colorFilter_;
  // The shared settings are copied before any side's own fields are set; copying later would wipe
  // the pointers and cuts below.
  front_ = rear_ = base;
  front_.Scratch = scratchFront;
  rear_.Scratch = scratchRear;
  front_.Pad = padFront;
  rear_.Pad = padRear;
  // The records hold pointers to the counts, not their values, because the data-in stage sets them
  // while the page runs. The counts must outlive the records.
  front_.MissingLines = missingFront;
  rear_.MissingLines = missingRear;
  // A negative cut becomes 0 before the conversion; -5 would otherwise turn into 4294967291.
  front_.CutLeft = static_cast<uint32_t>(std::max(0, frontCut_[0]));
  front_.CutRight = static_cast<uint32_t>(std::max(0, frontCut_[1]));
  rear_.CutLeft = static_cast<uint32_t>(std::max(0, rearCut_[0]));
  rear_.CutRight = static_cast<uint32_t>(std::max(0, rearCut_[1]));

  const int sides = singlePassDuplex_ ? 2 : 1;
  // The rear side's area lies directly behind the front's, so each buffer must hold twice the
  // planned size when both sides come in a single pass. A failed initialisation returns at once
  // and leaves the records half filled, not fit for Run.
  for (int side = 0; side < sides; ++side) {
    filters::FilterParam& p = side == 0 ? front_ : rear_;
    if (lineDiffBytes_ != 0) {
      // The width must be the one LineDiffWidth gave when Plan sized the area, 5100 for 2550
      // pixels at 48 bits, or the rings would not match their memory.
      p.LineDiff = filters::InitLineDiff(lineDiff + side * lineDiffBytes_, lineDiffBytes_,
                                         devBits_ == 48 ? 2 * devPixelNum_ : devPixelNum_, amount_);
      if (p.LineDiff == nullptr) return false;
      if (side == 0) {
        DebugPrintf(1, "InitializeThreadVars: 3. Line Difference R=%d G=%d B=%d input width=%d", 0, amount_,
                    2 * amount_, static_cast<int>(devPixelNum_));
      }
    }
    if (mode1Bytes_ != 0) {
      // Each side needs its own record, since dithering and diffusion advance its line counter
      // with every block and diffusion also carries errors from line to line.
      p.Mode1 =
          filters::InitMode1(mode1 + side * mode1Bytes_, mode1Bytes_, mode1Width_, htPattern_, diffusion_);
      if (p.Mode1 == nullptr) return false;
      if (side == 0) {
        DebugPrintf(1, "InitializeThreadVars: Mode 1 transform diffusion=%d HTTableIndex=%d Threshold=%d",
                    diffusion_ ? 1 : 0, htPattern_, 127);
      }
    }
    if (cutBytes_ != 0) {
      // The sensor offset delays one side through a ring; the other side drops its first lines.
      const bool ring = cutRing_ && ((side == 1) == ringRear);
      // The ring holds cutLines_ whole device lines: 2550 pixels at 24 bits and 75 lines take
      // 573750 bytes. The product is formed in 64 bits because it counts bits before the division.
      const uint32_t ringBytes =
          ring ? static_cast<uint32_t>(uint64_t{devPixelNum_} * devBits_ * cutLines_ / 8) : 0;
      p.Cut = filters::InitCut(cut + side * cutBytes_, cutBytes_, cutLines_, ringBytes);
      if (p.Cut == nullptr) return false;
    }
  }
  // The rear record was filled from the shared settings above; with one side it is emptied again,
  // so Side(true) shows no steps.
  if (!singlePassDuplex_) rear_ = filters::FilterParam{};
  return true;
}

// Needed before each page, so that no state of the last page's lines runs into the next; the rear
// record is touched only when it is in use.
void FilterStage::ResetPage() {
  if (stepMask_ == 0) return;
  ResetFilterPage(front_, devLineNum_);
  if (singlePassDuplex_) ResetFilterPage(rear_, devLineNum_);
}

bool FilterStage::Run(ThreadParam& r, bool rear, uint32_t* linesOut) {
  const uint32_t s = r.wCurrentSlot;
  filters::FilterContext ctx;
  ctx.Src = r.pSrc + size_t{s} * r.dwBlockSize;
  ctx.Dest = r.pDest + size_t{s} * r.dwBlockSize;
  // The input is whatever the previous stage reported for this same slot, padding lines included,
  // so that stage must have finished the slot first.
  ctx.InputLines = r.arOutputLines[r.wIDPrev][s];
  ctx.dwBlockSize = r.dwBlockSize;
  ctx.dwSrcWidth = r.dwSrcWidth;
  ctx.dwDestWidth = r.dwDestWidth;
  ctx.dwDestLength = r.dwDestLength;
  // Read once, so the steps and the cap on the output lines work with the same figure.
  ctx.dwRemainingLine = r.dwRemainingLine.load();
  ctx.bSrcMode = r.bSrcMode;
  ctx.bDestMode = r.bDestMode;
  ctx.bSrcBitPerPixel = r.bSrcBitPerPixel;
  ctx.bDestBitPerPixel = r.bDestBitPerPixel;
  uint32_t error = 0;
  *linesOut = 0;
  if (!RunFilterSteps(ctx, rear ? rear_ : front_, linesOut, &error)) {
    // A step that fails without giving a code is reported as a device failure, so a zero is not
    // stored as the error.
    r.pdwErrorCode->store(error != 0 ? error : status::kDeviceFailure);
    return false;
  }
  // The caller's page never gets more lines than it asked for.
  *linesOut = std::min(*linesOut, ctx.dwRemainingLine);
  return true;
}

}  // namespace trx9::engine
