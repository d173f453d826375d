// SPDX-License-Identifier: MIT
#include "protocol/window_description.h"

#include <algorithm>

#include "protocol/byte_order.h"

namespace trx9::protocol {
namespace {

// Implements the window record's wire layout, its SET WINDOW wrapping and its listing for logs.
// EncodeWindow and DecodeWindow mirror each other, so a changed offset or bit position has to
// change in both. Shared bytes are put together with Bits and taken apart with Field and Bit,
// using the same widths and positions. The SET WINDOW pair adds or checks the header around that
// record, and ListFields masks narrow fields so that a log shows what the wire would carry.
uint8_t Bits(uint32_t value, int width, int shift) {
  // Masking before the shift keeps an oversized value out of its neighbours' bits: a Color of 9 in
  // three bits becomes 1, which at bit 3 is 0x08.
  return static_cast<uint8_t>((value & ((1u << width) - 1)) << shift);
}
// The inverse of Bits: for 0xA5 with width 3 and shift 3, the shift gives 0x14 and the mask leaves
// 4.
uint8_t Field(uint8_t byte, int width, int shift) {
  return static_cast<uint8_t>((byte >> shift) & ((1u << width) - 1));
}
bool Bit(uint8_t byte, int shift) {
  return ((byte >> shift) & 1) != 0;
}

}  // namespace

std::array<uint8_t, kWindowDescriptionLength> EncodeWindow(const WindowDescription& w) {
  std::array<uint8_t, kWindowDescriptionLength> b{};
  b[0] = w.Identify;
  b[1] = w.Reserved;
  PutBe16(&b[2], w.XRes);
  PutBe16(&b[4], w.YRes);
  PutBe32(&b[6], w.XStart);
  PutBe32(&b[10], w.YStart);
  PutBe32(&b[14], w.Width);
  PutBe32(&b[18], w.Length);
  b[22] = w.Brightness;
  b[23] = w.Threshold;
  b[24] = w.Contrast;
  b[25] = Bits(w.ImageComp, 7, 0) | Bits(w.UseImageProcessingASIC, 1, 7);
  b[26] = w.BitsPerChannel;
  PutBe16(&b[27], w.HalftoneNum);
  // The default PaddingType of 3 with RIF set gives 0x03 | 0x80 = 0x83.
  b[29] = Bits(w.PaddingType, 3, 0) | Bits(w.Reserved_RIF, 4, 3) | Bits(w.RIF, 1, 7);
  PutBe16(&b[30], w.BitOrder);
  b[32] = w.CompressType;
  b[33] = w.CompressArg;
  PutBe16(&b[34], w.wPaperLength);
  std::copy(w.Reserved36.begin(), w.Reserved36.end(), &b[36]);
  b[40] = w.VendorSP;
  b[41] = w.VSPLength;
  // ScanSpeed 2, Color 4 and Source set, without ADF, give 0x02 | 0x20 | 0x40 = 0x62.
  b[42] = Bits(w.ScanSpeed, 3, 0) | Bits(w.Color, 3, 3) | Bits(w.Source, 1, 6) | Bits(w.ADF, 1, 7);
  b[43] = w.Highlight;
  b[44] = w.Shadow;
  // Only the low part of the line size; the rest goes into byte 59. A line of 70000 bytes puts 11
  // 70 here and 01 there, so set both through SetLineBytes.
  PutBe16(&b[45], w.PixelNum);
  PutBe16(&b[47], w.LineNum);
  b[49] = Bits(w.BoxCarCompression, 1, 0) | Bits(w.CheckHomeSensor, 1, 1) | Bits(w.ReverseScan, 1, 2) |
          Bits(w.SpeedCali, 1, 3) | Bits(w.QualityMode, 1, 4) | Bits(w.LSB, 1, 5) | Bits(w.ByteOrder, 1, 6) |
          Bits(w.UseTrans, 1, 7);
  b[50] = w.IRExposureFactor;
  PutBe16(&b[51], w.RExposure);
  PutBe16(&b[53], w.GExposure);
  PutBe16(&b[55], w.BExposure);
  // The unnamed bit groups are carried along so that a decoded record encodes to the same byte
  // again.
  b[57] = Bits(w.Byte57Low, 3, 0) | Bits(w.ADFMode, 2, 3) | Bits(w.CMYKData, 1, 5) | Bits(w.Byte57High, 2, 6);
  b[58] = w.AutofocusLinesPerSteps;
  b[59] = w.HiByteLineWidth;
  b[60] = w.HiByteCount;
  b[61] = w.Reserved3;
  return b;
}

// Checks no values: unusual ones, such as a VSPLength other than 20, come through as they are.
// Every bit of the 62 bytes lands in some field, reserved ones included, so encoding the result
// gives back the same bytes.
WindowDescription DecodeWindow(std::span<const uint8_t, kWindowDescriptionLength> b) {
  WindowDescription w;
  w.Identify = b[0];
  w.Reserved = b[1];
  w.XRes = Be16(&b[2]);
  w.YRes = Be16(&b[4]);
  w.XStart = Be32(&b[6]);
  w.YStart = Be32(&b[10]);
  w.Width = Be32(&b[14]);
  w.Length = Be32(&b[18]);
  w.Brightness = b[22];
  w.Threshold = b[23];
  w.Contrast = b[24];
  w.ImageComp = Field(b[25], 7, 0);
  w.UseImageProcessingASIC = Bit(b[25], 7);
  w.BitsPerChannel = b[26];
  w.HalftoneNum = Be16(&b[27]);
  w.PaddingType = Field(b[29], 3, 0);
  w.Reserved_RIF = Field(b[29], 4, 3);
  w.RIF = Bit(b[29], 7);
  w.BitOrder = Be16(&b[30]);
  w.CompressType = b[32];
  w.CompressArg = b[33];
  w.wPaperLength = Be16(&b[34]);
  std::copy_n(&b[36], 4, w.Reserved36.begin());
  w.VendorSP = b[40];
  w.VSPLength = b[41];
  w.ScanSpeed = Field(b[42], 3, 0);
  w.Color = Field(b[42], 3, 3);
  w.Source = Bit(b[42], 6);
  w.ADF = Bit(b[42], 7);
  w.Highlight = b[43];
  w.Shadow = b[44];
  w.PixelNum = Be16(&b[45]);
  w.LineNum = Be16(&b[47]);
  w.BoxCarCompression = Bit(b[49], 0);
  w.CheckHomeSensor = Bit(b[49], 1);
  w.ReverseScan = Bit(b[49], 2);
  w.SpeedCali = Bit(b[49], 3);
  w.QualityMode = Bit(b[49], 4);
  w.LSB = Bit(b[49], 5);
  w.ByteOrder = Bit(b[49], 6);
  w.UseTrans = Bit(b[49], 7);
  w.IRExposureFactor = b[50];
  w.RExposure = Be16(&b[51]);
  w.GExposure = Be16(&b[53]);
  w.BExposure = Be16(&b[55]);
  w.Byte57Low = Field(b[57], 3, 0);
  w.ADFMode = Field(b[57], 2, 3);
  w.CMYKData = Bit(b[57], 5);
  w.Byte57High = Field(b[57], 2, 6);
  w.AutofocusLinesPerSteps = b[58];
  w.HiByteLineWidth = b[59];
  w.HiByteCount = b[60];
  w.Reserved3 = b[61];
  return w;
}

std::array<uint8_t, kSetWindowDataLength> EncodeSetWindowData(const WindowDescription& window) {
  std::array<uint8_t, kSetWindowDataLength> data{};
  // Only the descriptor length is set; header bytes 0 to 5 stay zero from the initialiser.
  PutBe16(&data[6], kWindowDescriptionLength);
  auto record = EncodeWindow(window);
  std::copy(record.begin(), record.end(), data.begin() + kWindowHeaderLength);
  return data;
}

std::optional<WindowDescription> DecodeSetWindowData(std::span<const uint8_t> data) {
  // The size test must come first: it stops a shorter span before the header is read, and it makes
  // the fixed-size subspan below valid. Header bytes 0 to 5 are not compared.
  if (data.size() != kSetWindowDataLength || Be16(&data[6]) != kWindowDescriptionLength) return std::nullopt;
  return DecodeWindow(data.subspan<kWindowHeaderLength, kWindowDescriptionLength>());
}

std::vector<WindowField> ListFields(const WindowDescription& w) {
  // Bit fields go through Field with shift 0, because the struct holds them unshifted and only the
  // excess bits must go: a Color of 9 is listed as 1, as EncodeWindow would send it. Flags are
  // listed as 0 or 1. The names are string literals, so the views stay valid after the return. A
  // new field has to be added here by hand, at its place in the record.
  return {
      {"Identify", w.Identify, 1},
      {"Reserved", w.Reserved, 1},
      {"XRes", w.XRes, 2},
      {"YRes", w.YRes, 2},
      {"XStart", w.XStart, 4},
      {"YStart", w.YStart, 4},
      {"Width", w.Width, 4},
      {"Length", w.Length, 4},
      {"Brightness", w.Brightness, 1},
      {"Threshold", w.Threshold, 1},
      {"Contrast", w.Contrast, 1},
      {"ImageComp", Field(w.ImageComp, 7, 0), 0},
      {"UseImageProcessingASIC", w.UseImageProcessingASIC, 0},
      {"BitsPerChannel", w.BitsPerChannel, 1},
      {"HalftoneNum", w.HalftoneNum, 2},
      {"PaddingType", Field(w.PaddingType, 3, 0), 0},
      {"Reserved_RIF", Field(w.Reserved_RIF, 4, 0), 0},
      {"RIF", w.RIF, 0},
      {"BitOrder", w.BitOrder, 2},
      {"CompressType", w.CompressType, 1},
      {"CompressArg", w.CompressArg, 1},
      {"wPaperLength", w.wPaperLength, 2},
      {"VendorSP", w.VendorSP, 1},
      {"VSPLength", w.VSPLength, 1},
      {"ScanSpeed", Field(w.ScanSpeed, 3, 0), 0},
      {"Color", Field(w.Color, 3, 0), 0},
      {"Source", w.Source, 0},
      {"ADF", w.ADF, 0},
      {"Highlight", w.Highlight, 1},
      {"Shadow", w.Shadow, 1},
      {"PixelNum", w.PixelNum, 2},
      {"LineNum", w.LineNum, 2},
      {"BoxCarCompression", w.BoxCarCompression, 0},
      {"CheckHomeSensor", w.CheckHomeSensor, 0},
      {"ReverseScan", w.ReverseScan, 0},
      {"SpeedCali", w.SpeedCali, 0},
      {"QualityMode", w.QualityMode, 0},
      {"LSB", w.LSB, 0},
      {"ByteOrder", w.ByteOrder, 0},
      {"UseTrans", w.UseTrans, 0},
      {"IRExposureFactor", w.IRExposureFactor, 1},
      {"RExposure", w.RExposure, 2},
      {"GExposure", w.GExposure, 2},
      {"BExposure", w.BExposure, 2},
      {"ADFMode", Field(w.ADFMode, 2, 0), 0},
      {"CMYKData", w.CMYKData, 0},
      {"AutofocusLinesPerSteps", w.AutofocusLinesPerSteps, 1},
      {"HiByteLineWidth", w.HiByteLineWidth, 1},
      {"HiByteCount", w.HiByteCount, 1},
      {"Reserved3", w.Reserved3, 1},
  };
}

}  // namespace trx9::protocol
