// SPDX-License-Identifier: MIT
// The bulk framing as the device sees it: command block, data phase, status byte, sense.
#include <gtest/gtest.h>

#include "host.h"

namespace trx9::sim::test {
namespace {

// These tests drive the bulk exchange one transfer at a time: a ten-byte command block, an
// optional data phase in either direction, then one status byte. Host::Out and In expose the
// single steps, while Run performs a whole exchange. Firmware keeps its place in this sequence
// between calls, so after each irregular exchange a plain command is used to show that both sides
// are still in step. Sense data and the command log are checked as records of what happened.
class FramingTest : public ::testing::Test {
 protected:
  Firmware fw_{*FindModel(0x0001), "T1"};
  Host host_{fw_};
};

TEST_F(FramingTest, InDataPhaseAndStatusAreSeparateTransfersReadInPieces) {
  ASSERT_EQ(host_.Out(Cdb6(opcode::kInquiry, 96)), kUrbOk);
  // A read never crosses into the status transfer: 40, then the remaining 56 of 96, then 1.
  auto first = host_.In(40);
  // Asking for 512 is deliberate: the transfer must end short at the 56 bytes left, without adding
  // the status byte.
  auto rest = host_.In(512);
  auto status = host_.In(512);
  ASSERT_TRUE(first && rest && status);
  EXPECT_EQ(first->data.size(), 40u);
  EXPECT_EQ(rest->data.size(), 56u);
  EXPECT_EQ(status->data, std::vector<uint8_t>{kStatusGood});
  EXPECT_EQ(first->data[0], 6);  // scanner
}

TEST_F(FramingTest, ReadStaysPendingUntilTheDeviceHasSomethingAndCanBeCancelled) {
  // Both reads are issued before any command, so the device has nothing to answer them with yet.
  auto early = host_.Submit(fw_.Model().bulkInEndpoint, 1);
  auto cancelled = host_.Submit(fw_.Model().bulkInEndpoint, 1);
  EXPECT_EQ(early.completions(), 0);
  EXPECT_TRUE(fw_.CancelIn(cancelled.id));
  // The first cancel removed the read, so the same id is no longer known.
  EXPECT_FALSE(fw_.CancelIn(cancelled.id));

  ASSERT_EQ(host_.Out(Cdb6(opcode::kTestUnitReady)), kUrbOk);
  // The status byte goes to the read still waiting. The cancelled one must neither receive it nor
  // complete later.
  ASSERT_EQ(early.completions(), 1);
  EXPECT_EQ((*early.result)->data, std::vector<uint8_t>{kStatusGood});
  EXPECT_EQ(cancelled.completions(), 0);
  EXPECT_FALSE(host_.In(1)) << "nothing more was queued";
}

TEST_F(FramingTest, OnlyWholeTenByteCommandBlocksAreTaken) {
  const uint8_t sixBytes[] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(host_.Out(sixBytes), kUrbStall);
  // The stalled block was not taken as a command, so no status byte may be queued; a stray one
  // would be read as the answer to the next command.
  EXPECT_FALSE(host_.In(1));
  auto log = fw_.CommandLog();
  ASSERT_EQ(log.size(), 1u);
  // Refused blocks are logged too, with their actual length in the note.
  EXPECT_NE(log[0].note.find("6 bytes"), std::string::npos);
  // The framing is still in step afterwards.
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood);
}

TEST_F(FramingTest, UnknownCommandsAreRefusedWithInvalidCommandSense) {
  struct Case {
    const char* what;
    CommandBlock cdb;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {"unknown opcode", Cdb6(0xEE), {}},
      {"READ of an unknown data type", Read(0x55, 24), {}},
      {"SEND of an unknown data type", Send(0x55, 3), {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = host_.Run(c.cdb, c.out);
    EXPECT_EQ(o.StatusByte(), kStatusCheckCondition);
    // A refused READ still fills the data phase the host waits for.
    if (DataPhaseOf(c.cdb).direction == Direction::kIn) {
      ASSERT_TRUE(o.data);
      // The filler has exactly the announced length, 24 bytes. With fewer, a host that counts on
      // 24 would lose its place before the status byte.
      EXPECT_EQ(o.data->data, std::vector<uint8_t>(24, 0));
    }
    EXPECT_EQ(host_.RequestSense(), SenseBytes(sense::kInvalidCommand));
  }
}

TEST_F(FramingTest, RequestSenseReportsTheLastCheckConditionOnce) {
  host_.Run(Cdb6(0xEE));
  auto sense = host_.RequestSense();
  ASSERT_EQ(sense.size(), kSenseLength);
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], 5);
  // This byte counts what follows it: bytes 0 to 7 are eight, so kSenseLength - 8 remain.
  EXPECT_EQ(sense[7], kSenseLength - 8);
  EXPECT_EQ(sense[12], 0x20);
  EXPECT_EQ(sense[13], 0x00);
  // A default Sense stands for nothing to report, and reading must leave that state behind.
  EXPECT_EQ(host_.RequestSense(), SenseBytes(Sense{})) << "sense is cleared once read";
  EXPECT_EQ(host_.Run(Cdb6(opcode::kRequestSense, kSenseLength)).StatusByte(), kStatusGood);
}

TEST_F(FramingTest, SenseCarriesTheInformationFieldBigEndian) {
  // No data type is given, so the fault also matches the READ of 0x90 below. The information value
  // has four different bytes, which makes a swapped order visible: 0x01020304 must appear as 1, 2,
  // 3, 4 in bytes 3 to 6.
  fw_.InjectFault({.kind = FaultKind::kSense, .opcode = opcode::kRead, .sense = {3, 0x80, 0x04, 0x01020304}});
  host_.Run(Read(0x90, 8));
  auto sense = host_.RequestSense();
  ASSERT_EQ(sense.size(), kSenseLength);
  EXPECT_EQ(std::vector<uint8_t>(sense.begin() + 3, sense.begin() + 7), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(FramingTest, OutDataPhaseMayArriveInPiecesButNotLongerThanAnnounced) {
  ASSERT_EQ(host_.Out(Send(0xA4, 1)), kUrbOk);
  // The SEND announced one byte, and until it arrives the device owes no answer.
  EXPECT_FALSE(host_.In(1)) << "no status before the data phase";
  const uint8_t led[] = {7};
  ASSERT_EQ(host_.Out(led), kUrbOk);
  EXPECT_EQ(host_.In(1)->data, std::vector<uint8_t>{kStatusGood});
  EXPECT_EQ(fw_.LedNumber(), 7);

  ASSERT_EQ(host_.Out(Send(0xA4, 1)), kUrbOk);
  // Two bytes where one was announced: the transfer is stalled and nothing of it is applied, so
  // the LED number stays 7 instead of becoming 8. The next transfer is taken as a command block
  // again.
  const uint8_t tooLong[] = {8, 9};
  EXPECT_EQ(host_.Out(tooLong), kUrbStall);
  EXPECT_EQ(fw_.LedNumber(), 7);
  EXPECT_EQ(host_.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood);
}

TEST_F(FramingTest, CommandLogShowsWhatWentOverTheWire) {
  host_.Run(Send(0xA4, 1), {5});
  ASSERT_EQ(host_.Out(Cdb6(opcode::kInquiry, 96)), kUrbOk);  // the host never reads the answer
  host_.Run(Cdb6(0xEE));

  auto log = fw_.CommandLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].cdb, Send(0xA4, 1));
  EXPECT_EQ(log[0].dataOut, std::vector<uint8_t>{5});
  EXPECT_EQ(log[0].status, kStatusGood);
  EXPECT_EQ(log[1].dataInLength, 96u);
  // The leftover is counted on the command that arrived while the answer was still queued, not on
  // the INQUIRY that produced it: 96 + 1 = 97.
  EXPECT_EQ(log[2].unreadInBytes, 97u) << "96 data bytes and the status byte were never read";
  EXPECT_EQ(log[2].status, kStatusCheckCondition);
  // The log has the sense of the failed command although the host never asked for it.
  EXPECT_EQ(log[2].sense, sense::kInvalidCommand);
  fw_.ClearCommandLog();
  EXPECT_TRUE(fw_.CommandLog().empty());
}

}  // namespace
}  // namespace trx9::sim::test
