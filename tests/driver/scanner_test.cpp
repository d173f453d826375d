// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "api/bsr4_scan.h"
#include "api/device_search.h"
#include "diag/log.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "fake_transport.h"
#include "scanner/firmware.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;

// A registry and a log in a private folder, and transports that the test decides on.
class ScannerTest : public ::testing::Test {
 protected:
  // The environment overrides are member initializers, so they are in place before the body loads
  // the settings through WriteRegistry. The empty text still writes the header and the key, which
  // gives a registry file without values.
  ScannerTest()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()) {
    WriteRegistry("");
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
  }
  // The log file lies in dir_, so logging stops before the members are destroyed. The factories
  // hold a lambda that captured this fixture, and the current row may be row_ itself; both are
  // process-wide and would dangle in the next test if left set.
  ~ScannerTest() override {
    LoggerStop();
    SetTransportFactories(std::nullopt);
    SetCurrentDeviceConfig(nullptr);
  }
  // Replaces the whole file, so values from an earlier call are gone. The text lands directly
  // below the key, and the callers end each value line with CR LF. Settings are reloaded at once;
  // a test calls this before it constructs the scanner whose options it wants to influence.
  void WriteRegistry(const std::string& values) {
    dir_.Write("registry.reg", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n" + values);
    LoadSettings();
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  // Makes the USB search find `fake` (and select `row`), or find nothing when null.
  void UseUsb(std::function<std::unique_ptr<CIOInterface>()> make) {
    TransportFactories f;
    // `make` is captured by value because the factory is stored and called after UseUsb has
    // returned. A null argument becomes an empty std::function, which takes the no-device branch
    // and leaves the current row unselected.
    f.usb = [make, this](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> {
      if (!make) Raise(status::kNoDevice);
      SetCurrentDeviceConfig(&row_);
      return make();
    };
    // With USB answered by the test, the other two searches fail with different codes, 129 for
    // SCSI and 123 for ASPI, so a test can tell which one a result was taken from.
    f.scsi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> { Raise(129); };
    f.aspi = [](const DeviceConfig*, const ScsiIdentity*) -> std::unique_ptr<CIOInterface> { Raise(123); };
    SetTransportFactories(f);
  }
  // Builds a transport that logs its commands into sent_ and answers the two start-up reads:
  // INQUIRY with the given bytes and the 0x28/0x90 status with eight zeros, which asks for no
  // firmware. A test that needs other answers changes them through fake_ after this call.
  std::unique_ptr<CIOInterface> NewFake(std::vector<uint8_t> inquiry = std::vector<uint8_t>(96, 0)) {
    auto io = std::make_unique<FakeTransport>(&sent_);
    io->answers[FakeTransport::Key(0x12)] = {0, inquiry};
    io->answers[FakeTransport::Key(0x28, 0x90)] = {0, std::vector<uint8_t>(8, 0)};
    // Keeps a plain pointer before ownership moves to the caller. It is valid only as long as the
    // scanner that receives the transport lives.
    fake_ = io.get();
    return io;
  }

  // Declared first, so the folder exists when the environment overrides below take their paths
  // from it, and it is removed after they have been restored.
  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_;
  DeviceConfig row_{0x1209, 0x0001, 256, 0};
  std::vector<Sent> sent_;
  FakeTransport* fake_ = nullptr;
};

TEST_F(ScannerTest, NoDeviceAnywhereFailsWith129AfterTheSearchLines) {
  UseUsb(nullptr);
  SetLastStatus(150);  // a stale code from an earlier call must not pass for the result
  // The code is inspected, so the exception is caught by hand. ASPI is the last search and raises
  // 123, yet the constructor is expected to report 129, both in the exception and as the last
  // status.
  try {
    CBSR4Scan scanner;
    FAIL() << "constructed without a device";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.code, 129u);
  }
  EXPECT_EQ(LastStatus(), 129u);
  std::string log = Log();
  // The search for a line starts where the previous one was found, so the loop checks the order of
  // the lines as well as their presence.
  size_t pos = 0;
  for (const char* line :
       {"Myself force disable use (built-in) Option", "CR4Scanner : Multi thread disabled",
        "Can not find USB scanner", "Finding Scsi scanner with Scsi IO", "Can not find device with Scsi IO",
        "Finding Scsi scanner with Aspi IO", "Can not find device with Aspi IO"}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }
}

TEST_F(ScannerTest, IoOptionLetters) {
  UseUsb([this] { return NewFake(); });
  // The value mixes an x, an upper-case and a lower-case letter. Both options are expected to take
  // effect, so neither the unknown letter nor the case of the others stops the parsing.
  WriteRegistry("\"IOOPTION\"=\"xMo\"\r\n");
  { CBSR4Scan scanner; }
  std::string log = Log();
  EXPECT_NE(log.find("CR4Scanner : Multi thread enabled"), std::string::npos);
  EXPECT_NE(log.find("Registry force disable use (built-in) Option Module"), std::string::npos);
  EXPECT_EQ(log.find("Myself force disable"), std::string::npos);  // code 17 not asked
}

TEST_F(ScannerTest, StartUpReadsFirmwareStatusThenInquiry) {
  std::vector<uint8_t> inquiry(96, 0);
  // The 28 characters fill three fixed fields without a terminator: vendor in bytes 8 to 15,
  // product in 16 to 31, revision in 32 to 35.
  std::memcpy(&inquiry[8], "VELMORA TRX9 S100       1.00", 28);
  UseUsb([&] { return NewFake(inquiry); });
  CBSR4Scan scanner;
  EXPECT_TRUE(scanner.InitialScanner());
  // Counts the commands of the constructor and of InitialScanner together, and guards the indexing
  // below.
  ASSERT_EQ(sent_.size(), 2u);
  // Bytes 6 to 8 hold the length, high byte first: 0, 0, 8 matches the eight status bytes the fake
  // returns. The INQUIRY below asks for 0x60, the 96 bytes of the sample.
  EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{0x28, 0, 0x90, 0, 0x0A, 0x0D, 0, 0, 8, 0}));
  EXPECT_EQ(sent_[1].command, (std::vector<uint8_t>{0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(LastStatus(), 167u);  // the firmware asked for no download
  EXPECT_EQ(std::memcmp(scanner.Inquiry() + 8, "VELMORA", 7), 0);
  EXPECT_EQ(scanner.State().colorMatrix[1].Matrix[2][0], 6000);
}

TEST_F(ScannerTest, InquiryFailureRaisesItsCode) {
  UseUsb([this] {
    auto io = NewFake();
    // Set after NewFake, which fills in a successful answer and points fake_ at the new transport.
    // Construction still succeeds; the code surfaces when InitialScanner sends the INQUIRY.
    fake_->answers[FakeTransport::Key(0x12)].error = 250;
    return io;
  });
  CBSR4Scan scanner;
  EXPECT_THROW(scanner.InitialScanner(), DriverError);
  EXPECT_EQ(LastStatus(), 250u);
}

TEST_F(ScannerTest, MediaCheckAnswersFromTheDeviceOrTheStoredRearPage) {
  UseUsb([this] {
    auto io = NewFake();
    fake_->answers[FakeTransport::Key(0x08)] = {0, {1}};
    return io;
  });
  CBSR4Scan scanner;
  BYTE status = 0;
  EXPECT_TRUE(scanner.GetADFStatus(&status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sent_.back().command, (std::vector<uint8_t>{0x08, 0, 0, 0, 1, 0}));
  size_t before = sent_.size();
  scanner.State().RearPageInMemory = true;
  // Cleared so that the 1 expected below must have been written by MediaCheck and is not left over
  // from GetADFStatus.
  status = 0;
  EXPECT_TRUE(scanner.MediaCheck(&status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sent_.size(), before);  // no command for the stored rear page
  // With the stored rear page gone, MediaCheck has to ask the device again, and the device now
  // fails. The result turns false and the transport's code becomes the last status.
  fake_->answers[FakeTransport::Key(0x08)].error = 164;
  scanner.State().RearPageInMemory = false;
  EXPECT_FALSE(scanner.MediaCheck(&status));
  EXPECT_EQ(LastStatus(), 164u);
}

TEST_F(ScannerTest, DestroyingAnUnfinishedPageReleasesThePaper) {
  UseUsb([this] { return NewFake(); });
  {
    CBSR4Scan scanner;
    // Marks a page as under way without scanning one. The destructor reacts at the end of the
    // inner block, while sent_ and the log can still be read.
    scanner.State().Stopped = false;
  }
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().command, (std::vector<uint8_t>{0x17, 0, 0, 0, 0, 1}));
  EXPECT_EQ(CurrentDeviceConfig(), nullptr);
  EXPECT_NE(Log().find("  ~CR4Scanner delete IO object"), std::string::npos);
}

// --- capability records --------------------------------------------------------------

std::vector<uint8_t> SampleInquiry() {
  // Starts from zeros, so a field that is not set below reads as zero. The two record tests take
  // their expected values from these bytes; changing one here means changing both.
  std::vector<uint8_t> q(96, 0);
  q[0] = 6;
  // The product takes its full 16 characters, so the revision follows without a blank. This shows
  // whether the records cut their texts at the field border.
  std::memcpy(&q[8], "VELMORA TRX9 D300 DUPLEX1.23", 28);
  q[36] = 0x20;                // colour type 0xA0 / 0x20
  q[38] = 3;                   // 300 dpi without explicit resolutions
  q[39] = 0x20 | 0x04 | 0x01;  // explicit resolutions, extended record, 0x200
  const uint16_t res[4] = {600, 1200, 600, 1200};
  // Stores each value high byte first: 600 is 0x0258, so bytes 40 and 41 become 0x02 and 0x58.
  for (int i = 0; i < 4; ++i) q[40 + 2 * i] = res[i] >> 8, q[41 + 2 * i] = res[i] & 0xFF;
  q[50] = 0x80 | 0x40 | 0x10 | 0x01;  // lamp, buttons, calibration, bit 0; bit 3 clear
  q[51] = 0x02;
  q[52] = 0x01 | 0x02;  // NVM, power saving
  q[54] = 8, q[55] = 16, q[56] = 4, q[57] = 32, q[58] = 32, q[59] = 64;
  q[60] = 0x40, q[61] = 0x61, q[62] = 0x04, q[63] = 0x63, q[64] = 0x64;
  // These four bytes are expected back low byte first, as 0x04030201, while bytes 75 to 80 below
  // are read as pairs with the high byte first: 0x0102, 0x0304, 0x0506.
  q[65] = 1, q[66] = 2, q[67] = 3, q[68] = 4;
  q[75] = 0x01, q[76] = 0x02, q[77] = 0x03, q[78] = 0x04, q[79] = 0x05, q[80] = 0x06;
  q[81] = 0x02, q[82] = 0x58;  // 600
  q[83] = 0x04, q[84] = 0xB0;  // 1200
  q[85] = 0x0A, q[86] = 0x00;
  q[87] = 0xFF, q[88] = 0xFF;
  q[89] = 0x12, q[90] = 0x34;
  q[92] = 5;
  q[93] = 0x80 | 0x02;
  q[94] = 0x20 | 0x04;
  q[95] = 0x04;
  return q;
}

TEST(CapabilityRecords, ScannerAbilityFieldByField) {
  auto q = SampleInquiry();
  ScannerAbility a;
  // Fills the record with a pattern that is not zero, so the zero expected in reserved1E must have
  // been written by the function.
  std::memset(&a, 0xCC, sizeof a);
  FillScannerAbility(q.data(), false, a);
  // The short record cuts its texts to 7 and 3 characters: "TRX9 D300 DUPLEX" becomes "TRX9 D3"
  // and "1.23" becomes "1.2".
  EXPECT_STREQ(a.ProductName, "TRX9 D3");
  EXPECT_STREQ(a.Revision, "1.2");
  EXPECT_EQ(a.wInquiry89, 0x1234);
  EXPECT_EQ(a.wOpticalXRes, 600);
  EXPECT_EQ(a.wOpticalYRes, 1200);
  EXPECT_EQ(a.byTypeCode, 0x89);
  EXPECT_EQ(a.byOne, 1);
  EXPECT_EQ(a.byColorType, 0xA0);
  EXPECT_EQ(a.byInquiry62, 0x04);
  EXPECT_EQ(a.wMaxXRes, 600);
  EXPECT_EQ(a.wMaxYRes, 1200);
  EXPECT_EQ(a.wMaxWidth, 0x0A00);
  EXPECT_EQ(a.wMaxLength, 0xFFFF);
  EXPECT_EQ(a.byInquiry63, 0x63);
  EXPECT_EQ(a.byFlag20, 1);
  EXPECT_EQ(a.byFlag21, 1);
  EXPECT_EQ(a.wInquiry77, 0x0304);
  EXPECT_EQ(a.wInquiry79, 0x0506);
  EXPECT_EQ(a.reserved1E, 0);
  // Without the explicit-resolution bit the 600 is ignored, and the code 3 in byte 38 gives 300
  // dpi. The changes to bytes 36 and 50 turn the colour type to 0xC0 and byFlag20 to 0.
  q[39] = 0;
  q[36] = 0x10;
  q[50] = 0x08;
  FillScannerAbility(q.data(), false, a);
  EXPECT_EQ(a.wOpticalXRes, 300);
  EXPECT_EQ(a.byColorType, 0xC0);
  EXPECT_EQ(a.byFlag20, 0);
}

TEST(CapabilityRecords, ScannerAbilityExFieldsAndFlags) {
  ResetDebugValueCache();
  auto q = SampleInquiry();
  ScannerAbilityEx a;
  ASSERT_TRUE(FillScannerAbilityEx(q.data(), "USB HIGH", "USB", 0, false, a));
  EXPECT_STREQ(a.Vendor, "VELMORA");
  // The extended record keeps 15 of the 16 product characters, so the final X is lost, but all
  // four of the revision.
  EXPECT_STREQ(a.Product, "TRX9 D300 DUPLE");
  EXPECT_STREQ(a.Revision, "1.23");
  EXPECT_STREQ(a.InterfaceName, "USB HIGH");
  EXPECT_STREQ(a.PortName, "USB");
  EXPECT_EQ(a.wColorFlags, 0xA0);
  EXPECT_EQ(a.wOpticalRes[0], 600);
  EXPECT_EQ(a.wOpticalRes[1], 1200);
  EXPECT_EQ(a.wInquiry77, 0x0304);  // byte 39 bit 7 clear
  EXPECT_EQ(a.wInquiry75, 0x0102);
  EXPECT_EQ(a.dwInquiry65, 0x04030201u);
  EXPECT_EQ(a.wMaxXRes, 600);
  EXPECT_EQ(a.wMaxLength, 0xFFFF);
  EXPECT_EQ(a.byButtons, 5);
  EXPECT_EQ(a.wInquiry62, 4);
  EXPECT_EQ(a.byLineArtBound, 32);
  EXPECT_EQ(a.byGrayBound, 16);
  EXPECT_EQ(a.byColorBound, 8);
  EXPECT_EQ(a.byHalftoneBound, 32);
  EXPECT_EQ(a.byBound70, 64);
  EXPECT_EQ(a.byBound71, 4);
  // 39: 0x5 + 0x00100000; 50: 0x10000000 0x00800000 0x004C0000 0x03000000 0x04000000; 87/88 FF: 0x400;
  // 52 bit 1: 0x4000; 94: 0x8000; always 0x00210000.
  EXPECT_EQ(a.dwFlags44, 0x5u | 0x00100000u | 0x10000000u | 0x00800000u | 0x004C0000u | 0x03000000u |
                             0x04000000u | 0x400u | 0x4000u | 0x8000u | 0x00210000u);
  // initial | 39 bit 7 clear | 50 bit 7 | 50 bit 6 | 50 bit 4 | 62 & 0x64
  EXPECT_EQ(a.dwFlags48, 0x82410BF7u | 0x01000000u | 0x00300000u | 0x78000000u | 0x2000u | 0x8u);
  // 39&3: 0x200; 50 bit 4: 0x2; 51 bit 1: 0x800; 52 bit 0: 0x80; 93 bit 7: 0x20, bit 1: 0x400;
  // 94 bit 5: 0x2000; 95 bit 2: 0x40000; always 0x80000.
  EXPECT_EQ(a.dwFlags72, 0x200u | 0x2u | 0x800u | 0x80u | 0x20u | 0x400u | 0x2000u | 0x40000u | 0x80000u);
  // 51 bit 1: 0x1000; 52 bit 1: 0x80000000, bit 0: 0x4; 93 bit 7: 0x8, bit 1: 0x10; 94 bit 2: 0x80; 0x800.
  EXPECT_EQ(a.dwFlags76, 0x1000u | 0x80000000u | 0x4u | 0x8u | 0x10u | 0x80u | 0x800u);
}

TEST(CapabilityRecords, ExtendedRecordStopsWhenByte39Bit2IsClear) {
  auto q = SampleInquiry();
  q[39] = 0x20 | 0x10;  // explicit resolutions, 0x72 bit 1; no extended record
  ScannerAbilityEx a;
  EXPECT_FALSE(FillScannerAbilityEx(q.data(), "USB", "USB", 0, false, a));
  EXPECT_STREQ(a.Vendor, "VELMORA");
  EXPECT_EQ(a.wOpticalRes[3], 1200);
  EXPECT_EQ(a.dwFlags72, 0x2u);
  EXPECT_EQ(a.dwFlags44, 0x5u | 0x00100000u);
  // Byte 55 holds 16, so a zero shows that the function returned before it copied the bounds. The
  // texts and resolutions checked above are filled in even though the result is false.
  EXPECT_EQ(a.byGrayBound, 0);  // not reached
}

TEST(CapabilityRecords, BoundOverridesApplyInOrder) {
  ResetDebugValueCache();
  auto q = SampleInquiry();
  // Clears the bit that sets 0x2000 in dwFlags72, so the flag found below can come only from the
  // option.
  q[94] = 0;
  ScannerAbilityEx a;
  ASSERT_TRUE(FillScannerAbilityEx(q.data(), "USB", "USB", option::kByteBounds | option::kSingleStreamDuplex,
                                   false, a));
  EXPECT_EQ(a.byLineArtBound, 8);
  EXPECT_EQ(a.byGrayBound, 1);
  EXPECT_EQ(a.byColorBound, 1);
  EXPECT_NE(a.dwFlags72 & 0x2000u, 0u);  // duplex by option bit
  // A value that none of the sample's bounds has. With the calibration option, the line art,
  // halftone and byte 70 bounds are all expected to take over this grey bound.
  q[55] = 24;
  ASSERT_TRUE(FillScannerAbilityEx(q.data(), "USB", "USB", option::kCalibrationColour, false, a));
  EXPECT_EQ(a.byLineArtBound, 24);
  EXPECT_EQ(a.byHalftoneBound, 24);
  EXPECT_EQ(a.byBound70, 24);
}

// --- firmware --------------------------------------------------------------------------

TEST(Firmware, VersionTextAndFileName) {
  // The digits around the dot form one number, so "1.23" gives 123. Four characters without the
  // dot give 0.
  EXPECT_EQ(FirmwareVersion(reinterpret_cast<const uint8_t*>("1.23")), 123);
  EXPECT_EQ(FirmwareVersion(reinterpret_cast<const uint8_t*>("123 ")), 0);
  test::ScopedEnv sys("TRX9_SYSDIR", "/opt/sys");
  auto name = [](const char* product) {
    uint8_t field[16];
    // Imitates the product field of an INQUIRY answer: 16 bytes, padded with blanks and without a
    // terminator. The length is capped at 16, which "../../etc/passwd" fills exactly.
    std::memset(field, ' ', 16);
    std::memcpy(field, product, std::min<size_t>(16, std::strlen(product)));
    return FirmwareFileName(field);
  };
  EXPECT_EQ(name("TRX9 S100"), "/opt/sys/TRX9 S100.bin");
  EXPECT_EQ(name(""), "");
  // The product text comes from the device and becomes part of a path. Separators, a lone "..",
  // and control characters therefore give an empty name instead of a path that leaves the system
  // folder.
  EXPECT_EQ(name("../../etc/passwd"), "");
  EXPECT_EQ(name(".."), "");
  EXPECT_EQ(name("a\\b"), "");
  EXPECT_EQ(name("x\ny"), "");
}

class FirmwareDownload : public ScannerTest {
 protected:
  // A device asking for firmware, product "TRX9 S100", board version `board`.
  std::unique_ptr<CBSR4Scan> Scanner(const char* board) {
    std::vector<uint8_t> inquiry(96, ' ');
    inquiry[0] = 6;
    std::memcpy(&inquiry[16], "TRX9 S100", 9);
    std::memcpy(&inquiry[32], board, 4);
    UseUsb([this, inquiry] {
      auto io = NewFake(inquiry);
      // Overrides the zeros from NewFake; the 1 in the first byte is what makes the device ask for
      // a download.
      fake_->answers[FakeTransport::Key(0x28, 0x90)] = {0, {1, 0, 0, 0, 0, 0, 0, 0}};
      return io;
    });
    auto scanner = std::make_unique<CBSR4Scan>();
    // Drops the commands of the construction, so a test sees only what its own calls send.
    sent_.clear();
    return scanner;
  }
  // An image that names the product (minus its last character) with a version 16 bytes on.
  void WriteImage(const char* version) {
    std::string image = "\x01\x02\xFFhead TRX9 S10";
    // The shortened name "TRX9 S10" has 8 characters, so 8 dots put the version 16 bytes after the
    // start of the name.
    image += std::string(16 - 8, '.');
    image += version;
    image += "tail";
    dir_.Write("TRX9 S100.bin", image);
    image_ = image;
  }
  // Returns the first SEND of type 0x90, or null if none was sent. The pointer leads into sent_
  // and is invalid once more commands are recorded or the list is cleared.
  const Sent* FindSend() {
    for (const Sent& s : sent_) {
      if (s.command[0] == 0x2A && s.command[2] == 0x90) return &s;
    }
    return nullptr;
  }
  std::string image_;
};

TEST_F(FirmwareDownload, NewerImageIsSentWithItsChecksum) {
  WriteImage("1.24");
  auto scanner = Scanner("1.23");
  EXPECT_TRUE(scanner->DownLoadFirmware(0));
  const Sent* send = FindSend();
  ASSERT_NE(send, nullptr);
  uint32_t sum = 0;
  // The loop variable is unsigned so that the image's 0xFF adds 255 rather than -1.
  for (unsigned char c : image_) sum += c;
  ASSERT_EQ(send->dataOut.size(), image_.size() + 4);
  EXPECT_EQ(std::string(send->dataOut.begin(), send->dataOut.end() - 4), image_);
  // The checksum follows the image low byte first; the first and last of its four bytes are
  // compared. The length in the command is stored high byte first and includes those four bytes:
  // 32 + 4 = 36 for this image.
  EXPECT_EQ(send->dataOut[image_.size()], sum & 0xFF);
  EXPECT_EQ(send->dataOut[image_.size() + 3], sum >> 24);
  uint32_t length = send->command[6] << 16 | send->command[7] << 8 | send->command[8];
  EXPECT_EQ(length, image_.size() + 4);
  EXPECT_EQ(sent_.back().command, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));  // TEST UNIT READY
}

TEST_F(FirmwareDownload, EqualVersionIsNotSentUnlessTheCheckIsOff) {
  WriteImage("1.23");
  auto scanner = Scanner("1.23");
  EXPECT_TRUE(scanner->DownLoadFirmware(0));
  EXPECT_EQ(FindSend(), nullptr);
  EXPECT_NE(Log().find("Firmware file version : File=123 Board=123"), std::string::npos);
  // TRX9_WINDIR points at this folder. The file is written between two downloads on the same
  // scanner, so the setting must be read anew for the second.
  dir_.Write("win.ini", "[CALI_INFO]\r\nCheckFirmVersion=0\r\n");
  sent_.clear();
  EXPECT_TRUE(scanner->DownLoadFirmware(0));
  EXPECT_NE(FindSend(), nullptr);
}

TEST_F(FirmwareDownload, ChecksumOfThreeBytes) {
  // These three bytes hold neither a name nor a version, hence the version check is switched off.
  // The sum 1 + 2 + 255 = 258 = 0x0102 goes out as 02 01 00 00.
  dir_.Write("TRX9 S100.bin", std::string("\x01\x02\xFF", 3));
  dir_.Write("win.ini", "[CALI_INFO]\r\nCheckFirmVersion=0\r\n");
  auto scanner = Scanner("1.23");
  EXPECT_TRUE(scanner->DownLoadFirmware(0));
  ASSERT_NE(FindSend(), nullptr);
  EXPECT_EQ(FindSend()->dataOut, (std::vector<uint8_t>{1, 2, 0xFF, 0x02, 0x01, 0x00, 0x00}));
}

TEST_F(FirmwareDownload, MissingImageIsTrueWith166AndATestUnitReady) {
  auto scanner = Scanner("1.23");
  // A missing file does not fail the call: 166 records it, and the closing TEST UNIT READY decides
  // the result, as the second call shows with 164.
  EXPECT_TRUE(scanner->DownLoadFirmware(0));
  EXPECT_EQ(LastStatus(), 166u);
  EXPECT_EQ(FindSend(), nullptr);
  EXPECT_EQ(sent_.back().command, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  fake_->answers[FakeTransport::Key(0x00)].error = 164;  // and not ready after all
  EXPECT_FALSE(scanner->DownLoadFirmware(0));
  EXPECT_EQ(LastStatus(), 164u);
}

}  // namespace
}  // namespace trx9
