// SPDX-License-Identifier: MIT
// The 96-byte INQUIRY answer as both sides read it: the capability bits, the fields behind
// the scan setup, and the option bits of a device row that describe how a device behaves.
// Plain data: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace trx9::protocol {

// Byte offsets.
namespace inquiry {
inline constexpr size_t kDeviceType = 0;  // 6: scanner
inline constexpr size_t kVendor = 8;      // 8 bytes, blank-padded
inline constexpr size_t kProduct = 16;    // 16 bytes
inline constexpr size_t kRevision = 32;   // 4 bytes
inline constexpr size_t kColourType = 36;
inline constexpr size_t kBaseResolution = 38;  // hundreds of dpi
inline constexpr size_t kResolutionFlags = 39;
inline constexpr size_t kOpticalResolutions = 40;  // 4 × u16
inline constexpr size_t kTransferCap = 48;         // u16, × 65536 bytes
inline constexpr size_t kColourBound = 54;
inline constexpr size_t kGreyBound = 55;
inline constexpr size_t kLineArtBound = 57;
inline constexpr size_t kHalftoneBound = 58;
inline constexpr size_t kHalftoneCount = 63;
inline constexpr size_t kDiffusionPattern = 64;
inline constexpr size_t kMaxDocumentWidth = 77;   // u16, 1/300 inch
inline constexpr size_t kMaxDocumentLength = 79;  // u16, 1/300 inch
inline constexpr size_t kMaxScanWidth = 81;   // u16, 1/300 inch (capability record 0x50)
inline constexpr size_t kMaxScanLength = 83;  // u16, 1/300 inch (capability record 0x52)
inline constexpr size_t kBackgroundWidth = 85;  // u16, pixels at 300 dpi of the background raster
inline constexpr size_t kAsicType = 91;         // 128 and 129 take 8-bit gamma tables
inline constexpr size_t kButtons = 92;
inline constexpr uint8_t kScannerDeviceType = 6;
}  // namespace inquiry

struct Capability {
  uint8_t byte;
  uint8_t mask;
};
namespace capability {
inline constexpr Capability kLampControl{50, 0x80};
inline constexpr Capability kPushButtons{50, 0x40};
inline constexpr Capability kCalibration{50, 0x10};
inline constexpr Capability kKeepsWindow{50, 0x02};      // a running multi-page job keeps its window
inline constexpr Capability kMonoWhiteTarget{52, 0x80};  // calibration format byte 22 is the grey target
inline constexpr Capability kColourMatrix{52, 0x10};
inline constexpr Capability kMode5{52, 0x04};
inline constexpr Capability kPowerSaving{52, 0x02};
inline constexpr Capability kNvm{52, 0x01};
inline constexpr Capability kAccessories{93, 0x80};
inline constexpr Capability kAsicAccess{93, 0x08};
inline constexpr Capability kPrnuRaw{93, 0x02};
inline constexpr Capability kLinePlanar{94, 0x40};  // colour lines (and raw data) come one plane per colour
inline constexpr Capability kDuplex{94, 0x20};
inline constexpr Capability kSinglePassDuplex{94, 0x10};
inline constexpr Capability kScanLengthTuning{94, 0x04};
inline constexpr Capability kStrip{94, 0x02};
inline constexpr Capability kBackgroundRaster{95, 0x04};
}  // namespace capability

inline bool HasCapability(std::span<const uint8_t> inquiry, Capability c) {
  return inquiry.size() > c.byte && (inquiry[c.byte] & c.mask) != 0;
}
// `inquiry`: null or the whole 96-byte answer.
inline bool HasCapability(const uint8_t* inquiry, Capability c) {
  return inquiry != nullptr && (inquiry[c.byte] & c.mask) != 0;
}

// Option bits of a device row (the driver's device table and the simulator's models): how a
// device behaves beyond what its INQUIRY answer says.
namespace device_option {
inline constexpr uint32_t kSplit64xBytePacket = 0x01;  // a data phase of a multiple of 64 bytes is split
inline constexpr uint32_t kDynamicChangeBufferSize = 0x02;
inline constexpr uint32_t kDynamicEopBackground = 0x04;  // padding measured from the background raster
inline constexpr uint32_t kRm73Special = 0x08;           // end-of-page information is the residue; duplex
                                                         // in one pass only above 300 dpi
inline constexpr uint32_t kRm51WriteNvmStyle = 0x10;
inline constexpr uint32_t kFwReturnButtonStruct = 0x20;
inline constexpr uint32_t kLampWait = 0x40;
inline constexpr uint32_t kMotorRamp = 0x80;
inline constexpr uint32_t kSingleStreamDuplex = 0x100;  // front and rear lines interleaved in one stream
inline constexpr uint32_t kTransferLineUnit = 0x200;
inline constexpr uint32_t kCarryNextPage = 0x400;  // after an end of page the transfer goes on with the
                                                   // start of the next page
inline constexpr uint32_t kCalibrationColour = 0x800;
inline constexpr uint32_t kByteBounds = 0x2000;
}  // namespace device_option

}  // namespace trx9::protocol
