// SPDX-License-Identifier: MIT
// Front panel and mechanics over a recording transport: what goes on the wire, what the
// caller gets back, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "diag/log.h"
#include "diag/operation.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "pages/page_buffer.h"
#include "platform/clock.h"
#include "scanner/nvm.h"
#include "scanner/panel.h"
#include "scanner_state_fixture.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;
using Bytes = std::vector<uint8_t>;

// Calls the front panel services against a fake transport, which records each command in sent_ and
// replies from answers the tests register per opcode and code. A test sets the device up through
// the inquiry_ bytes, row_.Options or Answer, makes the call, then compares the recorded bytes,
// the caller's buffers, LastStatus and the log. Recorded commands pile up within a test, so sent_
// is cleared before the same SEND code is looked up again. Cases that check LastStatus make their
// failing call inside Operation.
constexpr uint8_t kRead = 0x28, kSend = 0x2A;

class PanelTest : public test::ScannerStateTest {
 protected:
  // dir_ belongs to the base class, so it already exists when registry_ takes a path inside it.
  PanelTest() : registry_("TRX9_REGISTRY", dir_.File("registry.reg")) {
    // SAVEPATH points into the test's own folder, where the raw data test later looks for the dump
    // NewPRNU.Raw. The file and the environment variable must both be in place before LoadSettings
    // runs.
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n");
    LoadSettings();
    // Every capability the services test, unless a test takes one away.
    inquiry_[50] = 0xC0;
    // Two separate bits: 0x02 lets SetPowerSaveTime through, 0x01 lets SendEdgeData through.
    inquiry_[52] = 0x03;
    // ButtonCountLedAndLamp expects this number back in wButtons.
    inquiry_[92] = 4;
    // 0x80 is needed by DetectOtherAccessories, 0x08 by both ASIC register calls.
    inquiry_[93] = 0x88;
    inquiry_[94] = 0x46;
  }
  // The data of the single SEND of `code`, checking that there was exactly one.
  Bytes SentData(uint8_t code, uint16_t qualifier = 0) {
    const Sent* found = nullptr;
    for (const Sent& c : sent_) {
      if (c.command[0] != kSend || c.command[2] != code) continue;
      EXPECT_EQ(found, nullptr) << "more than one SEND " << int(code);
      // Bytes 4 and 5 hold the qualifier, high byte first: bytes 0 and 3 give 3.
      EXPECT_EQ(c.command[4] << 8 | c.command[5], qualifier);
      found = &c;
    }
    // With no matching SEND, these two bytes match no test's expected data, so the caller's
    // comparison fails instead of passing on an empty vector.
    return found ? found->dataOut : Bytes{0xDE, 0xAD};
  }

  test::ScopedEnv registry_;
};

// Each row takes one capability bit away and expects the call to fail with 151 while sent_ stays
// empty, so the check has to come before the first command.
TEST_F(PanelTest, MissingCapabilityRefusesWith151BeforeAnyTraffic) {
  struct Case {
    const char* name;
    uint8_t byte, mask;
    std::function<bool(ScannerState&)> call;
  };
  uint8_t record[8];
  uint16_t state = 0;
  uint8_t value = 0;
  const Case cases[] = {
      {"ReadPushButton", 50, 0x40, [&](ScannerState& s) { return ReadPushButton(s, record); }},
      {"CheckPushButton", 50, 0x40, [&](ScannerState& s) { return CheckPushButton(s, state); }},
      {"LampSwitch", 50, 0x80, [](ScannerState& s) { return LampSwitch(s, 1); }},
      {"SetPowerSaveTime", 52, 0x02, [](ScannerState& s) { return SetPowerSaveTime(s, 5); }},
      {"DetectOtherAccessories", 93, 0x80,
       [&](ScannerState& s) { return DetectOtherAccessories(s, record, 8); }},
      {"ReadAsicRegister", 93, 0x08, [&](ScannerState& s) { return ReadAsicRegister(s, 0x1234, value); }},
      {"WriteAsicRegister", 93, 0x08, [](ScannerState& s) { return WriteAsicRegister(s, 0x1234, 1); }},
      {"SendEdgeData", 52, 0x01, [](ScannerState& s) { return SendEdgeData(s, EdgeData{}, 0); }},
  };
  for (const Case& c : cases) {
    const uint8_t saved = inquiry_[c.byte];
    // Clears just the row's bit, leaving its neighbours: 0xC0 without 0x40 is 0x80, which removes
    // the push buttons but keeps the lamp.
    inquiry_[c.byte] &= static_cast<uint8_t>(~c.mask);
    // Every row expects the same code, so without this reset a 151 left by the row before would
    // hide a call that sets none.
    SetLastStatus(0);
    EXPECT_FALSE(Operation([&] { return c.call(s_); })) << c.name;
    EXPECT_EQ(LastStatus(), 151u) << c.name;
    EXPECT_TRUE(sent_.empty()) << c.name;
    // The next row must start with the full set of capabilities again.
    inquiry_[c.byte] = saved;
  }
  // These two succeed without the capability, and without traffic.
  inquiry_[94] = 0;
  EXPECT_TRUE(TuneScanLength(s_, 1, 200, 0));
  EXPECT_TRUE(SwitchStrip(s_, 1));
  EXPECT_TRUE(sent_.empty());
  EXPECT_NE(Log().find("SwitchStrip do not support return true"), std::string::npos);
}

// Without options the record is built by the driver: the device's 3 becomes 0x81, 3 and a 1 at
// offset 6, the filler 9s are dropped, and the caller's byte 7 survives. With
// kFwReturnButtonStruct the first eight device bytes are copied as they are, byte 7 included.
TEST_F(PanelTest, PushButtonRecordForms) {
  struct Case {
    const char* name;
    uint32_t options;
    Bytes status;
    Bytes record;  // all 8 bytes; the caller's byte 7 is 0x77
  };
  const Case cases[] = {
      {"no event", 0, Bytes(16, 0), {0, 0, 0, 0, 0, 0, 0, 0x77}},
      {"code 3", 0, {3, 9, 9, 9, 9, 9, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0}, {0x81, 3, 0, 0, 0, 0, 1, 0x77}},
      {"device structure",
       option::kFwReturnButtonStruct,
       {3, 9, 8, 7, 6, 5, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0},
       {3, 9, 8, 7, 6, 5, 4, 3}},
  };
  for (const Case& c : cases) {
    row_.Options = c.options;
    Answer(kRead, 0xA1, c.status);
    // A filler that no expected record contains, so the zeros in the results must have been
    // written by the call.
    Bytes record(8, 0x55);
    record[7] = 0x77;
    ASSERT_TRUE(ReadPushButton(s_, record.data())) << c.name;
    EXPECT_EQ(record, c.record) << c.name;
  }
  EXPECT_NE(Log().find("has push button"), std::string::npos);
  // Replaces the last good answer with transport error 250, which has to surface as a failed call
  // and a log line.
  Answer(kRead, 0xA1, {}, 250);
  uint8_t record[8];
  EXPECT_FALSE(Operation([&] { return ReadPushButton(s_, record); }));
  EXPECT_NE(Log().find("Button read fail"), std::string::npos);
}

TEST_F(PanelTest, ButtonCountLedAndLamp) {
  ButtonInfo info{};
  FillButtonInfo(s_, info);
  EXPECT_EQ(info.dwKind, 3u);
  EXPECT_EQ(info.wButtons, 4);
  uint16_t state = 0;
  ASSERT_TRUE(CheckPushButton(s_, state));
  EXPECT_EQ(state, 131);

  Bytes status(16, 0);
  // The LED number sits at offset 6 of the same 16-byte 0xA1 status that the push button record is
  // read from.
  status[6] = 42;
  Answer(kRead, 0xA1, status);
  uint8_t led = 0;
  ASSERT_TRUE(ReadLEDNumber(s_, led));
  EXPECT_EQ(led, 42);
  ASSERT_TRUE(SetLEDNumber(s_, 7));
  EXPECT_EQ(SentData(0xA4), Bytes{7});

  // Any value other than 1 switches the lamp off; TEST UNIT READY follows the switch.
  for (uint8_t on : {1, 0, 2}) {
    sent_.clear();
    ASSERT_TRUE(LampSwitch(s_, on));
    EXPECT_EQ(SentData(0xA0), Bytes{static_cast<uint8_t>(on == 1)});
    // The switch comes first and the six zero bytes of TEST UNIT READY second, with nothing else
    // sent.
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].command, Bytes(6, 0));
  }
  sent_.clear();
  Answer(kSend, 0xA0, {}, 178);
  EXPECT_FALSE(Operation([&] { return LampSwitch(s_, 1); }));
  EXPECT_EQ(sent_.size(), 1u);  // no TEST UNIT READY after a failed switch
  EXPECT_EQ(LastStatus(), 178u);
  // The switch itself works again here, so the failure below can come only from TEST UNIT READY,
  // whose 164 must become the last status.
  Answer(kSend, 0xA0, {});
  fake_->answers[FakeTransport::Key(0x00)] = {164, {}};
  EXPECT_FALSE(Operation([&] { return LampSwitch(s_, 1); }));
  EXPECT_EQ(LastStatus(), 164u);
}

// The three second wait depends on kLampWait alone: it also happens when TEST UNIT READY fails
// with 164, and the call still reports that failure afterwards.
TEST_F(PanelTest, LampsThatTakeTheirTimeAreWaitedForAfterTheSwitch) {
  struct Case {
    uint32_t options;
    uint32_t turError;
    std::vector<platform::Clock::Duration> sleeps;
  } cases[] = {
      {option::kLampWait, 0, {std::chrono::milliseconds(3000)}},
      {option::kLampWait, 164, {std::chrono::milliseconds(3000)}},  // whatever the device says
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    row_.Options = c.options;
    fake_->answers[FakeTransport::Key(0x00)] = {c.turError, {}};
    // The manual clock lists the requested sleeps, which lets the test check the duration. It is
    // declared before the scope that installs it, so it is destroyed after that scope has ended.
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(Operation([&] { return LampSwitch(s_, 1); }), c.turError == 0);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

TEST_F(PanelTest, SmallSendsCarryTheirArguments) {
  ASSERT_TRUE(SetPowerSaveTime(s_, 0x0123));
  // Two bytes, high byte first: 0x0123 goes out as 01 23 and is logged in decimal as 291.
  EXPECT_EQ(SentData(0xA2), (Bytes{0x01, 0x23}));
  EXPECT_NE(Log().find("SetPowerSaveTime = 291 minute"), std::string::npos);

  struct Edge {
    uint32_t leading, side;
    uint8_t byte;
  };
  // A nonzero leading edge sets bit 0 and a nonzero side edge sets bit 1, so 1 and 1 give 3.
  // 0x10000 has an empty low half, so cutting the value to 16 bits before the test would lose it.
  for (Edge e : {Edge{0, 0, 0}, Edge{5, 0, 1}, Edge{0, 0x10000, 2}, Edge{1, 1, 3}}) {
    sent_.clear();
    ASSERT_TRUE(LeadingSideEdge(s_, e.leading, e.side));
    EXPECT_EQ(SentData(0x94), Bytes{e.byte});
  }

  ASSERT_TRUE(WriteAsicRegister(s_, 0x1234, 0x56));
  EXPECT_EQ(SentData(0xB0), (Bytes{0x12, 0x34, 0x56}));
  Answer(kRead, 0xB0, {0x9C});
  uint8_t value = 0;
  ASSERT_TRUE(ReadAsicRegister(s_, 0xAB01, value));
  EXPECT_EQ(value, 0x9C);
  EXPECT_EQ(sent_.back().command[3], 0xAB);  // the register's high byte is the read type

  uint8_t optical[8] = {0x34, 0x12, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(SendOpticalUnitControl(s_, optical));
  // The first two bytes are swapped into high byte first order, 34 12 becoming 12 34; the other
  // six go out unchanged.
  EXPECT_EQ(SentData(0x88), (Bytes{0x12, 0x34, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(optical[0], 0x12);  // the caller's record is left in device order

  ASSERT_TRUE(DoPaperFeed(s_));
  EXPECT_EQ(sent_.back().command, (Bytes{0x31, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// 0xFF and 0x03 both reduce to 1, and the 0xFF in the third byte comes back as 0. A size of 1
// writes one byte, so the 0xEE behind it must survive.
TEST_F(PanelTest, AccessoriesReportBitZeroOfTheFirstTwoBytesWithinTheCallersSize) {
  Answer(kRead, 0x64, {0xFF, 0x03, 0xFF, 0, 0, 0, 0, 0});
  Bytes record(4, 0xEE);
  ASSERT_TRUE(DetectOtherAccessories(s_, record.data(), 4));
  EXPECT_EQ(record, (Bytes{1, 1, 0, 0}));
  Bytes one(2, 0xEE);
  ASSERT_TRUE(DetectOtherAccessories(s_, one.data(), 1));
  EXPECT_EQ(one, (Bytes{1, 0xEE}));
}

// Portion 0 selects code 0x95 and portion 1 code 0x96, while the direction travels as the
// qualifier. Direction 1 turns 200 lines into 120, whereas direction 0 sends 0x1234 uncapped. A
// direction or portion of 2 is refused with 151 before anything is sent.
TEST_F(PanelTest, TuneScanLengthPicksCodeAndQualifierAndCapsDirectionOne) {
  struct Case {
    uint16_t direction, lines;
    uint8_t portion;
    bool ok;
    uint8_t code;
    Bytes data;
  };
  const Case cases[] = {
      {0, 200, 0, true, 0x95, {0, 200}}, {1, 200, 0, true, 0x95, {0, 120}},
      {1, 120, 1, true, 0x96, {0, 120}}, {0, 0x1234, 1, true, 0x96, {0x12, 0x34}},
      {2, 10, 0, false, 0, {}},          {0, 10, 2, false, 0, {}},
  };
  for (const Case& c : cases) {
    sent_.clear();
    SetLastStatus(0);
    EXPECT_EQ(Operation([&] { return TuneScanLength(s_, c.direction, c.lines, c.portion); }), c.ok);
    if (c.ok) {
      EXPECT_EQ(SentData(c.code, c.direction), c.data) << c.direction << "/" << c.lines;
    } else {
      EXPECT_TRUE(sent_.empty());
      EXPECT_EQ(LastStatus(), 151u);
    }
  }
  EXPECT_NE(Log().find("TuneScanLength dirction = 1"), std::string::npos);
}

// The strip number goes into the qualifier and the data is a single zero byte. On page 2 the call
// still reports success, but it sends nothing and logs the page count instead.
TEST_F(PanelTest, SwitchStripSendsOnlyForTheFirstSheetOfAJob) {
  s_.PageCount = 1;
  ASSERT_TRUE(SwitchStrip(s_, 3));
  EXPECT_EQ(SentData(0x97, 3), Bytes{0});
  sent_.clear();
  s_.PageCount = 2;
  EXPECT_TRUE(SwitchStrip(s_, 3));
  EXPECT_TRUE(sent_.empty());
  EXPECT_NE(Log().find(" do not send for Paper This Job=2"), std::string::npos);
}

TEST_F(PanelTest, EdgeDataGoesIntoTheNvmFieldsOfTheScanMethod) {
  // The NVM image read back is all zero, so a nonzero field in the block sent afterwards must have
  // come from the edge data.
  uint8_t wire[128] = {};
  Answer(kRead, 0x69, {wire, wire + 128});
  // Six different values, so a field filled from the wrong member shows up in the comparison.
  const EdgeData edges{1, 2, 3,
                       4, 5, 6};  // flatbed leading/side, ADF leading, reverse leading, side, reverse side
  struct Case {
    uint8_t method;
    bool ok;
    int16_t fields[6];  // the six edge fields of the NVM in record order
  };
  // Method 0 fills the flatbed pair with 1 and 2, method 1 the front page pair with 3 and 5, and
  // method 5 the rear page pair with the reverse edges 4 and 6. Method 2 is refused.
  const Case cases[] = {
      {0, true, {1, 2, 0, 0, 0, 0}},
      {1, true, {0, 0, 3, 5, 0, 0}},
      {5, true, {0, 0, 0, 0, 4, 6}},
      {2, false, {}},
  };
  for (const Case& c : cases) {
    sent_.clear();
    EXPECT_EQ(Operation([&] { return SendEdgeData(s_, edges, c.method); }), c.ok) << int(c.method);
    if (!c.ok) {
      // A refused method may still have read from the device; what it must not do is send.
      for (const Sent& x : sent_) EXPECT_NE(x.command[0], kSend);
      continue;
    }
    NVMData written{};
    NvmFromWire(SentData(0x85).data(), written);
    // Must list the fields in the same order as Case::fields, because the two arrays are compared
    // byte for byte.
    const int16_t got[6] = {written.LeadingEdgeFletbed,      written.SideEdgeFletbed,
                            written.LeadingEgdeADFFrontPage, written.SideEdgeADFFrontPage,
                            written.LeadingEdgeADFRearPage,  written.SideEdgeADFRearPage};
    EXPECT_EQ(std::memcmp(got, c.fields, sizeof got), 0) << int(c.method);
  }
  EXPECT_NE(Log().find("SendEdgeData : EdgeData.ADFReverseLeading = 4"), std::string::npos);
}

TEST_F(PanelTest, RawDataControlBlocks) {
  struct Case {
    int32_t offset;
    Bytes block;
  };
  // The offset takes bytes 2 to 4, high byte first, as a sign bit and 23 bits of magnitude rather
  // than two's complement: -1 becomes 80 00 01 and -0x7FFFFF becomes FF FF FF.
  const Case cases[] = {
      {-1, {0, 0, 0x80, 0, 1, 0, 0, 0}},
      {0x123456, {0, 0, 0x12, 0x34, 0x56, 0, 0, 0}},
      {-0x7FFFFF, {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
      {0, Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    sent_.clear();
    RawDataControl control{0xAABB1122, 0x01020304, c.offset, 0, 9};
    ASSERT_TRUE(SendRawDataControl(s_, control));
    // Byte order differs between the fields. 0xAABB1122 leaves as 11 22 BB AA, its low half high
    // byte first and its high half low byte first, while 0x01020304 leaves as 4, 3, 2, 1.
    EXPECT_EQ(SentData(0x93), (Bytes{0x11, 0x22, 0xBB, 0xAA, 4, 3, 2, 1, 9, 0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(SentData(0x88), c.block) << c.offset;
  }
}

// Two lines of three pixels, one plane per colour on each line.
TEST_F(PanelTest, RawDataPlanesAreInterleavedWhenTheDeviceSendsThemSeparately) {
  // The caller's first word is 0x1234 stored low byte first; on the wire it must start with 0x12.
  uint8_t control[16] = {0x34, 0x12};
  const uint16_t arrangement = 4, lines = 2;
  // The caller's block holds the arrangement at offset 8 and the line count at offset 10, both in
  // the host's byte order.
  std::memcpy(control + 8, &arrangement, 2);
  std::memcpy(control + 10, &lines, 2);
  Bytes answerWire(32, 0);
  // The answer arrives high byte first and its first five 16-bit values are converted for the
  // caller, so 00 03 is read back as 3 and 01 02 at offset 8 as 0x0102.
  answerWire[1] = 3;  // pixels per line
  answerWire[8] = 0x01, answerWire[9] = 0x02;
  answerWire[10] = 0xAB;  // beyond the five converted values
  Answer(kRead, 0x99, answerWire);
  // The same object goes to SendControlRawData and then to ReadRawData, whose own arguments give a
  // buffer and a size but no pixel or line count. The control call therefore has to come first.
  RawDataKeep keep;
  uint8_t answer[32];
  ASSERT_TRUE(SendControlRawData(s_, keep, control, answer));
  EXPECT_EQ(SentData(0x93)[0], 0x12);
  EXPECT_EQ(control[0], 0x34);  // the caller's block is not touched
  uint16_t pixels, fifth;
  std::memcpy(&pixels, answer, 2);
  std::memcpy(&fifth, answer + 8, 2);
  EXPECT_EQ(pixels, 3);
  EXPECT_EQ(fifth, 0x0102);
  EXPECT_EQ(answer[10], 0xAB);

  // R R R G G B B B ... per line, then one trailing byte that is not a whole line.
  const Bytes planes = {1, 2, 3, 11, 12, 13, 21, 22, 23, 4, 5, 6, 14, 15, 16, 24, 25, 26, 99};
  Answer(kRead, 0x9A, planes);
  struct Case {
    uint8_t byte94;
    Bytes expected;
  };
  // Bit 0x40 of inquiry byte 94 turns the rearranging on. Line one, 1 2 3, 11 12 13, 21 22 23,
  // becomes 1 11 21, 2 12 22, 3 13 23; the trailing 99 stays in place. With the bit clear the
  // planes pass through untouched.
  const Case cases[] = {
      {0x40, {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24, 5, 15, 25, 6, 16, 26, 99}},
      {0x00, planes},
  };
  for (const Case& c : cases) {
    inquiry_[94] = c.byte94;
    Bytes out(planes.size(), 0);
    ASSERT_TRUE(ReadRawData(s_, keep, out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(out, c.expected) << int(c.byte94);
    const std::string dump = dir_.Read("NewPRNU.Raw");  // what the caller got, at debug level 3
    EXPECT_EQ(Bytes(dump.begin(), dump.end()), c.expected) << int(c.byte94);
  }
  // A buffer shorter than the announced lines: only the whole lines that fit are rearranged.
  inquiry_[94] = 0x40;
  // A line takes 3 pixels times 3 colours, 9 bytes, so 11 bytes hold one whole line. The remaining
  // 4 and 5 stay as the device sent them.
  Bytes part(11, 0);
  ASSERT_TRUE(ReadRawData(s_, keep, part.data(), 11));
  EXPECT_EQ(part, (Bytes{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 5}));
}

// Each call gets error 154 on one of its commands, which must fail it and become the last status.
// The same call then has to succeed on a good answer, so no failure may linger in the driver's
// state.
TEST_F(PanelTest, DeviceErrorsReachLastStatus) {
  struct Case {
    const char* name;
    uint8_t opcode, code;
    std::function<bool()> call;
  };
  uint8_t byte = 0;
  uint8_t buffer[32];  // the largest record among the cases: the raw-data answer
  RawDataKeep keep;
  const Case cases[] = {
      {"GetLightStatus", kRead, 0xA0, [&] { return GetLightStatus(s_, byte); }},
      {"ReadLEDNumber", kRead, 0xA1, [&] { return ReadLEDNumber(s_, byte); }},
      {"SetPowerSaveTime", kSend, 0xA2, [&] { return SetPowerSaveTime(s_, 1); }},
      {"DetectOtherAccessories", kRead, 0x64, [&] { return DetectOtherAccessories(s_, buffer, 8); }},
      {"TuneScanLength", kSend, 0x96, [&] { return TuneScanLength(s_, 0, 1, 1); }},
      {"SendRawDataControl", kSend, 0x88, [&] { return SendRawDataControl(s_, RawDataControl{}); }},
      {"SendControlRawData", kRead, 0x99, [&] { return SendControlRawData(s_, keep, buffer, buffer); }},
      {"ReadRawData", kRead, 0x9A, [&] { return ReadRawData(s_, keep, buffer, 16); }},
      {"ReadAsicRegister", kRead, 0xB0, [&] { return ReadAsicRegister(s_, 1, byte); }},
  };
  for (const Case& c : cases) {
    // The code must be one the call really uses: TuneScanLength is given portion 1, hence 0x96.
    // SendRawDataControl sends both 0x93 and 0x88, and here the 0x88 block is the one that fails.
    Answer(c.opcode, c.code, Bytes(32, 0), 154);
    SetLastStatus(0);
    EXPECT_FALSE(Operation([&] { return c.call(); })) << c.name;
    EXPECT_EQ(LastStatus(), 154u) << c.name;
    Answer(c.opcode, c.code, Bytes(32, 0));
    EXPECT_TRUE(c.call()) << c.name << " after the error";
  }
}

}  // namespace
}  // namespace trx9
