// SPDX-License-Identifier: MIT
// The window record against its published layout: every field at its byte, bit position and
// width, big-endian, and the SET WINDOW framing around it.
#include "protocol/window_description.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace trx9::protocol {
namespace {

// Holds the window record's encoder and decoder to a table that gives each field's place and a way
// to set it. One test sets each field alone in a zeroed record, works out the expected bytes from
// the table and marks the bits it covers, so that gaps and overlaps fail as well. The table also
// supplies the order expected of ListFields, so a new field needs a row at its place in the
// record. The remaining tests cover the defaults, the split line size and the SET WINDOW framing.
struct FieldCase {
  const char* name;
  // Zero-based offset of the field's first byte in the encoded record.
  size_t byte;
  int width;  // bytes for a whole-byte field; for a bit field 0 and see bits/shift
  int bits;
  // Position of the field's lowest bit, counted from the least significant bit of the byte.
  int shift;
  // Takes 32 bits for every field, so that one loop can drive members of different types.
  std::function<void(WindowDescription&, uint32_t)> set;
};

// The member's identifier also becomes the row's name, which the ListFields test compares with the
// names in the list.
#define WHOLE(field, at, n)                                                                    \
  FieldCase {                                                                                  \
#field, at, n, 0, 0,                                                                       \
        [](WindowDescription & w, uint32_t v) { w.field = static_cast<decltype(w.field)>(v); } \
  }
// decltype gives the member's declared type, not its number of bits, so this cast does not trim a
// value to count bits. The caller has to pass one that fits.
#define BITS(field, at, count, from)                                                           \
  FieldCase {                                                                                  \
#field, at, 0, count, from,                                                                \
        [](WindowDescription & w, uint32_t v) { w.field = static_cast<decltype(w.field)>(v); } \
  }

// The rows run in record order, and the bit fields that share a byte run from the low bits to the
// high ones.
const FieldCase kFields[] = {
    WHOLE(Identify, 0, 1),
    WHOLE(Reserved, 1, 1),
    WHOLE(XRes, 2, 2),
    WHOLE(YRes, 4, 2),
    WHOLE(XStart, 6, 4),
    WHOLE(YStart, 10, 4),
    WHOLE(Width, 14, 4),
    WHOLE(Length, 18, 4),
    WHOLE(Brightness, 22, 1),
    WHOLE(Threshold, 23, 1),
    WHOLE(Contrast, 24, 1),
    BITS(ImageComp, 25, 7, 0),
    BITS(UseImageProcessingASIC, 25, 1, 7),
    WHOLE(BitsPerChannel, 26, 1),
    WHOLE(HalftoneNum, 27, 2),
    BITS(PaddingType, 29, 3, 0),
    BITS(Reserved_RIF, 29, 4, 3),
    BITS(RIF, 29, 1, 7),
    WHOLE(BitOrder, 30, 2),
    WHOLE(CompressType, 32, 1),
    WHOLE(CompressArg, 33, 1),
    WHOLE(wPaperLength, 34, 2),
    FieldCase{"Reserved36", 36, 4, 0, 0,
              [](WindowDescription& w, uint32_t v) {
                // An array member cannot be assigned through WHOLE. The most significant byte goes
                // first, so 0x12345678 is stored as 12 34 56 78.
                for (int i = 0; i < 4; ++i) w.Reserved36[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
              }},
    WHOLE(VendorSP, 40, 1),
    WHOLE(VSPLength, 41, 1),
    BITS(ScanSpeed, 42, 3, 0),
    BITS(Color, 42, 3, 3),
    BITS(Source, 42, 1, 6),
    BITS(ADF, 42, 1, 7),
    WHOLE(Highlight, 43, 1),
    WHOLE(Shadow, 44, 1),
    WHOLE(PixelNum, 45, 2),
    WHOLE(LineNum, 47, 2),
    BITS(BoxCarCompression, 49, 1, 0),
    BITS(CheckHomeSensor, 49, 1, 1),
    BITS(ReverseScan, 49, 1, 2),
    BITS(SpeedCali, 49, 1, 3),
    BITS(QualityMode, 49, 1, 4),
    BITS(LSB, 49, 1, 5),
    BITS(ByteOrder, 49, 1, 6),
    BITS(UseTrans, 49, 1, 7),
    WHOLE(IRExposureFactor, 50, 1),
    WHOLE(RExposure, 51, 2),
    WHOLE(GExposure, 53, 2),
    WHOLE(BExposure, 55, 2),
    BITS(Byte57Low, 57, 3, 0),
    BITS(ADFMode, 57, 2, 3),
    BITS(CMYKData, 57, 1, 5),
    BITS(Byte57High, 57, 2, 6),
    WHOLE(AutofocusLinesPerSteps, 58, 1),
    WHOLE(HiByteLineWidth, 59, 1),
    WHOLE(HiByteCount, 60, 1),
    WHOLE(Reserved3, 61, 1),
};

// A record with every byte zero, so that one field's bits stand alone.
WindowDescription Zeroed() {
  // A default-constructed record would not do, since several of its fields start at values other
  // than zero.
  std::array<uint8_t, kWindowDescriptionLength> zero{};
  return DecodeWindow(zero);
}

TEST(WindowDescriptionTest, EveryFieldSitsAtItsByteAndBits) {
  size_t covered = 0;
  // One flag for each bit of the record, 62 * 8 = 496 in all.
  std::array<bool, kWindowDescriptionLength * 8> bitSeen{};
  for (const auto& f : kFields) {
    SCOPED_TRACE(f.name);
    // All ones in the field's width: a field that is too narrow, misplaced or little-endian
    // shows as a difference.
    const uint32_t ones =
        f.width ? (f.width == 4 ? 0xFFFFFFFFu : (1u << (8 * f.width)) - 1) : (1u << f.bits) - 1;
    // A value whose bytes differ, to catch swapped byte order.
    const uint32_t distinct = f.width ? 0x12345678u & ones : ones;
    // A two-byte field is tried with 0xFFFF and 0x5678. For a bit field both values are the same.
    for (uint32_t value : {ones, distinct}) {
      WindowDescription w = Zeroed();
      f.set(w, value);
      auto bytes = EncodeWindow(w);
      std::array<uint8_t, kWindowDescriptionLength> expected{};
      if (f.width) {
        // Big-endian: for 0x5678 in two bytes, i = 0 shifts by 8 and gives 0x56, then i = 1 gives
        // 0x78.
        for (int i = 0; i < f.width; ++i)
          expected[f.byte + i] = static_cast<uint8_t>(value >> (8 * (f.width - 1 - i)));
      } else {
        // Color, three bits from bit 3, gives 7 << 3 = 0x38.
        expected[f.byte] = static_cast<uint8_t>(value << f.shift);
      }
      EXPECT_EQ(bytes, expected);
      EXPECT_EQ(EncodeWindow(DecodeWindow(bytes)), bytes) << "decode gives the field back";
    }
    const int bits = f.width ? 8 * f.width : f.bits;
    for (int i = 0; i < bits; ++i) {
      // Bits are numbered through the whole record, so Color in byte 42 takes 339 to 341.
      const size_t bit = f.width ? f.byte * 8 + i : f.byte * 8 + f.shift + i;
      EXPECT_FALSE(bitSeen[bit]) << "bit overlaps another field";
      bitSeen[bit] = true;
      // An overlapping bit is counted again, so the total below proves full coverage only together
      // with the overlap check.
      ++covered;
    }
  }
  EXPECT_EQ(covered, kWindowDescriptionLength * 8) << "the table covers the whole record";
}

TEST(WindowDescriptionTest, DefaultsAreTheFixedValues) {
  auto b = EncodeWindow(WindowDescription{});
  EXPECT_EQ(b[22], 0x80);  // Brightness
  EXPECT_EQ(b[23], 0x80);  // Threshold
  EXPECT_EQ(b[24], 0x80);  // Contrast
  EXPECT_EQ(b[29], 3);     // PaddingType 3
  EXPECT_EQ(b[40], 0xFF);  // VendorSP
  EXPECT_EQ(b[41], 20);    // VSPLength
  EXPECT_EQ(b[42], 0x40);  // Source
  EXPECT_EQ(b[43], 0xFF);  // Highlight
  // Each exposure is a two-byte big-endian field, so 100 is stored as 0 and 100.
  for (size_t at : {51u, 53u, 55u}) {
    EXPECT_EQ(b[at], 0);
    EXPECT_EQ(b[at + 1], 100);  // exposures
  }
}

TEST(WindowDescriptionTest, LongLinesSplitTheirSizeOverTwoFields) {
  struct Case {
    uint32_t lineBytes;
    uint16_t pixelNum;
    uint8_t hiByte;
  };
  // The low 16 bits go to PixelNum and the next eight to HiByteLineWidth: 70000 = 65536 + 4464
  // gives 1 and 4464. The cases include both sides of the 16-bit limit and the largest 24-bit
  // value.
  for (const Case& c : {Case{2550, 2550, 0}, Case{30600, 30600, 0}, Case{65535, 65535, 0}, Case{65536, 0, 1},
                        Case{70000, 4464, 1}, Case{0xFFFFFF, 0xFFFF, 0xFF}}) {
    WindowDescription w;
    w.SetLineBytes(c.lineBytes);
    EXPECT_EQ(w.PixelNum, c.pixelNum) << c.lineBytes;
    EXPECT_EQ(w.HiByteLineWidth, c.hiByte) << c.lineBytes;
    auto b = EncodeWindow(w);
    // The two parts are not adjacent in the record: the top byte is at 59, the lower two at 45 and
    // 46.
    EXPECT_EQ(uint32_t{b[59]} << 16 | uint32_t{b[45]} << 8 | b[46], c.lineBytes);
    EXPECT_EQ(DecodeWindow(b).LineBytes(), c.lineBytes);
  }
}

TEST(WindowDescriptionTest, SetWindowDataIsHeaderAndRecord) {
  WindowDescription w;
  w.XRes = 300;
  w.LineNum = 6600;
  auto data = EncodeSetWindowData(w);
  // The last two header bytes hold the record length, 0x003E = 62.
  const std::array<uint8_t, 8> header{0, 0, 0, 0, 0, 0, 0x00, 0x3E};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), data.begin()));
  auto record = EncodeWindow(w);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin() + 8));
  EXPECT_EQ(DecodeSetWindowData(data), w);

  auto badLength = data;
  // All 70 bytes are present, but the header now announces 61, and the decoder has to refuse the
  // mismatch.
  badLength[7] = 0x3D;
  EXPECT_FALSE(DecodeSetWindowData(badLength));
  // One byte short of the 8 + 62 that are needed.
  EXPECT_FALSE(DecodeSetWindowData(std::span<const uint8_t>(data).first(69)));
}

TEST(WindowDescriptionTest, FieldListNamesTheNamedFieldsInRecordOrder) {
  WindowDescription w;
  w.XRes = 300;
  w.ADFMode = adf_mode::kDuplex;
  auto fields = ListFields(w);
  std::vector<std::string> names;
  for (const auto& f : fields) names.emplace_back(f.name);
  std::vector<std::string> expected;
  for (const auto& f : kFields) {
    std::string n = f.name;
    // These three rows exist so that the table covers every bit, and ListFields leaves them out.
    // The other reserved fields are expected in the list.
    if (n != "Reserved36" && n != "Byte57Low" && n != "Byte57High") expected.push_back(n);
  }
  EXPECT_EQ(names, expected);
  auto find = [&](std::string_view n) {
    return *std::find_if(fields.begin(), fields.end(), [&](const WindowField& f) { return f.name == n; });
  };
  EXPECT_EQ(find("XRes").value, 300u);
  EXPECT_EQ(find("XRes").bytes, 2);
  // The value is reported without its shift: kDuplex is 2, although it sits in byte 57 as 0x10.
  EXPECT_EQ(find("ADFMode").value, 2u);
  // A size of 0 marks a bit field, as width does in FieldCase.
  EXPECT_EQ(find("ADFMode").bytes, 0);
}

}  // namespace
}  // namespace trx9::protocol
