// SPDX-License-Identifier: MIT
#include "models.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::sim {
namespace {

// The INQUIRY fields a model chooses; MakeInquiry lays them out. Bytes not named here are 0.
struct InquiryFields {
  std::string_view product;            // 16-31, blank-padded
  uint16_t opticalDpi = 600;           // 38 (in hundreds) and 40-47
  uint8_t byte50 = 0;                  // bit 7 lamp control, bit 6 push buttons, bit 4 calibration
  uint8_t byte52 = 0;                  // bit 4 colour matrix, bit 1 power saving, bit 0 NVM
  uint8_t byte93 = 0;                  // bit 7 accessories, bit 3 ASIC registers, bit 1 PRNU raw read
  uint8_t byte94 = 0;                  // bit 5 duplex, bit 4 single-pass duplex, bit 2 scan-length tuning
  uint8_t byte95 = 0;                  // bit 2 background raster
  uint8_t asicType = 129;              // 91: 128 and 129 take 8-bit gamma tables, others 16-bit
  uint8_t buttons = 0;                 // 92
};

void PutText(InquiryData& q, size_t at, size_t width, std::string_view text) {
  for (size_t i = 0; i < width; ++i) q[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

void PutBe16(InquiryData& q, size_t at, uint16_t v) {
  protocol::PutBe16(&q[at], v);
}

InquiryData MakeInquiry(const InquiryFields& f) {
  InquiryData q{};
  q[0] = 6;                     // peripheral device type: scanner
  q[2] = 2;                     // SCSI-2
  q[3] = 2;                     // response data format
  q[4] = kInquiryLength - 5;    // additional length
  PutText(q, 8, 8, "VELMORA");  // vendor
  PutText(q, 16, 16, f.product);
  PutText(q, 32, 4, "1.00");                         // revision; a firmware download replaces it
  q[36] = 0x10;                                      // colour sensor (the driver reports colour type 0xC0)
  q[38] = static_cast<uint8_t>(f.opticalDpi / 100);  // base resolution in hundreds of dpi
  q[39] = 0x24;                  // bit 5: resolutions at 40-47; bit 2: extended capability bytes valid
  PutBe16(q, 40, f.opticalDpi);  // horizontal optical
  PutBe16(q, 42, f.opticalDpi);  // vertical optical
  PutBe16(q, 44, f.opticalDpi);  // horizontal optical (the short capability record reads this pair)
  PutBe16(q, 46, f.opticalDpi);  // vertical optical
  q[50] = f.byte50;
  q[52] = f.byte52;
  q[54] = 1;                             // pixel bound, colour
  q[55] = 1;                             // pixel bound, grey
  q[56] = 8;                             // pixel bound (extended record 0x71)
  q[57] = 8;                             // pixel bound, line art
  q[58] = 8;                             // pixel bound, halftone
  q[59] = 8;                             // pixel bound (extended record 0x70)
  PutBe16(q, 77, 2550);                  // widest document, 1/300 inch (8.5 in)
  PutBe16(q, 79, 4200);                  // longest document, 1/300 inch (14 in)
  // The scan area the host may ask for, 1/300 inch: applications size their pages by it.
  PutBe16(q, 81, 2550);  // widest scan
  PutBe16(q, 83, 4200);  // longest scan
  // The sensor's reach at 300 dpi: the background raster's width in pixels.
  PutBe16(q, 85, 2550);
  PutBe16(q, 87, 4200);
  q[91] = f.asicType;
  q[92] = f.buttons;
  q[93] = f.byte93;
  q[94] = f.byte94;
  q[95] = f.byte95;
  return q;
}

namespace cap = protocol::capability;
constexpr uint8_t kLamp = cap::kLampControl.mask, kButtons = cap::kPushButtons.mask,
                  kCalibration = cap::kCalibration.mask;  // byte 50
constexpr uint8_t kColourMatrix = cap::kColourMatrix.mask, kPowerSaving = cap::kPowerSaving.mask,
                  kNvm = cap::kNvm.mask;                            // byte 52
constexpr uint8_t kPrnuRaw = cap::kPrnuRaw.mask;                    // byte 93
constexpr uint8_t kBackgroundRaster = cap::kBackgroundRaster.mask;  // byte 95
constexpr uint8_t kDuplex = cap::kDuplex.mask, kSinglePass = cap::kSinglePassDuplex.mask,
                  kLengthTuning = cap::kScanLengthTuning.mask;                                    // byte 94
constexpr uint8_t kRawPlanes = cap::kLinePlanar.mask, kStrip = cap::kStrip.mask;                  // byte 94
constexpr uint8_t kAccessories = cap::kAccessories.mask, kAsicRegisters = cap::kAsicAccess.mask;  // byte 93

std::vector<ScannerModel> BuildModels() {
  std::vector<ScannerModel> models;
  auto add = [&](ScannerModel m, const InquiryFields& f) {
    m.manufacturer = "Velmora";
    m.inquiry = MakeInquiry(f);
    models.push_back(std::move(m));
  };
  const std::array<uint8_t, 8> acceptsDownload{1, 0, 0, 0, 0, 0, 0, 0};

  add({.productId = 0x0001,
       .name = "simplex",
       .description = "simplex ADF scanner, high speed",
       .product = "Tarnquill TQ-1000S",
       .firmwareStatus = acceptsDownload},
      {.product = "TQ-1000S",
       .byte50 = kLamp | kButtons | kCalibration,
       .byte52 = kPowerSaving | kNvm,
       .byte93 = kAccessories | kAsicRegisters,
       .byte94 = kLengthTuning | kRawPlanes | kStrip,
       .asicType = 129,
       .buttons = 3});
  add({.productId = 0x0002,
       .name = "duplex",
       .description = "duplex scanner, rear page in a second pass",
       .product = "Tarnquill TQ-2000D",
       .firmwareStatus = acceptsDownload},
      {.product = "TQ-2000D",
       .byte50 = kLamp | kButtons | kCalibration,
       .byte52 = kColourMatrix | kPowerSaving | kNvm,
       .byte93 = kPrnuRaw,
       .byte94 = kDuplex | kLengthTuning,
       .byte95 = kBackgroundRaster,
       .asicType = 132,
       .buttons = 3});
  add({.productId = 0x0003,
       .name = "single-pass",
       .description = "single-pass duplex scanner",
       .product = "Tarnquill TQ-3000DX",
       .firmwareStatus = acceptsDownload},
      {.product = "TQ-3000DX",
       .byte50 = kLamp | kButtons,
       .byte52 = kPowerSaving | kNvm,
       .byte94 = kDuplex | kSinglePass | kLengthTuning,
       .asicType = 132,
       .buttons = 3});
  add({.productId = 0x0004,
       .name = "full-speed",
       .description = "full-speed scanner, 64-byte bulk packets",
       .product = "Tarnquill TQ-600F",
       .speed = 2,
       .bulkMaxPacket = 64,
       .interruptInterval = 16,
       .driverOptions = protocol::device_option::kSplit64xBytePacket,
       .zeroLengthAfterFullPackets = true},
      {.product = "TQ-600F",
       .opticalDpi = 300,
       .byte50 = kLamp | kButtons,
       .byte52 = kNvm,
       .asicType = 129,
       .buttons = 1});
  add({.productId = 0x0005,
       .name = "button-struct",
       .description = "scanner returning its button structure",
       .product = "Tarnquill TQ-1500B",
       .driverOptions = protocol::device_option::kFwReturnButtonStruct,
       .firmwareStatus = acceptsDownload},
      {.product = "TQ-1500B",
       .byte50 = kLamp | kButtons,
       .byte52 = kPowerSaving | kNvm,
       .asicType = 132,
       .buttons = 5});
  add({.productId = 0x0006,
       .name = "nvm-style",
       .description = "scanner with the second NVM write style and a slow lamp",
       .product = "Tarnquill TQ-5100R",
       .driverOptions = protocol::device_option::kRm51WriteNvmStyle | protocol::device_option::kLampWait},
      {.product = "TQ-5100R",
       .byte50 = kLamp | kButtons,
       .byte52 = kPowerSaving | kNvm,
       .byte94 = kLengthTuning,
       .asicType = 129,
       .buttons = 2});
  add({.productId = 0x0007,
       .name = "single-stream",
       .description = "duplex in one stream: front and rear lines interleaved, colour rows apart",
       .product = "Tarnquill TQ-6200DS",
       .driverOptions = protocol::device_option::kSingleStreamDuplex,
       .colourRowSpacing600 = 12,
       .rearSensorOffsetInches = 0.5,
       .firmwareStatus = acceptsDownload},
      {.product = "TQ-6200DS",
       .byte50 = kLamp | kButtons,
       .byte52 = kColourMatrix | kPowerSaving | kNvm,
       .byte94 = kDuplex | kRawPlanes,
       .asicType = 132,
       .buttons = 3});
  add({.productId = 0x0008,
       .name = "carry-over",
       .description = "two-pass duplex that sends the start of the next page after an end of page",
       .product = "Tarnquill TQ-7000Q",
       .driverOptions = protocol::device_option::kCarryNextPage},
      {.product = "TQ-7000Q",
       .byte50 = kLamp | kButtons,
       .byte52 = kPowerSaving | kNvm,
       .byte94 = kDuplex,
       .asicType = 129,
       .buttons = 3});
  add({.productId = 0x0009,
       .name = "residue",
       .description = "duplex in one pass above 300 dpi; end of page counts the bytes left over",
       .product = "Tarnquill TQ-7300R",
       .driverOptions = protocol::device_option::kRm73Special},
      {.product = "TQ-7300R",
       .byte50 = kLamp | kButtons,
       .byte52 = kPowerSaving | kNvm,
       .byte94 = kDuplex,
       .asicType = 129,
       .buttons = 3});
  return models;
}

}  // namespace

std::span<const ScannerModel> Models() {
  static const std::vector<ScannerModel> models = BuildModels();
  return models;
}

const ScannerModel* FindModel(uint16_t productId) {
  auto models = Models();
  auto it = std::find_if(models.begin(), models.end(),
                         [&](const ScannerModel& m) { return m.productId == productId; });
  return it == models.end() ? nullptr : &*it;
}

}  // namespace trx9::sim
