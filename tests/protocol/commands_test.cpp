// SPDX-License-Identifier: MIT
// Command blocks byte for byte, the device-side parsers, and sense data with both meanings
// of the end-of-page information field.
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include "protocol/sense.h"

namespace trx9::protocol {
namespace {

// Compares the command blocks built for the host with literal bytes, then passes built blocks to
// the device-side parsers and to DataPhaseOf, so that builders and readers are held to one layout.
// Sense data is encoded, checked at fixed offsets and decoded again. For the end of a page, the
// flag that chose the meaning of the information field when it was made must be given again when
// it is read.
TEST(CommandBlockTest, ShortCommandsCarryTheirFixedBytes) {
  struct Case {
    ShortCommandBlock block;
    ShortCommandBlock expected;
  };
  // Byte 4 is the transfer length in the commands that return data: 0x16 is 22 bytes of sense and
  // 0x60 is 96 bytes of inquiry data. SCAN has 1 there although no data phase follows.
  const Case cases[] = {
      {TestUnitReadyBlock(), {0x00, 0, 0, 0, 0, 0}},
      {RequestSenseBlock(), {0x03, 0, 0, 0, 0x16, 0}},
      {MediaCheckBlock(), {0x08, 0, 0, 0, 0x01, 0}},
      {InquiryBlock(), {0x12, 0, 0, 0, 0x60, 0}},
      {ReserveUnitBlock(), {0x16, 0, 0, 0, 0, 0}},
      {ReleaseUnitBlock(false), {0x17, 0, 0, 0, 0, 0}},
      {ReleaseUnitBlock(true), {0x17, 0, 0, 0, 0, 1}},
      {ScanBlock(kScanControl), {0x1B, 0, 0, 0, 1, 0x80}},
      {ScanBlock(kScanControl | kScanPreview), {0x1B, 0, 0, 0, 1, 0xC0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.block, c.expected);
  // Padding adds four zero bytes, so six-byte and ten-byte commands can share one type.
  EXPECT_EQ(Padded(InquiryBlock()), (CommandBlock{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0}));
}

TEST(CommandBlockTest, LongCommandsCarryLengthsBigEndian) {
  // 0x46 is 70 bytes, the 8-byte header plus the 62-byte window record.
  EXPECT_EQ(SetWindowBlock(), (CommandBlock{0x24, 0, 0, 0, 0, 0, 0, 0, 0x46, 0}));
  EXPECT_EQ(ObjectPositionBlock(), (CommandBlock{0x31, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The data type is in byte 2, the read type in byte 3, the qualifier in bytes 4 and 5 and the
  // length in bytes 6 to 8. Without a qualifier argument 0x0A0D is sent.
  EXPECT_EQ(ReadBlock(dtc::kImage, 0, 0x123456),
            (CommandBlock{0x28, 0, 0x00, 0, 0x0A, 0x0D, 0x12, 0x34, 0x56, 0}));
  EXPECT_EQ(ReadBlock(dtc::kFlashRead, 2, 32768),
            (CommandBlock{0x28, 0, 0x6B, 2, 0x0A, 0x0D, 0, 0x80, 0, 0}));
  EXPECT_EQ(ReadBlock(dtc::kPrnuRaw, 0, 100, 0x1201),
            (CommandBlock{0x28, 0, 0x71, 0, 0x12, 0x01, 0, 0, 100, 0}));
  // In a SEND the second argument goes into the qualifier, not byte 3. The length 512 is 0x000200,
  // hence 0, 2, 0.
  EXPECT_EQ(SendBlock(dtc::kGammaTable, 2, 512), (CommandBlock{0x2A, 0, 0x81, 0, 0, 2, 0, 2, 0, 0}));
  // Only 24 bits of a length travel.
  EXPECT_EQ(SendBlock(dtc::kFirmware, 0, 0x01ABCDEF),
            (CommandBlock{0x2A, 0, 0x90, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0}));
}

TEST(CommandBlockTest, DeviceReadsBackWhatTheHostBuilt) {
  auto read = ParseRead(ReadBlock(dtc::kAsic, 0x12, 1));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dataType, dtc::kAsic);
  EXPECT_EQ(read->readType, 0x12);
  EXPECT_EQ(read->qualifier, kReadQualifier);
  EXPECT_EQ(read->length, 1u);
  auto send = ParseSend(SendBlock(dtc::kNvmWrite, kNvmInitialise, 128));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->dataType, dtc::kNvmWrite);
  EXPECT_EQ(send->qualifier, 1);
  EXPECT_EQ(send->length, 128u);
  // Each parser checks the opcode, 0x28 for READ and 0x2A for SEND, and returns nothing for the
  // other's block.
  EXPECT_FALSE(ParseRead(SendBlock(dtc::kLamp, 0, 1)));
  EXPECT_FALSE(ParseSend(ReadBlock(dtc::kLamp, 0, 1)));
}

TEST(CommandBlockTest, DataPhaseFollowsTheBlock) {
  struct Case {
    CommandBlock block;
    DataPhase phase;
  };
  // Directions are seen from the host. The length 70000 does not fit in 16 bits, so the upper
  // length byte has to be counted, and an empty phase means that no data moves.
  const Case cases[] = {
      {Padded(InquiryBlock()), {Direction::kIn, 96}},
      {Padded(RequestSenseBlock()), {Direction::kIn, 22}},
      {Padded(MediaCheckBlock()), {Direction::kIn, 1}},
      {ReadBlock(dtc::kImage, 0, 70000), {Direction::kIn, 70000}},
      {SendBlock(dtc::kGammaTable, 0, 256), {Direction::kOut, 256}},
      {SetWindowBlock(), {Direction::kOut, 70}},
      {Padded(ScanBlock(kScanControl)), {}},
      {Padded(TestUnitReadyBlock()), {}},
      {ObjectPositionBlock(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DataPhaseOf(c.block), c.phase) << int(c.block[0]);
}

TEST(SenseTest, FixedFormatRoundTrip) {
  Sense s = MakeSense(sense_key::kIllegalRequest, asc::kInvalidField, 0x01020304);
  auto b = EncodeSense(s);
  EXPECT_EQ(b[0], 0x70);
  EXPECT_EQ(b[2], 5);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[6], 4);
  // 14 bytes follow this one, which makes 8 + 14 = 22, the length REQUEST SENSE asks for.
  EXPECT_EQ(b[7], 14);
  EXPECT_EQ(b[12], 0x26);
  EXPECT_EQ(b[13], 0x00);
  EXPECT_EQ(DecodeSense(b), s);

  b[0] = 0xF1;  // valid bit set, deferred
  b[2] = 0xE2;  // filemark bits above the key
  Sense d = DecodeSense(b);
  // The valid bit is masked off, 0xF1 to 0x71, and the key keeps the low four bits, 0xE2 to 2.
  EXPECT_EQ(d.responseCode, 0x71);
  EXPECT_EQ(d.key, 2);
}

TEST(SenseTest, EndOfPageInformationInBothMeanings) {
  // A READ of 1000 bytes of which 600 are image.
  Sense valid = EndOfPageSense(EndOfPageInformation(600, 1000, false));
  // With the flag set the field counts the missing bytes, 1000 - 600 = 400.
  Sense residue = EndOfPageSense(EndOfPageInformation(600, 1000, true));
  EXPECT_TRUE(valid.IsEndOfPage());
  EXPECT_EQ(valid.information, 600u);
  EXPECT_EQ(residue.information, 400u);
  EXPECT_EQ(EndOfPageValidBytes(valid.information, 1000, false), 600u);
  EXPECT_EQ(EndOfPageValidBytes(residue.information, 1000, true), 600u);
  auto b = EncodeSense(residue);
  EXPECT_EQ(b[12], 0x80);
  EXPECT_EQ(b[13], 0x04);
  EXPECT_EQ(b[5], 0x01);  // 400 = 0x190, big-endian in 3-6
  EXPECT_EQ(b[6], 0x90);
}

}  // namespace
}  // namespace trx9::protocol
