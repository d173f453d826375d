// SPDX-License-Identifier: MIT
// Faults on request, and the zero-length status quirk of the full-speed model.
#include <gtest/gtest.h>

#include "host.h"

namespace trx9::sim::test {
namespace {

// Faults are written as text, parsed, injected into a firmware and then observed from the host
// side as transfer results, status bytes and sense data. A fault can be aimed at an opcode, a data
// type and a phase; it is used up by its first hit unless it says "always". The tests cover what
// each kind does on the wire, when a fault matches and how long it lasts, and the text form
// itself. Parsing failures are reported with the offending text, and an empty Fault stands in so
// that the test can go on.
Fault Parsed(const std::string& text) {
  std::string error;
  auto f = ParseFault(text, &error);
  EXPECT_TRUE(f) << text << ": " << error;
  return f.value_or(Fault{});
}

TEST(FaultsTest, EachFaultShowsOnTheWireWhereItIsAimed) {
  struct Case {
    const char* text;
    int commandUrb;
    std::optional<int> dataUrb;  // nullopt: no data phase was read
    size_t dataBytes;
    // Without a value no status transfer was seen at all, which differs from one that completed
    // with an error code.
    std::optional<int> statusUrb;
    // Without a value the bytes are not checked; an empty vector demands a status transfer that
    // carried none.
    std::optional<std::vector<uint8_t>> statusBytes;
  };
  const std::vector<uint8_t> good{kStatusGood}, check{kStatusCheckCondition}, none{};
  // A stalled command block ends the exchange, so neither later phase is read. A stall or
  // disconnect in the data phase costs only the data: the status still follows and is good. A
  // disconnect without a target strikes the first transfer, here the command block.
  const Case cases[] = {
      {"sense cmd=0x12 key=3 asc=0x44 ascq=0", kUrbOk, kUrbOk, 96, kUrbOk, check},
      {"short cmd=0x12 bytes=10", kUrbOk, kUrbOk, 10, kUrbOk, good},
      {"nostatus cmd=0x12", kUrbOk, kUrbOk, 96, kUrbOk, none},
      {"stall cmd=0x12 phase=command", kUrbStall, std::nullopt, 0, std::nullopt, std::nullopt},
      {"stall cmd=0x12 phase=data", kUrbOk, kUrbStall, 0, kUrbOk, good},
      {"error cmd=0x12 phase=status", kUrbOk, kUrbOk, 96, kUrbError, none},
      {"disconnect cmd=0x12 phase=data", kUrbOk, kUrbDisconnect, 0, kUrbOk, good},
      {"disconnect", kUrbDisconnect, std::nullopt, 0, std::nullopt, std::nullopt},
      {"sense cmd=0x00 key=2", kUrbOk, kUrbOk, 96, kUrbOk, good},  // aimed at another command
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row gets a new firmware, because a fault that does not match, as in the last row, stays
    // armed and would leak into the next one.
    Firmware fw(*FindModel(0x0001), "T");
    Host host(fw);
    fw.InjectFault(Parsed(c.text));
    auto o = host.Run(Cdb6(opcode::kInquiry, 96));
    EXPECT_EQ(o.commandUrb, c.commandUrb);
    // Comparing optionals checks two things at once: whether the data phase took place and, if it
    // did, how it ended.
    EXPECT_EQ(o.data ? std::optional<int>(o.data->status) : std::nullopt, c.dataUrb);
    if (o.data) {
      EXPECT_EQ(o.data->data.size(), c.dataBytes);
    }
    EXPECT_EQ(o.status ? std::optional<int>(o.status->status) : std::nullopt, c.statusUrb);
    if (c.statusBytes) {
      ASSERT_TRUE(o.status);
      EXPECT_EQ(o.status->data, *c.statusBytes);
    }
  }
}

TEST(FaultsTest, SenseFaultIsReportedAndTheCommandHasNoEffect) {
  Firmware fw(*FindModel(0x0001), "T");
  Host host(fw);
  // The part after the slash is the data type, so this hits only SEND of 0xA4, the LED number.
  fw.InjectFault(Parsed("sense cmd=0x2A/0xA4 key=4 asc=0x44 ascq=0x01"));
  EXPECT_EQ(host.Run(Send(0xA4, 1), {9}).StatusByte(), kStatusCheckCondition);
  EXPECT_EQ(host.RequestSense(), SenseBytes(Sense{4, 0x44, 0x01}));
  // The host sent 9, yet the LED number stays 0: the command is failed without being carried out.
  EXPECT_EQ(fw.LedNumber(), 0);
  EXPECT_NE(fw.CommandLog().front().note.find("sense"), std::string::npos);
}

TEST(FaultsTest, OnceFiresOnceAlwaysKeepsFiringAndDataTypesMustMatch) {
  Firmware fw(*FindModel(0x0001), "T");
  Host host(fw);
  // Runs the same command twice, so a pair shows whether a fault is spent by its first hit. An
  // empty optional means no status byte arrived.
  auto statuses = [&](const CommandBlock& cdb) {
    std::vector<std::optional<uint8_t>> s;
    for (int i = 0; i < 2; ++i) s.push_back(host.Run(cdb).StatusByte());
    return s;
  };
  using S = std::vector<std::optional<uint8_t>>;
  fw.InjectFault(Parsed("sense cmd=0x28/0x90 key=5 asc=0x26"));
  // A READ of another data type neither triggers the fault nor uses it up; it is still there for
  // the 0x90 pair, where it hits the first READ and spares the second.
  EXPECT_EQ(statuses(Read(0xA1, 16)), (S{kStatusGood, kStatusGood})) << "other data type";
  EXPECT_EQ(statuses(Read(0x90, 8)), (S{kStatusCheckCondition, kStatusGood}));
  fw.InjectFault(Parsed("nostatus cmd=0x00 always"));
  EXPECT_EQ(statuses(Cdb6(opcode::kTestUnitReady)), (S{std::nullopt, std::nullopt}));
  // An "always" fault outlives its hits and has to be removed explicitly.
  fw.ClearFaults();
  EXPECT_EQ(statuses(Cdb6(opcode::kTestUnitReady)), (S{kStatusGood, kStatusGood}));
}

TEST(FaultsTest, DisconnectWithoutACommandHitsTheNextTransferOfAnyKind) {
  Firmware fw(*FindModel(0x0001), "T");
  Host host(fw);
  fw.InjectFault(Parsed("disconnect"));
  auto read = host.Submit(fw.Model().interruptEndpoint, 8);
  ASSERT_EQ(read.completions(), 1);
  // No button was pressed, so this read would normally stay open; the fault completes it at once.
  EXPECT_EQ((*read.result)->status, kUrbDisconnect);
  EXPECT_EQ(host.Run(Cdb6(opcode::kTestUnitReady)).StatusByte(), kStatusGood) << "used up";
}

TEST(FaultsTest, FullSpeedModelEndsWholePacketDataWithAZeroLengthTransfer) {
  for (uint16_t id : {0x0004, 0x0001}) {
    SCOPED_TRACE(id);
    Firmware fw(*FindModel(id), "T");
    Host host(fw);
    // 64 bytes fill exactly one 64-byte packet, the case in which the two models behave
    // differently.
    ASSERT_EQ(host.Out(Cdb6(opcode::kInquiry, 64)), kUrbOk);
    EXPECT_EQ(host.In(64)->data.size(), 64u);
    auto status = host.In(1);
    ASSERT_TRUE(status);
    // Decided by the model's flag, not by its id. With the flag set, the read meant for the status
    // byte gets an empty transfer first, and the host needs one more read.
    if (fw.Model().zeroLengthAfterFullPackets) {
      EXPECT_TRUE(status->data.empty());
      EXPECT_EQ(host.In(1)->data, std::vector<uint8_t>{kStatusGood}) << "the status byte still follows";
    } else {
      EXPECT_EQ(status->data, std::vector<uint8_t>{kStatusGood});
    }
    // 96 bytes are not whole 64-byte packets: the status byte comes straight after.
    auto o = host.Run(Cdb6(opcode::kInquiry, 96));
    EXPECT_EQ(o.StatusByte(), kStatusGood);
  }
}

TEST(FaultsTest, TextFormRoundTripsAndBadTextIsRefused) {
  for (const char* text :
       {"sense cmd=0x28/0x00 key=3 asc=0x80 ascq=0x04 info=1200 always", "short cmd=0x28 bytes=100",
        "stall cmd=0x12 phase=command", "disconnect phase=data", "nostatus"}) {
    SCOPED_TRACE(text);
    Fault f = Parsed(text);
    Fault again = Parsed(FormatFault(f));
    // The formatted texts are compared with each other, not with the input, since the input may
    // spell a number differently from the formatter.
    EXPECT_EQ(FormatFault(again), FormatFault(f));
  }
  // Commas work as separators as well as spaces, and numbers may be decimal or hex: info=0x10 is
  // stored as 16.
  Fault f = Parsed("sense,cmd=0x28/0x00,key=3,asc=0x80,ascq=4,info=0x10");
  EXPECT_EQ(f.opcode, 0x28);
  EXPECT_EQ(f.dataType, 0x00);
  EXPECT_EQ(f.sense, (Sense{3, 0x80, 0x04, 16}));
  // Besides unknown words, this covers missing required parts ("sense" without key, "short"
  // without bytes), an empty value, and numbers out of range: key=16 does not fit four bits, nor
  // 0x123 one byte.
  for (const char* bad : {"", "melt", "sense", "sense key=16", "short", "stall phase=later",
                          "stall cmd=0x123", "sense key=2 colour=red", "short bytes=-1", "stall cmd="}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(ParseFault(bad, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace trx9::sim::test
