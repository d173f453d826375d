// SPDX-License-Identifier: MIT
// Shading calibration and the raw read-outs over a recording transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "diag/log.h"
#include "diag/operation.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "fake_transport.h"
#include "pages/page_buffer.h"
#include "scanner/calibration.h"
#include "temp_dir.h"
#include "transport/device_table.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;

// Operation codes in byte 0 of the commands these tests compare. Byte 2 holds the data type code,
// byte 5 the colour plane of a gain send, and bytes 6 to 8 the transfer length, high byte first:
// 300 bytes appear as 0, 0x01, 0x2C.
constexpr uint8_t kRead = 0x28, kSend = 0x2A;

// Sample and gain data travel low byte first, so 0x4000 becomes 00 40. The header built by
// Format::Bytes is the other way round, so the two helpers can't be swapped.
std::vector<uint8_t> Le16s(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values)
    out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
  return out;
}

// Builds the 32-byte reply to the 0x60 read that opens a calibration. The defaults describe two
// pixels with one single-byte line and state 0, which is enough for a full calibration, so a test
// sets just the fields it is about.
struct Format {
  uint16_t width = 2;
  uint8_t bytes = 1, lines = 1, state = 0, flags = 0;
  std::array<uint16_t, 3> targets{1, 2, 3};
  uint16_t mono = 0;

  // Multi-byte fields are written high byte first: width in bytes 0 and 1, the red, green and blue
  // targets in bytes 9 to 14, the monochrome target in bytes 22 and 23. Bytes not set here stay
  // zero.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f(32, 0);
    f[0] = static_cast<uint8_t>(width >> 8), f[1] = static_cast<uint8_t>(width);
    f[2] = bytes, f[3] = lines, f[4] = state, f[5] = flags;
    for (int c = 0; c < 3; ++c)
      f[9 + 2 * c] = static_cast<uint8_t>(targets[c] >> 8), f[10 + 2 * c] = static_cast<uint8_t>(targets[c]);
    f[22] = static_cast<uint8_t>(mono >> 8), f[23] = static_cast<uint8_t>(mono);
    return f;
  }
};

// Runs the driver code against a FakeTransport that logs commands in sent_ and replies from its
// answers table. Member order matters: registry_ is built from dir_, and sent_ is declared before
// state_ so that it outlives the transport writing to it.
class CalibrationTest : public ::testing::Test {
 protected:
  CalibrationTest() : registry_("TRX9_REGISTRY", dir_.File("registry.reg")) {
    // The registry file has to exist before LoadSettings reads it. SAVEPATH sends the dump files
    // into the temporary directory, where the dump tests look for them; the trailing slash is part
    // of the value.
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n");
    LoadSettings();
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
    // Tests change row_.Options or row_.ProductId later without registering the row again, and
    // expect the driver to see the change. The same goes for inquiry_, which state_ reaches
    // through a pointer.
    SetCurrentDeviceConfig(&row_);
    auto io = std::make_unique<FakeTransport>(&sent_);
    // state_.io takes ownership on the next line; fake_ is just a view for adding answers and is
    // valid as long as state_.io is not replaced.
    fake_ = io.get();
    state_.io = std::move(io);
    state_.inquiry = inquiry_.data();
    inquiry_[50] = 0x10;  // calibration
  }
  ~CalibrationTest() override {
    // The registered pointer refers to a member of this fixture, so it is withdrawn before row_ is
    // destroyed.
    SetCurrentDeviceConfig(nullptr);
    LoggerStop();
  }
  // Sets the reply for one operation and data type code, replacing an earlier one. A reply stays
  // in place for later calls, and a non-zero error makes that command fail with this status.
  void Answer(uint8_t op, uint8_t code, std::vector<uint8_t> data, uint32_t error = 0) {
    fake_->answers[FakeTransport::Key(op, code)] = {error, std::move(data)};
  }
  // Picks the sends of one data type out of the command record, in the order they went out, so an
  // index into the result is the position among those sends.
  std::vector<Sent> SendsOf(uint8_t code) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.command[0] == kSend && s.command[2] == code) out.push_back(s);
    }
    return out;
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  test::TempDir dir_;
  test::ScopedEnv registry_;
  DeviceConfig row_{0x1209, 0x0001, 256, 0};
  std::array<uint8_t, 96> inquiry_{};
  std::vector<Sent> sent_;
  FakeTransport* fake_ = nullptr;
  ScannerState state_;
};

TEST(LevelOf, DropsAThirdOfTheSamplesSmallestHalfFirst) {
  struct Case {
    std::vector<uint32_t> samples;
    uint32_t level;
  };
  // With four samples 1000 goes and (4 + 6 + 8) / 3 gives 6. With ten, the remaining seven add up
  // to 77, which gives 11. The mean 3.5 of the last case is rounded down to 3.
  for (Case c : {Case{{7}, 7}, Case{{9, 1, 5}, 5}, Case{{4, 6, 8, 1000}, 6},
                 // Ten: the smallest and the two largest go, seven remain.
                 Case{{0, 10, 10, 10, 10, 10, 10, 17, 900, 1000}, 11}, Case{{3, 4}, 3}}) {
    EXPECT_EQ(LevelOf(c.samples), c.level);
  }
}

TEST(CalibrationGain, UnityAtTargetClampedBothWays) {
  struct Case {
    uint16_t target;
    uint32_t level;
    uint16_t gain;
  };
  // The gain is target × 256 × 0x4000 / level, held between 0x4000 and 0xFFFF. Half the target
  // level gives 0x8000; twice the target would give 0x2000 and is raised to 0x4000; level 1
  // overflows the range and ends at 0xFFFF. The last case is 0x1800 / 0x1000 = 1.5 times unity, so
  // 0x6000.
  for (Case c : {Case{200, 200 * 256, 0x4000}, Case{200, 100 * 256, 0x8000}, Case{200, 1, 0xFFFF},
                 Case{200, 400 * 256, 0x4000}, Case{0x18, 0x1000, 0x6000}}) {
    EXPECT_EQ(CalibrationGain(c.target, c.level), c.gain) << c.target << " " << c.level;
  }
}

TEST_F(CalibrationTest, NeedTestDecidesBeforeAnyRawRead) {
  struct Case {
    uint8_t state;
    bool extBit;
    bool calibrates;
  };
  // State 3 skips calibration and state 1 runs it, whatever the bit. State 0 depends on bit 0x4000
  // of the firmware's ExtScanParam: clear calibrates, set skips.
  for (Case c : {Case{3, false, false}, Case{0, false, true}, Case{1, false, true}, Case{1, true, true},
                 Case{0, true, false}, Case{3, true, false}}) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " bit " << c.extBit);
    sent_.clear();
    Format f;
    f.state = c.state;
    Answer(kRead, 0x60, f.Bytes());
    state_.fw.ExtScanParam = c.extBit ? 0x4000 : 0;
    ASSERT_TRUE(DoCalibration(state_));
    EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{kRead, 0, 0x60, 0, 0x0A, 0x0D, 0, 0, 32, 0}));
    // A full run is the format read, the raw read and one gain send. A skipped one stops after the
    // format read and still returns true.
    EXPECT_EQ(sent_.size(), c.calibrates ? 3u : 1u);
  }
  EXPECT_NE(Log().find("Calibration is no need"), std::string::npos);
}

// Colour data is red, green, blue per pixel; gains go out one plane after another.
TEST_F(CalibrationTest, ColourThreePlanes) {
  row_.Options = option::kCalibrationColour;
  state_.fw.ScanMode = 2;
  Format f;
  // Three lines with colour data mean one sample per colour and pixel, so the raw read asks for 2
  // pixels × 3 colours × 2 bytes = 12 bytes. Bit 0 of flags asks for the gains in three separate
  // sends.
  f.bytes = 2, f.lines = 3, f.flags = 1, f.targets = {1, 2, 3};
  Answer(kRead, 0x60, f.Bytes());
  // Pixel 0: red at target, green at half, blue dead; pixel 1: red and green too bright.
  Answer(kRead, 0x62, Le16s({256, 256, 0, 512, 1024, 384}));
  ASSERT_TRUE(DoCalibration(state_));
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(sent_[1].command, (std::vector<uint8_t>{kRead, 0, 0x62, 0, 0x0A, 0x0D, 0, 0, 12, 0}));
  auto sends = SendsOf(0x82);
  ASSERT_EQ(sends.size(), 3u);
  // Targets scale by 256, so red aims at 256, green at 512 and blue at 768. Pixel 0 reads 256,
  // 256, 0 and gets unity, double and the upper limit; pixel 1 reads 512, 1024, 384, so red and
  // green are held at 0x4000 and blue gets 768 / 384 = double.
  std::vector<uint8_t> planes[3] = {Le16s({0x4000, 0x4000}), Le16s({0x8000, 0x4000}),
                                    Le16s({0xFFFF, 0x8000})};
  for (uint8_t q = 0; q < 3; ++q) {
    EXPECT_EQ(sends[q].command, (std::vector<uint8_t>{kSend, 0, 0x82, 0, 0, q, 0, 0, 4, 0}));
    EXPECT_EQ(sends[q].dataOut, planes[q]);
  }
  std::string log = Log();
  for (const char* line : {"Calibration format", "Calibration data", "Calibration send"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(CalibrationTest, ColourLayoutAndSinglePlaneSend) {
  struct Case {
    uint32_t options;
    uint8_t fwMode, fwFilter, flags;
    bool colour;
    size_t sends;
  };
  // With the colour option, modes 0 and 2 read colour data (0x62) if the firmware filter is 0;
  // filter 1 or mode 3 falls back to 0x61. Mode 4 reads colour even without the option and with a
  // filter set. Bit 0 of flags splits the gains into three sends for colour data; with 0x61 data
  // it has no effect and one send remains.
  for (Case c : {Case{option::kCalibrationColour, 0, 0, 0, true, 1},
                 Case{option::kCalibrationColour, 2, 1, 1, false, 1},
                 Case{option::kCalibrationColour, 3, 0, 1, false, 1}, Case{0, 2, 0, 1, false, 1},
                 Case{0, 4, 3, 1, true, 3}}) {
    SCOPED_TRACE(testing::Message() << "options " << c.options << " mode " << int(c.fwMode));
    sent_.clear();
    row_.Options = c.options;
    state_.fw.ScanMode = c.fwMode;
    state_.fw.ColorFilter = c.fwFilter;
    Format f;
    f.lines = 3, f.flags = c.flags, f.targets = {1, 2, 3};
    Answer(kRead, 0x60, f.Bytes());
    Answer(kRead, c.colour ? 0x62 : 0x61, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(DoCalibration(state_));
    EXPECT_EQ(sent_[1].command[2], c.colour ? 0x62 : 0x61);
    auto sends = SendsOf(0x82);
    ASSERT_EQ(sends.size(), c.sends);
    if (c.sends == 1) {
      EXPECT_EQ(sends[0].command[5], 2);  // blue's qualifier, W gains
      // Two pixels with a 16-bit gain apiece.
      EXPECT_EQ(sends[0].dataOut.size(), 4u);
    }
  }
}

// Monochrome: samples of a pixel are a line apart; the target follows the caller's filter.
TEST_F(CalibrationTest, MonochromeTargetAndLineStride) {
  struct Case {
    uint8_t filter;
    bool monoBit;
    uint16_t gain0;
  };
  // Filters 1, 2 and 3 choose the red, green or blue target, whether the inquiry bit is set or
  // not. Filters 0 and 4 use the monochrome target 0x14 when the bit is set; filter 0 without it
  // takes green's 0x18.
  for (Case c : {Case{1, false, 0x4000}, Case{2, true, 0x6000}, Case{3, false, 0x7000},
                 Case{0, false, 0x6000}, Case{0, true, 0x5000}, Case{4, true, 0x5000}}) {
    SCOPED_TRACE(testing::Message() << "filter " << int(c.filter) << " bit " << c.monoBit);
    sent_.clear();
    inquiry_[52] = c.monoBit ? 0x80 : 0;
    state_.ap.ColorFilter = c.filter;
    Format f;
    f.bytes = 2, f.lines = 4, f.targets = {0x10, 0x18, 0x1C}, f.mono = 0x14;
    Answer(kRead, 0x60, f.Bytes());
    // Four lines of two pixels; the brightest sample of each pixel is dropped.
    Answer(kRead, 0x61, Le16s({0x1000, 0x2000, 0xFF00, 0x2000, 0x1000, 0xFF00, 0x1000, 0x2000}));
    ASSERT_TRUE(DoCalibration(state_));
    auto sends = SendsOf(0x82);
    ASSERT_EQ(sends.size(), 1u);
    // After the 0xFF00 sample is dropped, pixel 0 has level 0x1000 and pixel 1 has 0x2000, so
    // pixel 1 needs half the gain, but not below 0x4000. For target 0x1C pixel 0 gets 0x7000, and
    // pixel 1's 0x3800 is raised to 0x4000.
    uint16_t gain1 = static_cast<uint16_t>(std::max(0x4000, c.gain0 / 2));
    EXPECT_EQ(sends[0].dataOut, Le16s({c.gain0, gain1}));
  }
}

// Checks which status each failure leaves and after how many commands the run stops. An unusable
// format is refused with 123 straight after the format read, before raw data is requested.
TEST_F(CalibrationTest, FailuresAndUnusableFormats) {
  struct Case {
    const char* name;
    Format format;
    uint8_t failing;  // data type code of the failing command, 0 for none
    uint32_t status;
    size_t commands;
  };
  Format good;
  good.lines = 3, good.flags = 1;
  Format twoBytes = good, zeroWidth = good, colourOfTwo = good;
  // Despite its name this format announces three bytes per sample; one and two are the sizes that
  // the other tests calibrate with.
  twoBytes.bytes = 3;
  zeroWidth.width = 0;
  // Colour data needs at least one line for each of the three colours.
  colourOfTwo.lines = 2;
  for (const Case& c : {Case{"format", good, 0x60, 250, 1}, Case{"raw", good, 0x62, 154, 2},
                        Case{"gains", good, 0x82, 116, 3}, Case{"bytes per sample", twoBytes, 0, 123, 1},
                        Case{"width", zeroWidth, 0, 123, 1}, Case{"lines", colourOfTwo, 0, 123, 1}}) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    // Replies persist, so without this the error of the previous case would fail the next one too.
    fake_->answers.clear();
    row_.Options = option::kCalibrationColour;
    state_.fw.ScanMode = 2;
    Answer(kRead, 0x60, c.format.Bytes());
    // For a failing format read this replaces the good reply set just above with the same bytes
    // plus an error.
    if (c.failing != 0)
      Answer(c.failing == 0x82 ? kSend : kRead, c.failing,
             c.failing == 0x60 ? c.format.Bytes() : std::vector<uint8_t>{}, c.status);
    // Calls expected to fail go through Operation, and the status is read from LastStatus
    // afterwards.
    EXPECT_FALSE(Operation([&] { return DoCalibration(state_); }));
    EXPECT_EQ(LastStatus(), c.status);
    EXPECT_EQ(sent_.size(), c.commands);
  }
  // Without the capability nothing goes out.
  sent_.clear();
  inquiry_[50] = 0;
  EXPECT_FALSE(Operation([&] { return DoCalibration(state_); }));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CalibrationTest, DumpsAtDebugLevelThree) {
  Format f;
  f.lines = 2, f.targets = {1, 2, 3}, f.flags = 0x80;
  Answer(kRead, 0x60, f.Bytes());
  Answer(kRead, 0x61, {0x01, 0x02, 0x03, 0x04});
  state_.debugLevel = 1;
  ASSERT_TRUE(DoCalibration(state_));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Cali.Raw")));

  // The second run reuses the replies set above; just the debug level differs, so the files
  // checked below come from level 3.
  state_.debugLevel = 3;
  ASSERT_TRUE(DoCalibration(state_));
  EXPECT_EQ(dir_.Read("CaliRaw.txt"), "CaliRaw\r\nbyte per pixel = 1\r\nWidth = 2\r\nLength = 2\r\n");
  EXPECT_EQ(dir_.Read("Cali.Raw"), std::string("\x01\x02\x03\x04", 4));
  std::string h = dir_.Read("CaliH.Raw");
  // A 44-byte header, then 12 bytes of image: the four grey samples, each written three times.
  ASSERT_EQ(h.size(), 44u + 12u);
  // The casts to unsigned matter: where char is signed, the byte 0x80 checked at offset 20 would
  // otherwise be widened to a negative number and spoil the combined value.
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(h[at]) | static_cast<uint8_t>(h[at + 1]) << 8; };
  EXPECT_EQ(h.substr(0, 4), "ILAC");  // 0x43414C49, little-endian
  EXPECT_EQ(u16(4), 3);
  EXPECT_EQ(u16(6), 8);
  EXPECT_EQ(u16(8), 2);
  EXPECT_EQ(u16(10), 2);
  EXPECT_EQ(u16(12), 6);
  EXPECT_EQ(u16(14), 2);
  EXPECT_EQ(u16(16), 12);
  EXPECT_EQ(u16(20), 0x80);
  EXPECT_EQ(h.substr(44), std::string("\x01\x01\x01\x02\x02\x02\x03\x03\x03\x04\x04\x04", 12));
  // One gain plane went out, under blue's qualifier, so there is a blue file with 2 pixels × 2
  // bytes and no red one.
  EXPECT_EQ(dir_.Read("CaliB.Raw").size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("CaliR.Raw")));
}

TEST_F(CalibrationTest, ReadOutsAndErase) {
  std::vector<uint8_t> geometry(32);
  // Multiples of 7 up to 217 fit a byte and are all different, so a shifted or swapped byte in the
  // copy would show.
  for (size_t i = 0; i < 32; ++i) geometry[i] = static_cast<uint8_t>(i * 7);
  Answer(kRead, 0x70, geometry);
  uint8_t format[32] = {};
  ASSERT_TRUE(ReadCaliFormat(state_, format));
  EXPECT_EQ(std::vector<uint8_t>(format, format + 32), geometry);
  EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{kRead, 0, 0x70, 0, 0x0A, 0x0D, 0, 0, 32, 0}));

  uint8_t raw[300];
  // Bit 0x02 of inquiry byte 93 announces this read-out. Without it the call fails with 151 and
  // sends nothing, so the command count stays at one.
  EXPECT_FALSE(Operation([&] { return ReadPRNURaw(state_, raw, sizeof raw); }));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_EQ(sent_.size(), 1u);
  inquiry_[93] = 0x02;
  ASSERT_TRUE(ReadPRNURaw(state_, raw, sizeof raw));
  EXPECT_EQ(sent_[1].command, (std::vector<uint8_t>{kRead, 0, 0x71, 0, 0x0A, 0x0D, 0, 0x01, 0x2C, 0}));

  ASSERT_TRUE(EraseIRBaseValue(state_));
  EXPECT_EQ(sent_[2].command, (std::vector<uint8_t>{kSend, 0, 0xA3, 0, 0, 0, 0, 0, 8, 0}));
  // The erase is a send of eight zero bytes.
  EXPECT_EQ(sent_[2].dataOut, std::vector<uint8_t>(8, 0));
  Answer(kSend, 0xA3, {}, 154);
  EXPECT_FALSE(Operation([&] { return EraseIRBaseValue(state_); }));
  EXPECT_EQ(LastStatus(), 154u);
}

// Adds a device and scan set-up in which one background line is 600 pixels of 8 bits, so 600
// bytes. The read lengths and buffer sizes in the tests below are multiples or near misses of that
// figure.
class BackgroundTest : public CalibrationTest {
 protected:
  BackgroundTest() {
    inquiry_[85] = 0x02, inquiry_[86] = 0x58;  // 600
    state_.fw.XRes = 300;                      // 600 pixels
    state_.fw.BitPerPixel = 8;
    state_.ap.ScanMode = 2;
    // This bit announces background reading; UnsupportedDevicesAndFailures clears it to reach the
    // other paths.
    inquiry_[95] = 0x04;
  }
  // The byte counts requested by the 0x9B reads, in order, which show both the number of sides
  // read and the lines per side.
  std::vector<uint32_t> ReadLengths() const {
    std::vector<uint32_t> out;
    for (const Sent& s : sent_) {
      if (s.command[0] == kRead && s.command[2] == 0x9B) out.push_back(s.requested);
    }
    return out;
  }
};

TEST_F(BackgroundTest, LineArtAndHalftoneOnlyFillTheCallersBuffer) {
  for (uint8_t mode : {0, 1}) {
    state_.ap.ScanMode = mode;
    std::vector<uint8_t> buffer(10, 0x55);
    ASSERT_TRUE(GetBackgroundRaster(state_, buffer.data(), 10));
    EXPECT_EQ(buffer, std::vector<uint8_t>(10, 0));
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(BackgroundTest, LinesAreClampedAndDuplexReadsTwice) {
  struct Case {
    uint8_t lines, method;
    std::vector<uint32_t> reads;
  };
  // The line count is held between 1 and 50: 0 reads 600 bytes and 80 reads 50 × 600 = 30000. Scan
  // method 4 reads front and rear separately, and the raster keeps both.
  for (const Case& c :
       {Case{0, 1, {600}}, Case{80, 1, {30000}}, Case{7, 1, {4200}}, Case{2, 4, {1200, 1200}}}) {
    SCOPED_TRACE(int(c.lines));
    sent_.clear();
    state_.ap.byBackgroundLines = c.lines;
    state_.ap.ScanMethod = c.method;
    // A null buffer of length 0 is accepted: the raster in state_ is filled and nothing is copied
    // out.
    ASSERT_TRUE(GetBackgroundRaster(state_, nullptr, 0));
    EXPECT_EQ(ReadLengths(), c.reads);
    EXPECT_EQ(state_.BackgroundRaster.size(), c.reads.size() * c.reads[0]);
  }
  EXPECT_NE(Log().find("read pre image size=1200 width=600"), std::string::npos);
  EXPECT_NE(Log().find("bit per pixel = 8"), std::string::npos);
}

// Each background READ delivers its own fill value: 0xA0 for the first, 0xA1 next.
class SidesTransport : public FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  uint32_t ExecuteIn(const uint8_t* cmd, uint32_t len, uint8_t* buf, uint32_t n, uint32_t* got) override {
    // The base class runs first because it records the command and writes its own reply into the
    // buffer; the fill value then overwrites that reply.
    uint32_t error = FakeTransport::ExecuteIn(cmd, len, buf, n, got);
    if (cmd[2] == 0x9B) std::memset(buf, next++, n);
    return error;
  }
  uint8_t next = 0xA0;
};

TEST_F(BackgroundTest, CallersCopyComesFromTheFrontOrTheStoredRear) {
  state_.ap.ScanMethod = 4;
  // This destroys the transport fake_ points to, so Answer must not be called in the rest of this
  // test.
  state_.io = std::make_unique<SidesTransport>(&sent_);
  std::vector<uint8_t> buffer(1000, 0);
  ASSERT_TRUE(GetBackgroundRaster(state_, buffer.data(), 1000));
  // The raster holds 1200 bytes, 600 per side. The request for 1000 fits it, yet the copy ends
  // with the front side and leaves the remaining 400 bytes alone.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA0), 600);  // the front image, not more
  EXPECT_EQ(buffer[600], 0);
  state_.RearPageInMemory = true;
  ASSERT_TRUE(GetBackgroundRaster(state_, buffer.data(), 1000));
  // The second call reads both sides again, as 0xA2 and 0xA3. With the rear page in memory the
  // caller gets the second of them.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA3), 600);
}

TEST_F(BackgroundTest, UnsupportedDevicesAndFailures) {
  std::vector<uint8_t> buffer(600, 0x55);
  // Asking for more than the raster holds.
  EXPECT_FALSE(Operation([&] { return GetBackgroundRaster(state_, buffer.data(), 601); }));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_TRUE(sent_.empty());

  // Neither announced nor listed: the raster is filled, the caller's buffer is not written.
  inquiry_[95] = 0;
  ASSERT_TRUE(GetBackgroundRaster(state_, buffer.data(), 600));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(buffer[0], 0x55);
  EXPECT_NE(Log().find("Machine do not support fill buffer only."), std::string::npos);

  // Listed without the INQUIRY bit: read.
  row_.ProductId = 0x0003;
  ASSERT_TRUE(GetBackgroundRaster(state_, buffer.data(), 600));
  EXPECT_EQ(ReadLengths().size(), 1u);

  // A failing READ leaves a padded raster and its code.
  Answer(kRead, 0x9B, std::vector<uint8_t>(600, 0xEE), 154);
  EXPECT_FALSE(Operation([&] { return GetBackgroundRaster(state_, buffer.data(), 600); }));
  EXPECT_EQ(LastStatus(), 154u);
  // The 0xEE bytes that came with the error are not kept; the raster is zeros at its full size.
  EXPECT_EQ(state_.BackgroundRaster, std::vector<uint8_t>(600, 0));
  EXPECT_NE(Log().find("Machine seems do not support. I fill buffer only."), std::string::npos);
}

TEST_F(BackgroundTest, ACallerWidthOfItsOwnGetsTheLinesRescaled) {
  // Two 600-pixel lines to 300 pixels: area averaging halves pixel pairs, nearest neighbour
  // (preview and draft scans) takes every other pixel.
  std::vector<uint8_t> raster(1200);
  for (size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<uint8_t>(i * 7 % 256);
  state_.ap.byBackgroundLines = 2;
  state_.ap.PixelNum = 300;
  state_.ap.BitPerPixel = 8;
  // The raster is rescaled because the caller's 300 pixels per line differ from the firmware's
  // 600. The result is 2 × 300 = 600 bytes, and the larger buffer below shows that nothing is
  // written past them.
  state_.fw.PixelNum = 600;
  for (uint16_t ext : {0, 0x4000}) {
    SCOPED_TRACE(ext);
    state_.ap.ExtScanParam = ext;
    Answer(kRead, 0x9B, raster);
    std::vector<uint8_t> buffer(700, 0xEE);
    ASSERT_TRUE(Operation([&] { return GetBackgroundRaster(state_, buffer.data(), 600); }));
    for (size_t j = 0; j < 600; ++j) {
      const size_t line = j / 300, x = j % 300;
      const int a = raster[line * 600 + 2 * x], b = raster[line * 600 + 2 * x + 1];
      // The first pair is 0 and 7: averaging gives 3, rounded down, and nearest neighbour gives 0.
      // Pairs across the wrap at 256, such as 252 and 3, tell the two methods apart most clearly.
      ASSERT_EQ(buffer[j], ext ? a : (a + b) / 2) << j;
    }
    EXPECT_EQ(buffer[600], 0xEE);
  }
  // A caller's buffer shorter than the scaled raster gets its first bytes.
  std::vector<uint8_t> small(100, 0xEE);
  // ExtScanParam is still 0x4000 from the last pass of the loop, so output pixel 99 is input pixel
  // 198.
  ASSERT_TRUE(Operation([&] { return GetBackgroundRaster(state_, small.data(), 100); }));
  EXPECT_EQ(small[99], raster[198]);
  // Area averaging only reduces.
  state_.ap.ExtScanParam = 0;
  state_.ap.PixelNum = 700;
  std::vector<uint8_t> wide(1400);
  // The request stays within the 1200 bytes of the two raw lines, so it is the widening from 600
  // to 700 pixels that is refused.
  EXPECT_FALSE(Operation([&] { return GetBackgroundRaster(state_, wide.data(), 1200); }));
  EXPECT_EQ(LastStatus(), 151u);
}

TEST_F(BackgroundTest, DumpsAtDebugLevelThree) {
  state_.debugLevel = 3;
  state_.ap.byBackgroundLines = 2;
  state_.ap.ScanMethod = 4;
  ASSERT_TRUE(GetBackgroundRaster(state_, nullptr, 0));
  EXPECT_EQ(dir_.Read("BGRaw.txt"), "Background image size = 1200\r\nWidth = 600\n\nLength = 2\r\n");
  EXPECT_EQ(dir_.Read("BG_f.raw").size(), 1200u);
  EXPECT_EQ(dir_.Read("BG_r.raw").size(), 1200u);
}

// Supplies the two replies GetRawDataInfo needs before it reads raw data: the geometry (0x70) and
// the window bases (0x90). The raw block is then 4 pixels × 1 byte × 6 lines = 24 bytes.
class RawDataInfoTest : public CalibrationTest {
 protected:
  RawDataInfoTest() {
    // Four pixels, one sample per group, six lines (two readings per colour), plane order.
    std::vector<uint8_t> geometry(32, 0);
    geometry[1] = 4, geometry[2] = 1, geometry[3] = 6, geometry[5] = 0x40;
    Answer(kRead, 0x70, geometry);
    Answer(kRead, 0x90, {0, 0, 1, 0, 2, 0, 3, 0});  // window bases 1, 2, 3 for modes 0, 1, 2
    std::memset(&ability_, 0, sizeof ability_);
  }
  ScannerAbilityEx ability_;
};

TEST_F(RawDataInfoTest, StatisticsOverTheWindow) {
  inquiry_[91] = 6;  // the window runs to the end of the line
  // Two readings of red, green and blue planes; the second reading is 2 higher.
  std::vector<uint8_t> row = {50, 10, 90, 30, 1, 2, 3, 4, 200, 200, 200, 100};
  std::vector<uint8_t> block = row;
  // Averaging the two readings gives the first one plus 1, which is where the + 1 in the level
  // formula below comes from.
  for (uint8_t v : row) block.push_back(static_cast<uint8_t>(v + 2));
  Answer(kRead, 0x71, block);
  RawDataInfo info{};
  info.byMode = 0;
  ASSERT_TRUE(GetRawDataInfo(state_, &ability_, &info));
  EXPECT_EQ(sent_.back().command, (std::vector<uint8_t>{kRead, 0, 0x71, 0, 0, 0, 0, 0, 24, 0}));
  // Levels: (reading + 1) × 4 over pixels 1 to 3.
  EXPECT_EQ(info.dwKind, 3u);
  // Red has 10, 90 and 30 inside the window, so levels 44, 364 and 124. Pixel 0 lies outside it
  // and does not count.
  EXPECT_EQ((std::array<WORD, 3>{info.wMax[0], info.wMax[1], info.wMax[2]}),
            (std::array<WORD, 3>{364, 20, 804}));
  // Blue's pixels 1 and 2 share the level 804; the first of them is reported.
  EXPECT_EQ((std::array<WORD, 3>{info.wMaxPos[0], info.wMaxPos[1], info.wMaxPos[2]}),
            (std::array<WORD, 3>{2, 3, 1}));
  EXPECT_EQ((std::array<WORD, 3>{info.wMin[0], info.wMin[1], info.wMin[2]}),
            (std::array<WORD, 3>{44, 12, 404}));
  EXPECT_EQ((std::array<WORD, 3>{info.wMinPos[0], info.wMinPos[1], info.wMinPos[2]}),
            (std::array<WORD, 3>{1, 1, 3}));
  // Red's average is (44 + 364 + 124) / 3 = 177, rounded down.
  EXPECT_EQ((std::array<WORD, 3>{info.wAverage[0], info.wAverage[1], info.wAverage[2]}),
            (std::array<WORD, 3>{177, 16, 670 & 0xFF}));
}

TEST_F(RawDataInfoTest, ModesPickTheWindowAndTheReadQualifier) {
  // Fields at 80, 84 and 88 of the extended record span the window: A × B ÷ 300 pixels.
  ability_.wMaxXRes = 300;   // 80
  ability_.wMaxWidth = 300;  // 84
  ability_.wInquiry89 = 2;   // 88
  struct Case {
    uint8_t mode;
    uint8_t q4, q5;
    WORD minPos;  // the window's first pixel holds the smallest level
    WORD maxPos;  // its last
  };
  // The window is two pixels wide and starts at base 1, 2 or 3. For mode 2 it would reach past the
  // last pixel, so it is cut to pixel 3, which is then both smallest and largest.
  for (Case c : {Case{0, 0, 0, 1, 2}, Case{1, 0x12, 0, 2, 3}, Case{2, 0x12, 1, 3, 3}}) {
    SCOPED_TRACE(int(c.mode));
    std::vector<uint8_t> block(24);
    // Since i % 4 is the pixel number, the smallest and largest positions reveal where the window
    // begins and ends.
    for (size_t i = 0; i < 24; ++i) block[i] = static_cast<uint8_t>(10 + i % 4);  // rising along each plane
    Answer(kRead, 0x71, block);
    RawDataInfo info{};
    info.byMode = c.mode;
    ASSERT_TRUE(GetRawDataInfo(state_, &ability_, &info));
    EXPECT_EQ(sent_.back().command[4], c.q4);
    EXPECT_EQ(sent_.back().command[5], c.q5);
    EXPECT_EQ(info.wMinPos[0], c.minPos);
    EXPECT_EQ(info.wMaxPos[0], c.maxPos);
  }
  // Mode 3 and above: base 128, beyond the line: nothing is measured.
  RawDataInfo info{};
  info.byMode = 7;
  ASSERT_TRUE(GetRawDataInfo(state_, &ability_, &info));
  EXPECT_EQ(info.wMax[0], 0);
  // An empty window still returns true and leaves 0 as the maximum and 0x3FF as the minimum. A
  // measured level can't be mistaken for this minimum, as 8-bit samples reach at most 255 × 4 =
  // 1020.
  EXPECT_EQ(info.wMin[0], 0x3FF);
}

TEST_F(RawDataInfoTest, FailuresAndShortGeometry) {
  RawDataInfo info{};
  EXPECT_FALSE(Operation([&] { return GetRawDataInfo(state_, nullptr, &info); }));  // no extended record
  EXPECT_EQ(LastStatus(), 151u);
  Answer(kRead, 0x90, {}, 154);
  EXPECT_FALSE(Operation([&] { return GetRawDataInfo(state_, &ability_, &info); }));
  EXPECT_EQ(LastStatus(), 154u);
  // Two samples per pixel group but one line: the block cannot hold three colours.
  std::vector<uint8_t> geometry(32, 0);
  geometry[1] = 4, geometry[2] = 2, geometry[3] = 1;
  Answer(kRead, 0x70, geometry);
  Answer(kRead, 0x90, std::vector<uint8_t>(8, 0));
  size_t before = sent_.size();
  EXPECT_FALSE(Operation([&] { return GetRawDataInfo(state_, &ability_, &info); }));
  EXPECT_EQ(LastStatus(), 123u);
  // The two commands are the geometry and the window bases; the geometry is refused with 123
  // before the block is requested.
  EXPECT_EQ(sent_.size(), before + 2);  // no raw read
}

}  // namespace
}  // namespace trx9
