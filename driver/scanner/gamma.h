// SPDX-License-Identifier: MIT
// Tone tables, the colour matrix and the convolution kernel the scanner applies in its
// own hardware. Free functions over the scanner's state; each answers false with the
// code in LastStatus. Used under the call guard, one call at a time.
#pragma once

#include <cstdint>

#include "scanner/scanner_state.h"

namespace trx9 {

bool SetGammaTable(ScannerState& s, const uint8_t* table, uint8_t colour, uint32_t length);
bool SetGamma16BitTable(ScannerState& s, const uint16_t* table, uint8_t colour, uint32_t length);
// Writes the magnitude of every negative coefficient back into the caller's record.
bool SetColorMatrix(ScannerState& s, ColorMatrix* matrix);
bool GetColorMatrix(ScannerState& s, ColorMatrix* matrix);
bool SetConvolution(ScannerState& s, int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, uint8_t k6);

// One coefficient (× 10000, not negative, below 40000) in the device's fixed-point form
// without the sign bit, and back (sign included).
uint16_t MatrixWord(int32_t magnitude);
int32_t MatrixValue(uint16_t word);
// A convolution coefficient as the device takes it: magnitude with bit 7 for negatives.
uint8_t ConvolutionByte(int8_t k);

}  // namespace trx9
