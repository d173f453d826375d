// SPDX-License-Identifier: MIT
// The utility's page request and the arithmetic of a scan job: page areas, the tone table,
// the pixel alignment, the driver's ScanParameter and the page file names. Pure functions on
// plain values; thread-safe.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

#include "job/driver_binding.h"
#include "trx9driver.h"

namespace quillet {

// One page request. Area fields are in 1/100 inch as SetPageArea leaves them and in 1/300
// inch once converted for the driver.
struct ScanRequest {
  uint16_t Left = 0;
  uint16_t Top = 0;
  uint16_t Width = 0;
  uint16_t Length = 0;
  uint16_t Gamma = 0;  // gamma times 100
  uint16_t Resolution = 0;
  uint8_t Mode = 0;  // 0 line art, 2 grey, 3 colour
  int8_t Contrast = 0;
  int8_t Brightness = 0;
  uint8_t PatternFlag = 0;
  uint8_t Highlight = 250;
  uint8_t Shadow = 0;
  uint8_t Invert = 0;
  uint32_t Unit = 0;  // 1/100 inch
};

// Nominal paper of a page size (line-art pages are resized to it); 0 for sizes without one.
struct PaperInches {
  double width = 0, length = 0;
};
PaperInches PaperOf(int sizeIndex);

// Left/Top 0, Width/Length of the size (another index keeps the request's), clipped to the
// feeder's maximum (1/300 inch) and centred across it.
void SetPageArea(ScanRequest& request, int sizeIndex, uint16_t maxWidth300, uint16_t maxLength300);

// Below 64, or below half an inch: too small to scan.
bool AreaTooSmall(const ScanRequest& request);

// The tone table for the request; sets its Gamma.
std::array<uint8_t, 256> BuildGammaTable(ScanRequest& request);

// The pixel multiple of the request's mode from the capability record (0 when it has none).
int PixelAlignment(const AbilityExRecord& capabilities, const ScanRequest& request);

// v hundredths of an inch in 300ths, as the job has always computed it: v x 0.01 x 300 in the
// processor's 64-bit-mantissa arithmetic, truncated, so that 827 gives 2480 and 225 gives 675.
int HundredthsTo300ths(int v);

// What AcquirePage derives from a request: the record for the driver and the shape of the data.
struct PageGeometry {
  ScanParameter parameter{};  // ScanMethod and the tone-related fields still to be set
  int pixels = 0;             // P, pixels per line
  int lines = 0;              // L
  int rawBytesPerLine = 0;    // R
  int stride = 0;             // S, R rounded down to whole 32-bit words
  int paletteSize = 0;        // C
  int blockLines = 0;         // B
};
// Converts the request's area to 1/300 inch (the request keeps the converted values) and fills
// the geometry. `blockBytesBudget` is the block size the reads aim at.
PageGeometry ComputeGeometry(ScanRequest& request, int alignment, int blockBytesBudget = 1048576);

// The page file name: base, the page number padded with '0' to six digits, the extension.
QString PadNumber(int number);
QString PageFileName(const QString& base, int page, const QString& extension);

}  // namespace quillet
