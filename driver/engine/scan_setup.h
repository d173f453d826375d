// SPDX-License-Identifier: MIT
// Scan setup's pure part: the checks of a caller's ScanParameter against the device, the
// device-side parameters derived from it (resolution snapping, low-resolution emulation,
// single-stream duplex lines, pixel padding), the window record that carries them, and the
// log dumps of both. No device traffic; safe from any thread.
#pragma once

#include <cstdint>

#include "protocol/window_description.h"
#include "trx9driver.h"

namespace trx9::engine {

// The tuning values scan setup reads ("Mono", "GrayBound", "ColorBound", "NoLeading").
struct SetupKnobs {
  int mono = 0;
  int grayBound = 0;
  int colorBound = 0;
  int noLeading = 0;
  static SetupKnobs FromDebugValues();
};

struct DeviceParameters {
  ScanParameter dev = {};
  uint8_t bound = 1;  // alignment unit of dev.PixelNum
  uint8_t lineDiffAmount = 0;
  double sensorOffset = 0;
  int32_t frontLeftCut = 0, frontRightCut = 0, rearLeftCut = 0, rearRightCut = 0;
};

// What a model does differently in a scan, worked out once in scan setup from its option
// bits and INQUIRY; the pipeline, the data-in stage and the filter stage test these and not
// the option bits, so a model with another combination is a device-table row.
struct DeviceTraits {
  enum class Duplex : uint8_t {
    kNone,          // simplex only
    kTwoPass,       // the rear side is read in a second pass of the sheet
    kSinglePass,    // both sides in one pass, by turns in the transfer
    kSingleStream,  // both sides in one pass, front and rear lines interleaved in one stream
  };
  Duplex duplex = Duplex::kNone;
  bool eopCountsMissing = false;     // the end-of-page sense information counts the bytes missing
                                     // from the block rather than those delivered
  bool carriesNextPage = false;      // after an end of page the transfer goes on into the next sheet
  bool transferInLineUnits = false;  // a transfer block is a whole number of 8-line units (16 duplex)
  bool doubleBlockAbove200 = false;  // grey and colour above 200 dpi take a block twice the size
  bool InterleavedSides() const { return duplex == Duplex::kSingleStream; }
};
DeviceTraits DeriveTraits(uint32_t options, const uint8_t* inquiry);

// The alignment unit of PixelNum for a mode (never 0).
uint8_t PixelBound(uint8_t mode, const uint8_t* inquiry, uint32_t options, const SetupKnobs& knobs);

// Checks `ap` against the device and derives what the device scans. Raises kScanMethod for scan
// methods 2 and 3 and kBadParameter for everything else the device cannot do.
DeviceParameters DeriveDeviceParameters(const ScanParameter& ap, const uint8_t* inquiry, uint32_t options,
                                        const SetupKnobs& knobs);

// True for a duplex page whose two sides arrive in the same transfer.
bool IsSinglePassDuplex(const ScanParameter& ap, const uint8_t* inquiry, uint32_t options);

// Line size of a ScanParameter in bytes: BitPerPixel × PixelNum / 8.
inline uint32_t LineBytes(const ScanParameter& p) {
  return uint32_t{p.BitPerPixel} * p.PixelNum / 8;
}

// "AP.ScanParameter.…" (every field, then MaxPaperScan) or "FW.ScanParameter.…" (without
// the page count fields), level 2.
void LogScanParameter(const ScanParameter& p, bool application);

protocol::WindowDescription BuildWindow(const ScanParameter& dev, const uint8_t* inquiry, uint32_t options);
// "FW.WindowDescription.…", level 2; multi-byte fields as a little-endian host reads them.
void LogWindow(const protocol::WindowDescription& window);

}  // namespace trx9::engine
