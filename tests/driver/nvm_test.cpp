// SPDX-License-Identifier: MIT
// NVM records, flash RAM pieces and the firmware debug dump over a recording transport.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "diag/log.h"
#include "diag/operation.h"
#include "diag/status.h"
#include "pages/page_buffer.h"
#include "scanner/flash.h"
#include "scanner/nvm.h"
#include "scanner_state_fixture.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;

// Runs the NVM, flash and firmware debug functions against a fake transport that records every
// command in sent_ and replies with what Answer planted for an opcode and a code. A test plants
// its replies, calls the function and then inspects the recorded commands, the returned data or
// the log. Calls expected to fail are mostly wrapped in Operation, after which LastStatus holds
// the error code. The inquiry bytes and the device row can be changed during a test to switch NVM
// support or the write style.
constexpr uint8_t kRead = 0x28, kSend = 0x2A;

class MemoryTest : public test::ScannerStateTest {
 protected:
  // TMPDIR points into the test's own folder, so the firmware debug dump lands there too. The base
  // class owns dir_, so it exists before tmp_ is built.
  MemoryTest() : tmp_("TMPDIR", dir_.path()) {
    inquiry_[52] = 0x01;  // NVM
  }
  // Matches byte 0 as the opcode and byte 2 as the code, and keeps the order in which the commands
  // were sent.
  std::vector<Sent> Commands(uint8_t opcode, uint8_t code) const {
    std::vector<Sent> out;
    for (const Sent& c : sent_) {
      if (c.command[0] == opcode && c.command[2] == code) out.push_back(c);
    }
    return out;
  }
  // The transfer length is a 24-bit big-endian number in bytes 6 to 8: 00 11 70 gives 4464.
  static uint32_t Length(const Sent& c) {
    return uint32_t{c.command[6]} << 16 | c.command[7] << 8 | c.command[8];
  }

  test::ScopedEnv tmp_;
};

// A record whose every field differs, with negative edges and an unaligned counter.
NVMData SampleRecord() {
  NVMData d{};
  d.PadScanCount = 0x01020304;
  d.SideEdgeFletbed = -2;
  d.BornYear = 2024;
  d.Unnamed[0] = 0xAA;
  d.Unnamed[1] = 0xBB;
  std::strcpy(d.SN, "TQ1000-77");
  d.PowerSavingTime = 0x0102;
  d.AutoFeed = 9;
  d.RollerCount = 0x0A0B0C0D;
  d.JamCount = 7;
  d.Reserved[5] = 0x55;  // never goes out
  return d;
}

TEST_F(MemoryTest, WireImageIsBigEndianAtTheRecordOffsets) {
  uint8_t wire[128];
  NvmToWire(SampleRecord(), wire);
  // Multi-byte fields go out high byte first: -2 becomes FF FE and 2024 becomes 07 E8. The roller
  // count starts at the odd offset 0x49, so the image cannot simply be a copy of an aligned
  // structure.
  const std::vector<uint8_t> at0(wire, wire + 4), at12(wire + 0x12, wire + 0x14),
      at20(wire + 0x20, wire + 0x22), at2c(wire + 0x2C, wire + 0x2E), at46(wire + 0x46, wire + 0x49),
      at49(wire + 0x49, wire + 0x4D);
  EXPECT_EQ(at0, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(at12, (std::vector<uint8_t>{0xFF, 0xFE}));
  EXPECT_EQ(at20, (std::vector<uint8_t>{0x07, 0xE8}));
  EXPECT_EQ(at2c, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(at46, (std::vector<uint8_t>{1, 2, 9}));
  EXPECT_EQ(at49, (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_STREQ(reinterpret_cast<const char*>(wire + 0x2E), "TQ1000-77");
  // Reserved[5] was set to 0x55 in the sample, so zeros up to the end prove that the reserved tail
  // is not sent.
  for (int i = 0x55; i < 128; ++i) ASSERT_EQ(wire[i], 0) << i;

  NVMData back{};
  // The wire holds AA BB for the unnamed bytes. Finding 0x11 and 0 afterwards shows that reading
  // leaves the caller's bytes alone.
  back.Unnamed[0] = 0x11;
  NvmFromWire(wire, back);
  NVMData expected = SampleRecord();
  expected.Unnamed[0] = 0x11;  // the caller's unnamed bytes and reserved tail stay
  expected.Unnamed[1] = 0;
  expected.Reserved[5] = 0;
  EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
}

TEST_F(MemoryTest, ReadLogsEveryFieldWithPowerSavingTimeBeforeTheSerial) {
  uint8_t wire[128];
  NvmToWire(SampleRecord(), wire);
  Answer(kRead, 0x69, {wire, wire + 128});
  NVMData d{};
  ASSERT_TRUE(ReadNVMData(s_, d));
  ASSERT_EQ(Commands(kRead, 0x69).size(), 1u);
  EXPECT_EQ(Length(Commands(kRead, 0x69)[0]), 128u);
  std::string log = dir_.Read("TRX9Dbg.txt");
  size_t pad = log.find("NVMData.PadScanCount = 16909060");
  size_t edge = log.find("NVMData.SideEdgeFletbed = -2");
  // 258 is 0x0102. On the wire this field lies at 0x46, behind the serial number at 0x2E, so the
  // log order differs from the wire order.
  size_t power = log.find("NVMData.PowerSavingTime = 258");
  size_t sn = log.find("NVMData.SN = TQ1000-77");
  size_t jam = log.find("NVMData.JamCount = 7");
  EXPECT_TRUE(pad < edge && edge < power && power < sn && sn < jam) << log;

  ASSERT_TRUE(WriteNVMData(s_, d));
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("NewNVMData.SN = TQ1000-77"), std::string::npos);
}

// Byte 5 of the send command is 0 by default and 2 with the option set, while the 128 data bytes
// are the same in both styles.
TEST_F(MemoryTest, WriteStyleFollowsTheDeviceRow) {
  struct Case {
    uint32_t options;
    uint8_t qualifier;
  };
  for (Case c : {Case{0, 0}, Case{option::kRm51WriteNvmStyle, 2}}) {
    sent_.clear();
    row_.Options = c.options;
    NVMData d = SampleRecord();
    ASSERT_TRUE(WriteNVMData(s_, d));
    auto sends = Commands(kSend, 0x85);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].command[5], c.qualifier);
    uint8_t wire[128];
    NvmToWire(d, wire);
    EXPECT_EQ(sends[0].dataOut, std::vector<uint8_t>(wire, wire + 128));
  }
}

// The old record is read first because the edge values must survive. Counters and settings go back
// to zero, the born date becomes today's local date and the serial comes from the caller.
TEST_F(MemoryTest, InitializeKeepsEdgesAndSerialDatesTodayAndClearsTheRest) {
  NVMData old = SampleRecord();
  old.LeadingEdgeFletbed = 11;
  old.SideEdgeADFRearPage = -9;
  uint8_t wire[128];
  NvmToWire(old, wire);
  Answer(kRead, 0x69, {wire, wire + 128});
  InitNVMData init{40, "NEW-SERIAL", "EN"};
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);

  for (uint32_t options : {0u, option::kRm51WriteNvmStyle}) {
    sent_.clear();
    row_.Options = options;
    ASSERT_TRUE(InitializeNVM(s_, init));
    auto sends = Commands(kSend, 0x85);
    // With the option set, two writes go out: qualifier 1 first, then qualifier 2. The last write
    // carries the wire image in both styles, which is why it is the one decoded.
    ASSERT_EQ(sends.size(), options ? 2u : 1u);
    NVMData written{};
    NvmFromWire(sends.back().dataOut.data(), written);
    EXPECT_EQ(sends.back().command[5], options ? 2 : 0);
    NVMData expected{};
    expected.LeadingEdgeFletbed = 11;
    expected.SideEdgeFletbed = -2;
    expected.SideEdgeADFRearPage = -9;
    // tm_mon counts from 0 and tm_year from 1900, hence the two corrections.
    expected.BornMonth = static_cast<WORD>(today.tm_mon + 1);
    expected.BornDay = static_cast<WORD>(today.tm_mday);
    expected.BornYear = static_cast<WORD>(today.tm_year + 1900);
    std::strcpy(expected.SN, "NEW-SERIAL");
    EXPECT_EQ(std::memcmp(&written, &expected, sizeof written), 0);
    if (options) {
      // The first style's extra write carries the record as it lies in memory.
      EXPECT_EQ(sends[0].command[5], 1);
      EXPECT_EQ(sends[0].dataOut, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&expected),
                                                       reinterpret_cast<uint8_t*>(&expected) + 128));
    }
  }
}

TEST_F(MemoryTest, RefusalsSendNothing) {
  // The first field is the size of the caller's record: 39 is refused with status 151, while 40 is
  // accepted in the other tests.
  InitNVMData shortRecord{39, "X", ""};
  EXPECT_FALSE(Operation([&] { return InitializeNVM(s_, shortRecord); }));
  EXPECT_EQ(LastStatus(), 151u);
  inquiry_[52] = 0;  // no NVM
  InitNVMData init{40, "X", ""};
  NVMData d{};
  EXPECT_FALSE(Operation([&] { return InitializeNVM(s_, init); }));
  EXPECT_FALSE(Operation([&] { return ReadNVMData(s_, d); }));
  EXPECT_FALSE(Operation([&] { return WriteNVMData(s_, d); }));
  EXPECT_FALSE(Operation([&] { return TestNVM(s_); }));
  EXPECT_FALSE(Operation([&] { return CheckNVMData(s_, init); }));
  EXPECT_EQ(LastStatus(), 151u);
  // Both the size and the NVM flag must be checked before the first command, so the device sees
  // nothing at all.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(MemoryTest, TestWritesTheSavedCopyBackWhenTheComparisonFails) {
  // This device ignores writes: the read-back still holds the old dates.
  NVMData saved = SampleRecord();
  // Reading does not take over the unnamed bytes, so a saved copy could not give back AA BB. With
  // zeros here, the restored image can match byte for byte.
  saved.Unnamed[0] = saved.Unnamed[1] = 0;
  uint8_t wire[128];
  NvmToWire(saved, wire);
  Answer(kRead, 0x69, {wire, wire + 128});
  EXPECT_FALSE(Operation([&] { return TestNVM(s_); }));
  EXPECT_EQ(LastStatus(), 123u);
  auto sends = Commands(kSend, 0x85);
  // The sequence is read, write the pattern, read back, compare, then write the saved copy. The
  // restore must happen even though the comparison failed, or the device would be left with test
  // dates.
  ASSERT_EQ(sends.size(), 2u);
  NVMData pattern{};
  NvmFromWire(sends[0].dataOut.data(), pattern);
  EXPECT_EQ(pattern.BornMonth, 7);
  EXPECT_EQ(pattern.FirstScanYear, 2);
  EXPECT_EQ(sends[1].dataOut, std::vector<uint8_t>(wire, wire + 128));
  EXPECT_EQ(Commands(kRead, 0x69).size(), 2u);
}

TEST_F(MemoryTest, CheckComparesTheSerialUpToItsEnd) {
  NVMData d = SampleRecord();
  uint8_t wire[128];
  NvmToWire(d, wire);
  Answer(kRead, 0x69, {wire, wire + 128});
  struct Case {
    const char* sn;
    bool same;
  };
  // The second serial is a prefix of the stored one and the third extends it by a digit. Both must
  // differ, so a comparison over the shorter length would not do.
  for (Case c : {Case{"TQ1000-77", true}, Case{"TQ1000-7", false}, Case{"TQ1000-770", false}}) {
    InitNVMData init{40, {}, {}};
    std::strcpy(init.SN, c.sn);
    EXPECT_EQ(CheckNVMData(s_, init), c.same) << c.sn;
  }
}

TEST_F(MemoryTest, DeviceErrorsEndTheOperationWithTheirCode) {
  Answer(kRead, 0x69, {}, 164);
  NVMData d{};
  EXPECT_FALSE(Operation([&] { return ReadNVMData(s_, d); }));
  EXPECT_EQ(LastStatus(), 164u);
  EXPECT_FALSE(Operation([&] { return TestNVM(s_); }));
  // When the first read fails there is no saved copy to restore, so the test must stop before it
  // writes its pattern.
  EXPECT_TRUE(Commands(kSend, 0x85).empty());
  Answer(kSend, 0x85, {}, 154);
  EXPECT_FALSE(Operation([&] { return WriteNVMData(s_, d); }));
  EXPECT_EQ(LastStatus(), 154u);
}

// 70000 bytes split into 32768 + 32768 + 4464, and the remainder goes out at its own size without
// padding.
TEST_F(MemoryTest, FlashDataMovesInPiecesOf32768) {
  std::vector<uint8_t> buffer(70000, 0xEE);
  ASSERT_TRUE(ReadFlashRAMData(s_, buffer.data(), 70000, 5));
  auto reads = Commands(kRead, 0x6B);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(Length(reads[0]), 32768u);
  EXPECT_EQ(Length(reads[1]), 32768u);
  EXPECT_EQ(Length(reads[2]), 4464u);
  for (const Sent& r : reads) EXPECT_EQ(r.command[3], 5);  // read type = area
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("Read 6B 4464 bytes"), std::string::npos);

  ASSERT_TRUE(WriteFlashRAMData(s_, buffer.data(), 70000, 2));
  auto sends = Commands(kSend, 0x86);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[2].dataOut.size(), 4464u);
  EXPECT_EQ(sends[2].command[5], 2);

  sent_.clear();
  // A length of zero succeeds without any command, and the null pointer is acceptable because
  // there is nothing to send.
  EXPECT_TRUE(WriteFlashRAMData(s_, nullptr, 0, 2));
  EXPECT_TRUE(sent_.empty());
  Answer(kRead, 0x6B, {}, 154);
  EXPECT_FALSE(Operation([&] { return ReadFlashRAMData(s_, buffer.data(), 70000, 5); }));
  EXPECT_EQ(Commands(kRead, 0x6B).size(), 1u);  // the first failing piece ends it
  EXPECT_EQ(LastStatus(), 154u);
}

TEST_F(MemoryTest, FlashInfoAddsTheCalibrationGeometry) {
  std::vector<uint8_t> info(40, 0);
  info[1] = 0x08;
  // The device reports the size big-endian in bytes 6 to 9, while the caller gets it in host order
  // at the same offset.
  info[6] = 0x00, info[7] = 0x05, info[8] = 0x00, info[9] = 0x00;  // 0x50000
  Answer(kRead, 0x6A, info);
  std::vector<uint8_t> geometry(32, 0);
  geometry[0] = 0x13, geometry[1] = 0xEC, geometry[2] = 2;  // 5100 pixels, 2 bytes
  Answer(kRead, 0x70, geometry);
  uint8_t out[40] = {};
  ASSERT_TRUE(ReadFlashRAMInfo(s_, out));
  // Offsets 6 and 10 are not aligned to four bytes, so the values are copied out rather than read
  // through a pointer.
  uint32_t flashSize, calibration;
  std::memcpy(&flashSize, out + 6, 4);
  std::memcpy(&calibration, out + 10, 4);
  EXPECT_EQ(flashSize, 0x50000u);
  // 0x13EC is 5100 pixels; at 2 bytes and a factor of 3 that makes 30600.
  EXPECT_EQ(calibration, 2u * 5100 * 3);
  EXPECT_EQ(out[0], 2);
  // The flag 0x08 from the device is kept and 0x04 is added, giving 0x0C.
  EXPECT_EQ(out[1], 0x08 | 0x04);
}

class FirmDebugTest : public MemoryTest {
 protected:
  // Bit 0x08 in byte 1 announces the debug area and byte 17 carries its length. Only that one byte
  // is filled, so the text must stay below 256 characters.
  void DebugArea(bool present, const std::string& text) {
    std::vector<uint8_t> info(40, 0);
    info[1] = present ? 0x08 : 0;
    info[17] = static_cast<uint8_t>(text.size());
    Answer(kRead, 0x6A, info);
    Answer(kRead, 0x6B, {text.begin(), text.end()});
  }
  std::string Folder() { return dir_.File("sorrel"); }
};

TEST_F(FirmDebugTest, WritesTheAreaToAPrivateFile) {
  DebugArea(true, "fw log\n");
  ASSERT_TRUE(SaveFirmDebug(s_));
  EXPECT_EQ(FirmDebugPath(), Folder() + "/firmDebug.txt");
  EXPECT_EQ(dir_.Read("sorrel/firmDebug.txt"), "fw log\n");
  struct stat st {};
  ASSERT_EQ(stat(FirmDebugPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second save replaces the first.
  ASSERT_TRUE(SaveFirmDebug(s_));
  EXPECT_EQ(dir_.Read("sorrel/firmDebug.txt"), "fw log\n");
  auto reads = Commands(kRead, 0x6B);
  // The read asks for exactly the announced length, here the 7 characters of the text.
  EXPECT_EQ(Length(reads.back()), 7u);
}

// A missing area counts as success, but nothing is read from flash and the folder is not created.
TEST_F(FirmDebugTest, NoDebugAreaMeansNothingToSave) {
  DebugArea(false, "x");
  EXPECT_TRUE(SaveFirmDebug(s_));
  EXPECT_TRUE(Commands(kRead, 0x6B).empty());
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(FirmDebugTest, RefusesLinksInTheSharedFolder) {
  DebugArea(true, "secret");
  test::TempDir elsewhere;
  struct Case {
    const char* what;
    // Each case plants its own link: one replaces the whole folder, the other only the file inside
    // a real folder. In both the save must fail with status 250 and the text must not reach the
    // link's target.
    std::function<void()> plant;
    std::string victim;
  };
  const std::string victimFile = elsewhere.Write("victim", "keep");
  for (const Case& c :
       {Case{"folder link", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), Folder()); },
             elsewhere.File("firmDebug.txt")},
        Case{"file link",
             [&] {
               std::filesystem::create_directory(Folder());
               std::filesystem::create_symlink(victimFile, Folder() + "/firmDebug.txt");
             },
             victimFile}}) {
    // remove_all deletes a symbolic link itself and not what it points to, so clearing the
    // previous case leaves the other folder untouched.
    std::filesystem::remove_all(Folder());
    c.plant();
    // The status is cleared so that 250 has to come from this round and not from the previous one.
    SetLastStatus(0);
    EXPECT_FALSE(Operation([&] { return SaveFirmDebug(s_); })) << c.what;
    EXPECT_EQ(LastStatus(), 250u) << c.what;
    // In the folder case the victim file should never come into being, so a missing file counts as
    // empty text.
    std::string left =
        std::filesystem::exists(c.victim) ? elsewhere.Read(std::filesystem::path(c.victim).filename()) : "";
    EXPECT_EQ(left.find("secret"), std::string::npos) << c.what;
  }
  EXPECT_EQ(elsewhere.Read("victim"), "keep");
}

}  // namespace
}  // namespace trx9
