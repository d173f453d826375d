// SPDX-License-Identifier: MIT
#include "scanner/commands.h"

#include <gtest/gtest.h>

#include "api/option_entry.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "fake_transport.h"
#include "temp_dir.h"
#include "transport/command_block.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {
using test::Sent;

// Tests the layer between commands and transport: mapping sense data to status codes, splitting
// reads, the option entry's built-in answers and the parsing of device rows. Sense builds a
// 22-byte block, with the information field high byte first in bytes 3 to 6, for MapSense to
// decode. Read tests install a device row, then inspect the lengths in the recorded commands. The
// current device row and the device table are shared by the whole process, so the tests that
// change them restore them.
std::vector<uint8_t> Sense(uint8_t code, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0) {
  std::vector<uint8_t> s(22, 0);
  s[0] = code;
  s[2] = key;
  s[3] = info >> 24;
  s[4] = info >> 16;
  s[5] = info >> 8;
  s[6] = info;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

TEST(MapSense, Table) {
  struct Case {
    uint8_t code, key, asc, ascq;
    uint32_t expected;
  } cases[] = {
      {0x70, 0, 0x00, 0x00, 123},  {0x70, 1, 0x00, 0x00, 0},    {0x70, 2, 0x00, 0x00, 164},
      {0x70, 5, 0x00, 0x00, 116},  {0x70, 6, 0x00, 0x00, 154},  {0x70, 11, 0x00, 0x00, 159},
      {0x70, 12, 0x00, 0x00, 0},   {0xF0, 5, 0x20, 0x00, 116},  {0x70, 0, 0x15, 0x01, 10},
      {0x70, 0, 0x15, 0x02, 3001}, {0x70, 0, 0x44, 0x01, 3003}, {0x70, 0, 0x60, 0x00, 178},
      {0x70, 0, 0x62, 0x00, 176},  {0x70, 0, 0x80, 0x03, 105},  {0x70, 0, 0x80, 0x05, 187},
      {0x70, 0, 0x90, 0x00, 162},  {0x70, 0, 0xA0, 0x01, 154},  {0x70, 0, 0x12, 0x34, 123},
      {0x7F, 2, 0x26, 0x02, 116},  {0x71, 2, 0x00, 0x00, 113},  {0x00, 2, 0x60, 0x00, 0},
  };
  // With key 0 the asc/ascq pair decides, and an unknown pair such as 0x12/0x34 falls back to the
  // key's own 123. The top bit of the response code is ignored, so 0xF0 acts as 0x70. Code 0x71 is
  // returned as it is, 113, and code 0 gives 0 whatever follows.
  for (const Case& c : cases) {
    auto sense = Sense(c.code, c.key, c.asc, c.ascq);
    // No transport is passed, so the rows leave out 0x80/0x04, the pair that stores its
    // information field there.
    EXPECT_EQ(MapSense(sense.data(), nullptr), c.expected)
        << std::hex << int(c.code) << " key " << int(c.key) << " " << int(c.asc) << "/" << int(c.ascq);
  }
}

TEST(MapSense, EndOfPageKeepsTheInformationField) {
  std::vector<Sent> log;
  test::FakeTransport io(&log);
  auto sense = Sense(0x70, 0, 0x80, 0x04, 0x00012345);
  EXPECT_EQ(MapSense(sense.data(), &io), 184u);
  EXPECT_EQ(io.SenseInformation, 0x12345u);
  auto other = Sense(0x70, 0, 0x80, 0x05, 0x99);
  MapSense(other.data(), &io);
  EXPECT_EQ(io.SenseInformation, 0x12345u);  // only end of page writes it
}

class ScsiReadSplit : public ::testing::Test {
 protected:
  // The current device pointer refers to row_, so it must be cleared before the fixture is
  // destroyed.
  void TearDown() override { SetCurrentDeviceConfig(nullptr); }
  // Runs one ScsiRead under the given options and returns the length each command asked for. The
  // 0xEE fill differs from both the device's 0xAB and a written zero, so the caller can tell who
  // wrote a byte.
  std::vector<uint32_t> ReadLengths(uint32_t options, uint8_t code, uint32_t length,
                                    std::vector<uint8_t>& buffer) {
    row_ = {0x1209, 0x0004, 64, options};
    SetCurrentDeviceConfig(&row_);
    std::vector<Sent> log;
    test::FakeTransport io(&log);
    io.answers[test::FakeTransport::Key(0x28, code)] = {0, std::vector<uint8_t>(length, 0xAB)};
    buffer.assign(length, 0xEE);
    uint32_t n = length;
    EXPECT_EQ(ScsiRead(io, code, n, 0, buffer.data(), nullptr), 0u);
    std::vector<uint32_t> lengths;
    // The transfer length is a 24-bit number in bytes 6 to 8, high byte first.
    for (const Sent& s : log) lengths.push_back(s.command[6] << 16 | s.command[7] << 8 | s.command[8]);
    return lengths;
  }
  DeviceConfig row_{};
};

// With the option set, data code 0x69 asks for one byte less and zeroes the last, while 0x60
// fetches 64 as 63 + 1. A length of 100 is no multiple of 64 and stays whole, as does 128 without
// the option.
TEST_F(ScsiReadSplit, SplitsMultiplesOf64OnlyWhenTheDeviceAsks) {
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadLengths(option::kSplit64xBytePacket, 0x69, 128, buffer), (std::vector<uint32_t>{127}));
  EXPECT_EQ(buffer[127], 0);  // the last NVM byte is never read
  EXPECT_EQ(ReadLengths(option::kSplit64xBytePacket, 0x60, 64, buffer), (std::vector<uint32_t>{63, 1}));
  EXPECT_EQ(buffer[63], 0xAB);
  EXPECT_EQ(ReadLengths(option::kSplit64xBytePacket, 0x60, 100, buffer), (std::vector<uint32_t>{100}));
  EXPECT_EQ(ReadLengths(0, 0x69, 128, buffer), (std::vector<uint32_t>{128}));
}

TEST(OptionEntry, BuiltInAnswers) {
  uint32_t u32 = 0;
  uint16_t u16 = 7;
  uint8_t byte = 0;
  // A return of 0 means the request was not answered; here the caller's version 33 is above the 32
  // that the driver reports.
  EXPECT_EQ(OptionEntry(33, 18, nullptr, &u32), 0u);  // newer version
  EXPECT_EQ(OptionEntry(32, 16, nullptr, nullptr), 0u);
  EXPECT_EQ(OptionEntry(32, 26, nullptr, nullptr), 0u);
  EXPECT_EQ(OptionEntry(32, 17, nullptr, nullptr), 0u);
  EXPECT_EQ(OptionEntry(32, 18, nullptr, &u32), 1u);
  EXPECT_EQ(u32, 32u);
  EXPECT_EQ(OptionEntry(32, 19, nullptr, &u16), 1u);
  EXPECT_EQ(u16, 0);
  EXPECT_EQ(OptionEntry(32, 24, &byte, nullptr), 1u);
  EXPECT_EQ(byte, 3);
  // Trimming works back from the end of the given length and turns blanks into zeros until it
  // meets a letter. The zero in the middle does not stop it, and the blank before the A is kept.
  char text[8] = {' ', 'A', 'B', ' ', ' ', '\0', ' ', ' '};
  uint32_t length = 8;
  EXPECT_EQ(OptionEntry(32, 21, text, &length), 1u);
  EXPECT_EQ(std::string(text, 8), std::string(" AB\0\0\0\0\0", 8));
  char blanks[4] = {' ', ' ', ' ', ' '};
  length = 4;
  OptionEntry(32, 21, blanks, &length);
  EXPECT_EQ(blanks[0], ' ');  // the first character is never examined
  uint8_t row[12];
  uint8_t identity[28];
  // The 0xFF fill makes the zero counts prove that the call cleared all 12 and 28 bytes.
  std::memset(row, 0xFF, sizeof row);
  std::memset(identity, 0xFF, sizeof identity);
  EXPECT_EQ(OptionEntry(32, 25, row, identity), 1u);
  EXPECT_EQ(std::count(row, row + 12, 0), 12);
  EXPECT_EQ(std::count(identity, identity + 28, 0), 28);
}

TEST(DeviceTable, RegistryRowsParse) {
  struct Case {
    const char* text;
    bool ok;
    DeviceConfig row;
  } cases[] = {
      {"1209:0007:256:00000021", true, {0x1209, 0x0007, 256, 0x21}},
      {"04b8:ffff:64:1", true, {0x04b8, 0xFFFF, 64, 1}},
      {"1209:0007:256", false, {}},
      {"1209:0007:25x:00000021", false, {}},
      {"12090:0007:256:0", false, {}},
      {"fffe:0003:256:0", false, {}},
      {"1209:0007:256:000000211", false, {}},
      {"", false, {}},
      // strtoul's leniencies: a sign made the product id the 0xFFFF wildcard.
      {"1209:-1:256:1", false, {}},
      {"1209:+7:256:1", false, {}},
      {" 1209:0007:256:1", false, {}},
      {"1209:0007: 256:1", false, {}},
      {"0x12:0007:256:1", false, {}},
      {"1209:0007:256:0x21", false, {}},
      {"1209:0007:256:-1", false, {}},
      {"1209:0007:256:1:", false, {}},
      {"1209::256:1", false, {}},
      // The buffer is a positive count of KB that a command's length field can carry.
      {"1209:0007:0:1", false, {}},
      {"1209:0007:000:1", false, {}},
      {"1209:0007:16383:1", true, {0x1209, 0x0007, 16383, 1}},
      {"1209:0007:16384:1", false, {}},
      {"1209:0007:-256:1", false, {}},
  };
  // Ids and options are read as hexadecimal, the buffer size as decimal. The largest size is 16383
  // KB, or 16776192 bytes; 16384 KB is 2^24, one more than a three-byte length can hold.
  for (const Case& c : cases) {
    DeviceConfig row{};
    EXPECT_EQ(ParseDeviceRow(c.text, row), c.ok) << c.text;
    // The row is compared only after success; nothing is expected of its contents when parsing
    // fails.
    if (c.ok) {
      EXPECT_EQ(row.VendorId, c.row.VendorId) << c.text;
      EXPECT_EQ(row.ProductId, c.row.ProductId) << c.text;
      EXPECT_EQ(row.BufferSizeKB, c.row.BufferSizeKB) << c.text;
      EXPECT_EQ(row.Options, c.row.Options) << c.text;
    }
  }
}

TEST(DeviceTable, MalformedRegistryRowsAreSkippedAndLogged) {
  test::TempDir dir;
  test::ScopedEnv registry("TRX9_REGISTRY", dir.File("registry.reg"));
  dir.Write("registry.reg",
            "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n"
            "\"Device0\"=\"1209:-1:256:1\"\r\n\"Device1\"=\"1209:0042:0:1\"\r\n"
            "\"Device2\"=\"1209:0043:128:00000021\"\r\n");
  LoadSettings();
  // The logger must run before the reload, because that is when refused rows are logged. The
  // settings are loaded before both, since the reload takes its rows from them.
  LoggerStart(dir.File("TRX9Dbg.txt"), 0, 1, false);
  ReloadDeviceTable();
  LoggerStop();
  const DeviceConfig* table = DefaultDeviceTable();
  EXPECT_EQ(table[0].ProductId, 0x0043);  // the good row, then the built-in ones
  EXPECT_EQ(table[0].BufferSizeKB, 128u);
  // Walks the whole table up to the terminator, so a refused row would be found at any position.
  for (const DeviceConfig* row = table; row->VendorId != kTerminatorId; ++row) {
    EXPECT_NE(row->ProductId, 0xFFFF);
    EXPECT_NE(row->ProductId, 0x0042);
  }
  const std::string log = dir.Read("TRX9Dbg.txt");
  EXPECT_NE(log.find("Device0=\"1209:-1:256:1\""), std::string::npos) << log;
  EXPECT_NE(log.find("Device1=\"1209:0042:0:1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Device2"), std::string::npos) << log;

  // The table outlives this test. Reloading from an empty registry removes the added row for the
  // tests that follow.
  dir.Write("registry.reg", "REGEDIT4\r\n");
  LoadSettings();
  ReloadDeviceTable();
}

}  // namespace
}  // namespace trx9
