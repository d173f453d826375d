// SPDX-License-Identifier: MIT
// The FILTER and FILTER_REAR stages: which filter steps a job needs (pack, line difference,
// CutImage, resize, transform), the sizes of their work areas, and the stage function that
// runs the steps over one block of one side.
//
// Thread-bound: planned and attached on the caller's thread while no stage runs; each
// side's parameters are then used by that side's stage only (the FILTER or FILTER_REAR
// thread, or ReadScan single-threaded).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/scan_setup.h"
#include "filters/filters.h"
#include "trx9driver.h"

namespace trx9::engine {

struct ThreadParam;

struct FilterPlanInput {
  ScanParameter ap = {};
  ScanParameter dev = {};
  const uint8_t* inquiry = nullptr;
  DeviceTraits traits;
  bool singlePassDuplex = false;
  uint8_t lineDiffAmount = 0;
  double sensorOffset = 0;
  int32_t frontLeftCut = 0, frontRightCut = 0, rearLeftCut = 0, rearRightCut = 0;
};

class FilterStage {
 public:
  // InitializeThreadVars' filter part: decides the steps and logs them.
  void Plan(const FilterPlanInput& in);
  uint8_t StepMask() const { return stepMask_; }
  bool Enabled() const { return stepMask_ != 0; }
  bool SinglePassDuplex() const { return singlePassDuplex_; }
  uint8_t LineDiffAmount() const { return amount_; }  // 0 when the step is off
  uint32_t CutLines() const { return cutLines_; }
  // False (with a log line) when a step's work area cannot be sized (a line too long).
  bool StepsAvailable() const;

  // Work areas, per side (Configure doubles them for single-pass duplex pages).
  size_t LineDiffBytes() const { return lineDiffBytes_; }
  size_t Mode1Bytes() const { return mode1Bytes_; }
  size_t CutBytes() const { return cutBytes_; }
  // Places the side records in their areas (null where a step is off) and the scratch
  // blocks; `missingFront`/`missingRear` are the data-in stage's missing-line counts.
  // `ringRear`: the cut delay ring belongs to the rear side (a positive sensor offset).
  bool Attach(uint8_t* scratchFront, uint8_t* scratchRear, uint8_t* lineDiff, uint8_t* mode1, uint8_t* cut,
              bool rearSide, const uint8_t* padFront, const uint8_t* padRear,
              const std::atomic<uint32_t>* missingFront, const std::atomic<uint32_t>* missingRear);
  void ResetPage();

  // The stage function (contract of pipeline.h) for the front (FILTER) or rear side.
  bool Run(ThreadParam& r, bool rear, uint32_t* linesOut);

  const filters::FilterParam& Side(bool rear) const { return rear ? rear_ : front_; }

 private:
  uint8_t stepMask_ = 0;
  uint8_t lastStep_ = 0;
  uint8_t amount_ = 0;
  uint32_t cutLines_ = 0;
  uint32_t devLineNum_ = 0;
  uint32_t devPixelNum_ = 0;
  uint8_t devBits_ = 0;
  bool singlePassDuplex_ = false;
  bool cutRing_ = false;
  bool nearest_ = false;
  uint8_t colorFilter_ = 0;
  uint32_t mode1Width_ = 0;  // case A: the sensor offset delays one side
  bool diffusion_ = false;
  uint8_t htPattern_ = 0;
  int32_t frontCut_[2] = {}, rearCut_[2] = {};
  filters::FilterParam front_ = {};
  filters::FilterParam rear_ = {};
  size_t lineDiffBytes_ = 0;
  size_t mode1Bytes_ = 0;
  size_t cutBytes_ = 0;
};

}  // namespace trx9::engine
