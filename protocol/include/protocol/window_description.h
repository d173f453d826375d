// SPDX-License-Identifier: MIT
// The scan window: the 62-byte `WindowDescription` that SET WINDOW carries after an 8-byte
// window parameter header. The struct holds every field in host order, in record order, with
// the record's names; EncodeWindow/DecodeWindow are the byte-exact wire form (multi-byte
// fields big-endian, bit fields numbered from bit 0, the least significant).
//
// Byte  Width     Field                   Byte  Width     Field
//  0    u8        Identify                 41   u8        VSPLength (20: bytes 42-61)
//  1    u8        Reserved                 42   bits 0-2  ScanSpeed
//  2    u16       XRes (dpi)               42   bits 3-5  Color
//  4    u16       YRes (dpi)               42   bit 6     Source
//  6    u32       XStart (1/1200 inch)     42   bit 7     ADF
// 10    u32       YStart (1/1200 inch)     43   u8        Highlight
// 14    u32       Width (1/1200 inch)      44   u8        Shadow
// 18    u32       Length (1/1200 inch)     45   u16       PixelNum: line size in bytes, low 16 bits
// 22    u8        Brightness               47   u16       LineNum
// 23    u8        Threshold                49   bits 0-7  BoxCarCompression, CheckHomeSensor,
// 24    u8        Contrast                                ReverseScan, SpeedCali, QualityMode,
// 25    bits 0-6  ImageComp                               LSB, ByteOrder, UseTrans
// 25    bit 7     UseImageProcessingASIC   50   u8        IRExposureFactor
// 26    u8        BitsPerChannel           51   u16       RExposure
// 27    u16       HalftoneNum              53   u16       GExposure
// 29    bits 0-2  PaddingType              55   u16       BExposure
// 29    bits 3-6  Reserved_RIF             57   bits 0-2  Byte57Low (no name)
// 29    bit 7     RIF (invert)             57   bits 3-4  ADFMode
// 30    u16       BitOrder                 57   bit 5     CMYKData
// 32    u8        CompressType             57   bits 6-7  Byte57High (no name)
// 33    u8        CompressArg              58   u8        AutofocusLinesPerSteps
// 34    u16       wPaperLength             59   u8        HiByteLineWidth: line size, bits 16-23
// 36    4 bytes   Reserved36               60   u8        HiByteCount
// 40    u8        VendorSP (0xFF)          61   u8        Reserved3 (background raster lines)
//
// A line of more than 65535 bytes splits its size over PixelNum (low 16 bits) and
// HiByteLineWidth (bits 16 to 23); LineBytes()/SetLineBytes() keep the two in step.
//
// Plain data and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace trx9::protocol {

inline constexpr size_t kWindowDescriptionLength = 62;
inline constexpr size_t kWindowHeaderLength = 8;  // bytes 0-5 zero, 6-7 the descriptor length
inline constexpr size_t kSetWindowDataLength = kWindowHeaderLength + kWindowDescriptionLength;  // 70
// Positions and sizes in the window are in 1/1200 inch.
inline constexpr uint32_t kWindowUnitsPerInch = 1200;

// `ImageComp` values.
namespace image_comp {
inline constexpr uint8_t kLineArt = 0;
inline constexpr uint8_t kHalftone = 1;
inline constexpr uint8_t kGrey = 2;
inline constexpr uint8_t kColour = 5;
}  // namespace image_comp

// `Color` values: the channel a one-channel scan sees through, or all three.
namespace window_color {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kRed = 1;
inline constexpr uint8_t kGreen = 2;
inline constexpr uint8_t kBlue = 3;
inline constexpr uint8_t kRgb = 4;
inline constexpr uint8_t kWhite = 6;  // no filter: a grey mix of the three channels
}  // namespace window_color

// `ADFMode` values.
namespace adf_mode {
inline constexpr uint8_t kSimplex = 0;
inline constexpr uint8_t kMethod5 = 1;  // scan method 5
inline constexpr uint8_t kDuplex = 2;
}  // namespace adf_mode

inline constexpr uint8_t kPaddingTypeDefault = 3;
inline constexpr uint8_t kVendorSpecific = 0xFF;
inline constexpr uint8_t kVendorSpecificLength = 20;

struct WindowDescription {
  uint8_t Identify = 0;
  uint8_t Reserved = 0;
  uint16_t XRes = 0;
  uint16_t YRes = 0;
  uint32_t XStart = 0;
  uint32_t YStart = 0;
  uint32_t Width = 0;
  uint32_t Length = 0;
  uint8_t Brightness = 0x80;
  uint8_t Threshold = 0x80;
  uint8_t Contrast = 0x80;
  uint8_t ImageComp = 0;  // 7 bits
  bool UseImageProcessingASIC = false;
  uint8_t BitsPerChannel = 0;
  uint16_t HalftoneNum = 0;
  uint8_t PaddingType = kPaddingTypeDefault;  // 3 bits
  uint8_t Reserved_RIF = 0;                   // 4 bits
  bool RIF = false;                           // reverse image format: invert
  uint16_t BitOrder = 0;
  uint8_t CompressType = 0;
  uint8_t CompressArg = 0;
  uint16_t wPaperLength = 0;
  std::array<uint8_t, 4> Reserved36{};
  uint8_t VendorSP = kVendorSpecific;
  uint8_t VSPLength = kVendorSpecificLength;
  uint8_t ScanSpeed = 0;  // 3 bits
  uint8_t Color = 0;      // 3 bits
  bool Source = true;
  bool ADF = false;
  uint8_t Highlight = 0xFF;
  uint8_t Shadow = 0;
  uint16_t PixelNum = 0;  // line size in bytes, low 16 bits
  uint16_t LineNum = 0;
  bool BoxCarCompression = false;
  bool CheckHomeSensor = false;
  bool ReverseScan = false;
  bool SpeedCali = false;
  bool QualityMode = false;
  bool LSB = false;
  bool ByteOrder = false;
  bool UseTrans = false;
  uint8_t IRExposureFactor = 0;
  uint16_t RExposure = 100;
  uint16_t GExposure = 100;
  uint16_t BExposure = 100;
  uint8_t Byte57Low = 0;  // 3 bits; bit 0 set for devices with option 0x08
  uint8_t ADFMode = 0;    // 2 bits
  bool CMYKData = false;
  uint8_t Byte57High = 0;  // 2 bits
  uint8_t AutofocusLinesPerSteps = 0;
  uint8_t HiByteLineWidth = 0;  // line size in bytes, bits 16-23
  uint8_t HiByteCount = 0;
  uint8_t Reserved3 = 0;

  // The line size in bytes (24 bits) from PixelNum and HiByteLineWidth.
  uint32_t LineBytes() const { return uint32_t{HiByteLineWidth} << 16 | PixelNum; }
  // Stores the low 24 bits of `bytes`: 70000 gives PixelNum 4464 and HiByteLineWidth 1.
  void SetLineBytes(uint32_t bytes) {
    PixelNum = static_cast<uint16_t>(bytes);
    HiByteLineWidth = static_cast<uint8_t>(bytes >> 16);
  }

  bool operator==(const WindowDescription&) const = default;
};

std::array<uint8_t, kWindowDescriptionLength> EncodeWindow(const WindowDescription& window);
// Bits beyond a field's width are dropped on encoding, so a decoded record may differ from
// the one encoded only in such bits.
WindowDescription DecodeWindow(std::span<const uint8_t, kWindowDescriptionLength> bytes);

// SET WINDOW's data phase: the header (descriptor length 62) and the record.
std::array<uint8_t, kSetWindowDataLength> EncodeSetWindowData(const WindowDescription& window);
// nullopt unless `data` is 70 bytes with a header announcing 62 (the firmware's check).
std::optional<WindowDescription> DecodeSetWindowData(std::span<const uint8_t> data);

// The named fields as the record holds them, for logs: in record order (without Reserved36
// and the two unnamed bit groups of byte 57), bit fields as their extracted value. `bytes` is
// the field's width on the wire (0 for a bit field).
struct WindowField {
  std::string_view name;
  uint32_t value;
  uint8_t bytes;
};
std::vector<WindowField> ListFields(const WindowDescription& window);

}  // namespace trx9::protocol
