/*
 * Works out which image steps a scan needs by comparing what the device delivers with what the
 * caller asked for, and turns down a scan that needs one. Plan has to run first: it leaves a step
 * mask, the last step and the work buffer sizes. Attach then asks StepsAvailable, which accepts
 * only an empty mask, so a condition added in Plan also widens what Attach refuses. Run yields no
 * lines and fails with kBadParameter.
 */
#include "engine/stage_filter.h"

#include <cmath>

#include "diag/log.h"
#include "diag/status.h"
#include "engine/pipeline.h"
#include "protocol/inquiry.h"

namespace trx9::engine {

namespace {
namespace option = protocol::device_option;
}

void FilterStage::Plan(const FilterPlanInput& in) {
  // Clears what an earlier plan left, because the conditions below only add bits and sizes.
  stepMask_ = lastStep_ = 0;
  amount_ = 0;
  cutLines_ = 0;
  lineDiffBytes_ = mode1Bytes_ = cutBytes_ = 0;
  devLineNum_ = in.dev.LineNum;
  const ScanParameter& dev = in.dev;
  const ScanParameter& ap = in.ap;

  if (dev.ScanMode == 4 && protocol::HasCapability(in.inquiry, protocol::capability::kLinePlanar)) {
    stepMask_ |= kStepPack;
    DebugPrintf(1, "Initial Thread Vars : 2. Filter Color Pack %d to %d", 2, 1);
  }
  if ((in.options & option::kDuplexCapable) && dev.ScanMode == 4 && dev.ScanMethod == 4 &&
      in.lineDiffAmount != 0) {
    stepMask_ |= kStepLineDiff;
    amount_ = in.lineDiffAmount;
    lineDiffBytes_ = size_t{dev.PixelNum} * amount_ * 9 + 200;
  }
  if ((in.options & option::kDuplexCapable) && ap.ScanMethod == 4 && in.sensorOffset != 0) {
    // The sign of the offset is dropped and the product truncates: 0.123 at a YRes of 300 gives 36
    // lines, not 37.
    cutLines_ = static_cast<uint32_t>(std::fabs(in.sensorOffset) * dev.YRes);
    cutBytes_ = size_t{dev.BitPerPixel} * dev.PixelNum * cutLines_ / 8 + 20;
    stepMask_ |= kStepCut;
    DebugPrintf(1, "InitializeThreadVars: 3.5 CutImage CutLines=%d Left=%d,Right=%d BlockSize=%d",
                static_cast<int>(cutLines_), 0, 0, static_cast<int>(cutBytes_));
  } else if (in.frontLeftCut != 0 || in.frontRightCut != 0) {
    cutBytes_ = 20;
    stepMask_ |= kStepCut;
    DebugPrintf(1, "InitializeThreadVars: 3.5 CutImage CutLines=%d Left=%d,Right=%d BlockSize=%d", 0,
                static_cast<int>(in.frontLeftCut), static_cast<int>(in.frontRightCut),
                static_cast<int>(cutBytes_));
  }
  if (dev.XRes != ap.XRes || dev.YRes != ap.YRes) {
    stepMask_ |= kStepResize;
    DebugPrintf(1, "InitialThreadVars: 4.Filter resize src =%dx%d dest=%dx%d", dev.PixelNum, dev.LineNum,
                ap.PixelNum, ap.LineNum);
  }
  if (dev.BitPerPixel != ap.BitPerPixel || dev.ScanMode != ap.ScanMode) {
    stepMask_ |= kStepTransform;
    if (ap.ScanMode == 1) mode1Bytes_ = size_t{ap.PixelNum} * 4 + 90;
    DebugPrintf(1, "InitialThreadVars: 5.Filter down sample -> src mode=%d dest mode=%d", dev.ScanMode,
                ap.ScanMode);
  }
  // Step bits rise in running order, so the first hit from the top is the last step to run: mask
  // 0x0A gives 0x08. An empty mask leaves 0.
  for (uint8_t step = kStepTransform; step != 0; step >>= 1) {
    if (stepMask_ & step) {
      lastStep_ = step;
      break;
    }
  }
}

bool FilterStage::StepsAvailable() const {
  if (stepMask_ == 0) return true;
  DebugPrintf(1, "InitializeThreadVars: filter steps 0x%X are not built into this driver", stepMask_);
  return false;
}

bool FilterStage::Attach(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, bool, const uint8_t*,
                         const uint8_t*, const std::atomic<uint32_t>*, const std::atomic<uint32_t>*) {
  return StepsAvailable();
}

void FilterStage::ResetPage() {}

bool FilterStage::Run(ThreadParam& r, bool, uint32_t* linesOut) {
  *linesOut = 0;
  r.pdwErrorCode->store(status::kBadParameter);
  return false;
}

}  // namespace trx9::engine
