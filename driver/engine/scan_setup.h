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
