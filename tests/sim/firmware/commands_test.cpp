// SPDX-License-Identifier: MIT
// The firmware's commands and models through the USB device model.
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "platform/clock.h"

namespace trx9::sim::test {
namespace {

// Each test sends command blocks from a Host to a Firmware built for one model, then compares the
// reply bytes, the status byte and, after a refusal, the sense data. Commands change state inside
// the firmware, such as sheets, lamp, LED number, queued button presses and revision, so the order
// of steps in a test matters. The fixture gives every test a new firmware of model 0x0001, while
// tests about other models build their own. INQUIRY replies are decoded with small helpers that
// pick text and two-byte numbers out by offset.
std::string Text(const InquiryData& q, size_t from, size_t length) {
  return std::string(q.begin() + static_cast<std::ptrdiff_t>(from),
                     q.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// The high byte comes first: bytes 0x02 0x58 give 0x0258, which is 600. The byte is promoted to
// int before the shift, so its upper bits are kept.
uint16_t Be16(const InquiryData& q, size_t at) {
  return static_cast<uint16_t>(q[at] << 8 | q[at + 1]);
}

TEST(ModelsTest, InquiryAndUsbIdentityAgreeWithWhatTheDriverExpects) {
  struct Expected {
    uint16_t productId;
    bool duplex, singlePass;
    uint16_t bulkPacket;
    uint32_t options;
    bool eightBitGamma;
  };
  // One row per model. The size check below makes a model added to Models() fail here until it
  // gets its own row.
  const Expected table[] = {
      {0x0001, false, false, 512, 0x00, true},  {0x0002, true, false, 512, 0x00, false},
      {0x0003, true, true, 512, 0x00, false},   {0x0004, false, false, 64, 0x01, true},
      {0x0005, false, false, 512, 0x20, false}, {0x0006, false, false, 512, 0x50, true},
      {0x0007, true, false, 512, 0x100, false}, {0x0008, true, false, 512, 0x400, true},
      {0x0009, true, false, 512, 0x08, true},
  };
  ASSERT_EQ(Models().size(), std::size(table));
  for (const auto& e : table) {
    SCOPED_TRACE(e.productId);
    const ScannerModel* m = FindModel(e.productId);
    ASSERT_NE(m, nullptr);
    Firmware fw(*m, "T");
    Host host(fw);
    auto o = host.Run(Cdb6(opcode::kInquiry, 96));
    ASSERT_TRUE(o.data);
    ASSERT_EQ(o.data->data.size(), kInquiryLength);
    InquiryData q;
    // std::copy does not check the room in q, so the length is asserted before this line.
    std::copy(o.data->data.begin(), o.data->data.end(), q.begin());

    EXPECT_EQ(q[0], 6);
    EXPECT_EQ(Text(q, 8, 8), "VELMORA ");
    EXPECT_EQ(Text(q, 32, 4), "1.00");
    std::string product = Text(q, 16, 16);
    EXPECT_EQ(product.size(), 16u);
    // The INQUIRY field is padded to 16 characters, so only the part before the first space is
    // looked up in the USB string. Without a space, find gives npos and the whole field is
    // compared.
    EXPECT_NE(m->product.find(product.substr(0, product.find(' '))), std::string::npos)
        << "USB product string and INQUIRY product name differ";
    // Both bits, 0x20 and 0x04, must be set; comparing with the mask rather than testing for
    // non-zero catches the loss of either one.
    EXPECT_EQ(q[39] & 0x24, 0x24);
    // Byte 38 counts in hundreds: a value of 6 there requires 600 in bytes 44 and 45.
    EXPECT_EQ(Be16(q, 44), q[38] * 100) << "explicit and coarse optical resolution differ";
    EXPECT_GE(Be16(q, 81), Be16(q, 44));
    EXPECT_EQ(bool(q[94] & 0x20), e.duplex);
    EXPECT_EQ(bool(q[94] & 0x10), e.singlePass);
    EXPECT_EQ(q[91] == 128 || q[91] == 129, e.eightBitGamma);
    EXPECT_TRUE(q[50] & 0x40) << "push buttons";
    EXPECT_TRUE(q[52] & 0x01) << "NVM";
    EXPECT_GT(q[92], 0) << "button count";

    auto d = fw.Describe();
    EXPECT_EQ(d.vendorId, 0x1209);
    EXPECT_EQ(d.productId, e.productId);
    EXPECT_EQ(m->driverOptions, e.options);
    ASSERT_EQ(d.endpoints.size(), 3u);
    for (const auto& ep : d.endpoints) {
      // Attributes 2 is USB's bulk type, so both directions must have the packet size in the
      // table. What remains has to be the interrupt endpoint, and 0x80 is the bit that marks an
      // address as IN.
      if (ep.attributes == 2) {
        EXPECT_EQ(ep.maxPacketSize, e.bulkPacket);
      } else {
        EXPECT_EQ(ep.address, m->interruptEndpoint | 0x80);
      }
    }
    // The 64-byte model must report speed 2 and the 512-byte ones speed 3, so speed and packet
    // size cannot drift apart.
    EXPECT_EQ(d.speed, e.bulkPacket == 64 ? 2 : 3);
  }
}

class CommandsTest : public ::testing::Test {
 protected:
  // Declared before host_, which is constructed from a reference to it; members are built in this
  // order and destroyed in reverse.
  Firmware fw_{*FindModel(0x0001), "T1"};
  Host host_{fw_};
};

TEST_F(CommandsTest, MediaCheckFollowsTheFeeder) {
  auto paper = [&] {
    auto o = host_.Run(Cdb6(opcode::kMediaCheck, 1));
    EXPECT_EQ(o.StatusByte(), kStatusGood);
    // A missing data phase becomes an empty vector, so the comparison fails with a message instead
    // of dereferencing an empty optional.
    return o.data ? o.data->data : std::vector<uint8_t>{};
  };
  EXPECT_EQ(paper(), std::vector<uint8_t>{0});
  // Two sheets still give the byte 1: the reply is a flag for paper present, while the number of
  // sheets is seen only through SheetCount().
  fw_.LoadPaper(2);
  EXPECT_EQ(paper(), std::vector<uint8_t>{1});
  EXPECT_EQ(fw_.SheetCount(), 2u);
  fw_.RemovePaper();
  EXPECT_EQ(paper(), std::vector<uint8_t>{0});
}

TEST_F(CommandsTest, LampWarmUpMakesTheUnitNotReady) {
  // An hour cannot run out during the test, so no controlled clock is needed here.
  fw_.SetLampWarmUp(std::chrono::hours(1));
  auto o = host_.Run(Cdb6(opcode::kTestUnitReady));
  EXPECT_EQ(o.StatusByte(), kStatusCheckCondition);
  EXPECT_EQ(host_.RequestSense(), SenseBytes(Sense{2, 0, 0}));
  // Data type 0xA0 reads the lamp as one byte: 0 while it warms up, 1 once it is ready.
  EXPECT_EQ(host_.Run(Read(0xA0, 1)).data->data, std::vector<uint8_t>{0});

  fw_.SetLampWarmUp(std::chrono::milliseconds(0));
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood);
  EXPECT_EQ(host_.Run(Read(0xA0, 1)).data->data, std::vector<uint8_t>{1});
}

TEST_F(CommandsTest, WarmUpEndsWhenItsTimeHasPassed) {
  platform::ManualClock clock;
  // The manual clock is installed before the warm-up begins, so the start and the later checks use
  // the same time source. It is declared first and therefore outlives the scope that refers to it.
  platform::ScopedClock scoped(clock);
  fw_.SetLampWarmUp(std::chrono::milliseconds(3000));
  // At 2999 of 3000 ms the unit is still not ready. The single millisecond added below reaches
  // exactly 3000, which already counts as finished.
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusCheckCondition);
  EXPECT_EQ(host_.RequestSense(), SenseBytes(Sense{2, 0, 0}));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood);
  EXPECT_EQ(host_.Run(Read(0xA0, 1)).data->data, std::vector<uint8_t>{1});
}

TEST_F(CommandsTest, LampOffIsNotReadyLightButReadyUnitAndLampOnWarmsUpAgain) {
  fw_.SetLampWarmUp(std::chrono::hours(1));
  // Switching the lamp off during warm-up makes the unit ready although the lamp byte stays 0, so
  // the two answers must not be derived from each other.
  EXPECT_EQ(host_.Run(Send(0xA0, 1), {0}).StatusByte(), kStatusGood);
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood);
  EXPECT_EQ(host_.Run(Read(0xA0, 1)).data->data, std::vector<uint8_t>{0});

  // Switching it on again starts a new warm-up with the hour set above, so the unit goes back to
  // not ready.
  EXPECT_EQ(host_.Run(Send(0xA0, 1), {1}).StatusByte(), kStatusGood);
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusCheckCondition);
  EXPECT_EQ(host_.Run(Read(0xA0, 1)).data->data, std::vector<uint8_t>{0});
}

TEST_F(CommandsTest, FirmwareStatusIsThePerModelRecord) {
  EXPECT_EQ(host_.Run(Read(0x90, 8)).data->data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  Firmware fullSpeed(*FindModel(0x0004), "T4");
  EXPECT_EQ(Host(fullSpeed).Run(Read(0x90, 8)).data->data, std::vector<uint8_t>(8, 0));
}

// An image for the simplex model: its product name without the last letter, the version
// text 16 bytes after it, then the checksum the driver appends.
std::vector<uint8_t> FirmwareImage(const std::string& name, const std::string& version,
                                   int checksumDelta = 0) {
  // "\x7f" and "BOOT" are separate literals because B is a hex digit and would otherwise be read
  // as part of the escape. The dots fill the name up to 16 characters, which puts the version at a
  // fixed distance from the start of the name; a name longer than 16 would make the unsigned
  // subtraction wrap.
  std::string body =
      "\x7f"
      "BOOT" +
      name + std::string(16 - name.size(), '.') + version + "tail";
  std::vector<uint8_t> image(body.begin(), body.end());
  uint32_t sum = 0;
  // The sum covers every byte of the body, including the leading 0x7f and the tail, and is taken
  // before the checksum itself is appended.
  for (uint8_t b : image) sum += b;
  // A delta of 1 gives a well-formed image whose stored sum is one too high.
  sum += static_cast<uint32_t>(checksumDelta);
  // Lowest byte first: a sum of 0x0A34 is stored as 34 0A 00 00.
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return image;
}

TEST_F(CommandsTest, FirmwareDownloadChecksTheSumAndTakesTheVersion) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::optional<Sense> refused;
    const char* revision;
  };
  // All rows go to the same firmware. The good image comes last because it changes the revision,
  // and the refused rows before it must each leave 1.00 in place.
  const Case cases[] = {
      {"checksum mismatch", FirmwareImage("TQ-1000", "1.23", 1), sense::kInvalidParameterValue, "1.00"},
      {"image for another product", FirmwareImage("TQ-2000", "1.23"), sense::kInvalidParameter, "1.00"},
      {"no version text", FirmwareImage("TQ-1000", "1x23"), sense::kInvalidParameter, "1.00"},
      {"too short for a checksum", {1, 2, 3}, sense::kParameterLength, "1.00"},
      {"good image, name matched without regard to case", FirmwareImage("tq-1000", "1.23"), std::nullopt,
       "1.23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = host_.Run(Send(0x90, static_cast<uint32_t>(c.data.size())), c.data);
    EXPECT_EQ(o.StatusByte(), c.refused ? kStatusCheckCondition : kStatusGood);
    if (c.refused) {
      EXPECT_EQ(host_.RequestSense(), SenseBytes(*c.refused));
    }
    // The revision is read back through INQUIRY after every row, which shows that a refused image
    // had no partial effect.
    auto inquiry = host_.Run(Cdb6(opcode::kInquiry, 96)).data->data;
    EXPECT_EQ(std::string(inquiry.begin() + 32, inquiry.begin() + 36), c.revision);
  }
}

TEST_F(CommandsTest, FirmwareThatTakesNoDownloadRefusesIt) {
  Firmware fullSpeed(*FindModel(0x0004), "T4");
  Host host(fullSpeed);
  // The image is well formed, so the refusal comes from the model and not from the checksum or the
  // length.
  auto image = FirmwareImage("TQ-600", "2.00");
  EXPECT_EQ(host.Run(Send(0x90, static_cast<uint32_t>(image.size())), image).StatusByte(),
            kStatusCheckCondition);
  EXPECT_EQ(host.RequestSense(), SenseBytes(sense::kInvalidCommand));
  EXPECT_EQ(Text(fullSpeed.Inquiry(), 32, 4), "1.00");
}

TEST_F(CommandsTest, ButtonStatusReportsTheLastPressOnceAndTheLed) {
  host_.Run(Send(0xA4, 1), {7});
  fw_.PressButton(3);
  // Byte 0 holds the button and byte 6 the LED number; the other bytes must stay zero.
  std::vector<uint8_t> expected(16, 0);
  expected[0] = 3;
  expected[6] = 7;
  EXPECT_EQ(host_.Run(Read(0xA1, 16)).data->data, expected);
  // The first read used up the press, so byte 0 goes back to 0, while the LED number is lasting
  // state and is reported again.
  expected[0] = 0;
  EXPECT_EQ(host_.Run(Read(0xA1, 16)).data->data, expected);
}

TEST_F(CommandsTest, InterruptEventsWaitForAPressOrAreQueuedForTheNextRead) {
  const uint8_t ep = fw_.Model().interruptEndpoint;
  host_.Run(Send(0xA4, 1), {2});
  // With no press queued the read stays open, and the press below completes it. The event has the
  // button in byte 0 and the LED number in byte 6, as in the polled status.
  auto waiting = host_.Submit(ep, 8);
  EXPECT_EQ(waiting.completions(), 0);
  fw_.PressButton(4);
  ASSERT_EQ(waiting.completions(), 1);
  EXPECT_EQ((*waiting.result)->data, (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 2, 0}));

  fw_.PressButton(1);  // nobody is reading: the event waits
  auto next = host_.Submit(ep, 8);
  ASSERT_EQ(next.completions(), 1);
  EXPECT_EQ((*next.result)->data[0], 1);

  auto cancelled = host_.Submit(ep, 8);
  // Cancelling has to take the read off the waiting list; otherwise press 5 would be delivered to
  // it and the last read would find nothing.
  EXPECT_TRUE(fw_.CancelIn(cancelled.id));
  fw_.PressButton(5);
  EXPECT_EQ(cancelled.completions(), 0);
  EXPECT_EQ((*host_.Submit(ep, 8).result)->data[0], 5)
      << "the press went to the queue, not the cancelled read";
}

}  // namespace
}  // namespace trx9::sim::test
