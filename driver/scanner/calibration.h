// SPDX-License-Identifier: MIT
// Shading calibration and the raw read-outs around it: the white-reference exchange that
// gives every sensor pixel its gain, the calibration geometry, PRNU raw data, the
// background raster and the statistics of one raw line. Free functions over the scanner's
// state; each answers false with the code in LastStatus. Used under the call guard.
#pragma once

#include <cstdint>
#include <span>

#include "scanner/scanner_state.h"

namespace trx9 {

// Trimmed mean of n samples: drops the (n − 1) div 3 outliers, the smaller half of them
// from the bottom, and averages the rest (truncated). Reorders `samples`; n must be > 0.
uint32_t LevelOf(std::span<uint32_t> samples);

// Gain of one pixel: unity (0x4000) where the level reaches target × 256, up to 0xFFFF.
uint16_t CalibrationGain(uint16_t target, uint32_t level);

bool DoCalibration(ScannerState& s);
bool ReadCaliFormat(ScannerState& s, uint8_t* format32);
bool ReadPRNURaw(ScannerState& s, uint8_t* buffer, uint32_t size);
bool EraseIRBaseValue(ScannerState& s);
bool GetBackgroundRaster(ScannerState& s, uint8_t* buffer, uint32_t size);
// `ability` is the extended capability record, or null when the device has none.
bool GetRawDataInfo(ScannerState& s, const ScannerAbilityEx* ability, RawDataInfo* info);

}  // namespace trx9
