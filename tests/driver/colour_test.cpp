// SPDX-License-Identifier: MIT
// Tone tables, the colour matrix and the convolution kernel over a recording transport.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <numeric>

#include "diag/log.h"
#include "diag/operation.h"
#include "diag/status.h"
#include "fake_transport.h"
#include "pages/page_buffer.h"
#include "scanner/gamma.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

using test::FakeTransport;
using test::Sent;

// Drives the gamma, colour matrix and convolution functions against a fake transport and checks
// the bytes they would put on the wire. Each test chooses the device type and mode through the
// inquiry bytes and ScannerState, makes a call, then reads the recorded commands in sent_.
// Failures are planted as canned answers per opcode and data code, and they surface as a false
// result plus LastStatus. The marks and the matrix flag in state_ persist between calls, so loops
// reset them for each row.
constexpr uint8_t kSend = 0x2A;
constexpr uint8_t kGamma = 0x81;
constexpr uint8_t kMatrix = 0x83;

// Joins two bytes with the high one first: {0x04, 0xFF} gives 0x04FF. The caller must make sure
// that index i + 1 exists.
uint16_t Be16At(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
}
// Bytes 4 and 5 of a gamma send carry the table number, counted from 0, while callers pass colours
// 1 to 3.
uint16_t Qualifier(const Sent& s) {
  return Be16At(s.command, 4);
}
bool IsSend(const Sent& s, uint8_t code) {
  return s.command[0] == kSend && s.command[2] == code;
}

// The order of the members matters: state_ owns the transport, which writes to sent_, and points
// into inquiry_, so it is declared last and destroyed first. fake_ only borrows the transport that
// state_.io owns.
class ColourTest : public ::testing::Test {
 protected:
  ColourTest() {
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
    auto io = std::make_unique<FakeTransport>(&sent_);
    fake_ = io.get();
    state_.io = std::move(io);
    state_.inquiry = inquiry_.data();
    // Coefficients are in units of 1/10000, so entry 0 is the identity. Entry 1 repeats one
    // weighting in all three rows. Their first words, 0x0400 and 0x0266, tell the tests which one
    // was sent.
    state_.colorMatrix[0] = {3, {{10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}}};
    state_.colorMatrix[1] = {3, {{6000, 3000, 1000}, {6000, 3000, 1000}, {6000, 3000, 1000}}};
    std::iota(table_.begin(), table_.end(), 0);
    // The table is otherwise the identity. A first entry of 0x12 makes an inverted, widened or
    // dumped table easy to tell from an untouched one.
    table_[0] = 0x12;
    state_.ap.ScanMode = 2;  // grey: tables go out as they are
  }
  ~ColourTest() override { LoggerStop(); }
  // Sets the two inquiry bytes the tests vary: byte 91 holds the device type, and bit 0x10 of byte
  // 52 says whether it accepts a colour matrix.
  void Asic(uint8_t type, bool matrixCapable = true) {
    inquiry_[91] = type;
    inquiry_[52] = matrixCapable ? 0x10 : 0;
  }
  // The failing send is still recorded in sent_, so a test can count how far a sequence got.
  void FailSends(uint8_t code, uint32_t error) {
    fake_->answers[FakeTransport::Key(kSend, code)] = {error, {}};
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  test::TempDir dir_;
  std::array<uint8_t, 96> inquiry_{};
  std::array<uint8_t, 256> table_{};
  std::vector<Sent> sent_;
  FakeTransport* fake_ = nullptr;
  ScannerState state_;
};

TEST_F(ColourTest, EightBitTablesByAsicAndMode) {
  struct Case {
    uint8_t asic, apMode;
    bool complement;
  };
  // Modes 0 and 1 send the complement, modes 2 and 3 the table itself. Entry 0 goes from 0x12 to
  // 0xFF - 0x12 = 0xED, and entry 200 becomes 55.
  for (Case c : {Case{129, 2, false}, Case{128, 3, false}, Case{129, 0, true}, Case{128, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "asic " << int(c.asic) << " mode " << int(c.apMode));
    sent_.clear();
    Asic(c.asic);
    state_.ap.ScanMode = c.apMode;
    state_.gammaMarks[0] = state_.gammaMarks[1] = state_.gammaMarks[2] = false;
    // Colour 0 stands for all three, so one call makes three sends, numbered 0 to 2, and sets
    // three marks.
    ASSERT_TRUE(SetGammaTable(state_, table_.data(), 0, 256));
    ASSERT_EQ(sent_.size(), 3u);
    for (uint16_t q = 0; q < 3; ++q) {
      EXPECT_TRUE(IsSend(sent_[q], kGamma));
      EXPECT_EQ(Qualifier(sent_[q]), q);
      ASSERT_EQ(sent_[q].dataOut.size(), 256u);
      EXPECT_EQ(sent_[q].dataOut[0], c.complement ? 0xED : 0x12);
      EXPECT_EQ(sent_[q].dataOut[200], c.complement ? 55 : 200);
      EXPECT_TRUE(state_.gammaMarks[q]);
    }
  }
  EXPECT_NE(Log().find("AP set Color 0 --> I resend it with 3 seperate colors"), std::string::npos);
  EXPECT_NE(Log().find("ASIC type=128"), std::string::npos);
}

TEST_F(ColourTest, EightBitTableDumpAtLevelThree) {
  Asic(129);
  // The fixture starts the logger at level 3, which the dump needs. It prints sixteen entries to a
  // line, hence the search for the first and last rows.
  ASSERT_TRUE(SetGammaTable(state_, table_.data(), 2, 256));
  std::string log = Log();
  EXPECT_NE(log.find("Dump GammaTable bit Color 2"), std::string::npos);
  EXPECT_NE(log.find("12 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "), std::string::npos) << log;
  EXPECT_NE(log.find("f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff "), std::string::npos);
}

// Wide-path devices: a default matrix first (unless the caller set one), then the table
// widened to 16 bits, big-endian on the wire.
TEST_F(ColourTest, SixteenBitDevicesGetTheDefaultMatrixOnceThenWideTables) {
  struct Case {
    uint8_t fwMode, apMode;
    bool capable;
    uint16_t firstMatrixWord;  // 0: no matrix expected
    bool inverted;
  };
  // The firmware mode picks the matrix: 0 and 2 take the weighted one, 3 and 4 the identity. The
  // application mode decides the inversion separately. Widening repeats the byte, so 0x12 becomes
  // 0x1212, or 0xEDED when inverted.
  for (Case c :
       {Case{0, 0, true, 0x0266, true}, Case{2, 2, true, 0x0266, false}, Case{3, 3, true, 0x0400, false},
        Case{4, 1, true, 0x0400, true}, Case{3, 3, false, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "fw mode " << int(c.fwMode) << " capable " << c.capable);
    sent_.clear();
    Asic(132, c.capable);
    // Without this reset, a matrix sent in an earlier row would suppress the one expected here.
    state_.colorMatrixSent = false;
    state_.fw.ScanMode = c.fwMode;
    state_.ap.ScanMode = c.apMode;
    ASSERT_TRUE(SetGammaTable(state_, table_.data(), 1, 256));
    ASSERT_TRUE(SetGammaTable(state_, table_.data(), 3, 256));
    size_t at = 0;
    if (c.firstMatrixWord != 0) {
      ASSERT_TRUE(IsSend(sent_[0], kMatrix));
      EXPECT_EQ(Be16At(sent_[0].dataOut, 0), c.firstMatrixWord);
      at = 1;
    }
    ASSERT_EQ(sent_.size(), at + 2);  // the matrix goes out once
    for (size_t i = at; i < sent_.size(); ++i) {
      ASSERT_TRUE(IsSend(sent_[i], kGamma));
      ASSERT_EQ(sent_[i].dataOut.size(), 512u);
      EXPECT_EQ(Be16At(sent_[i].dataOut, 0), c.inverted ? 0xEDED : 0x1212);
      EXPECT_EQ(Be16At(sent_[i].dataOut, 2 * 255), c.inverted ? 0x0000 : 0xFFFF);
    }
    EXPECT_EQ(Qualifier(sent_[at]), 0);
    EXPECT_EQ(Qualifier(sent_[at + 1]), 2);
  }
}

TEST_F(ColourTest, SixteenBitTables) {
  std::array<uint16_t, 256> wide{};
  // The low byte is 0x7F throughout, so it shows whether a device received all 16 bits: entry 5 is
  // 0x057F in full and 5 when narrowed.
  for (int i = 0; i < 256; ++i) wide[i] = static_cast<uint16_t>(i << 8 | 0x7F);
  // Type 129 narrows to the high bytes; 128 and the wide-path types take all 16 bits.
  Asic(129);
  // The last argument counts bytes, not entries: 256 words are 512 bytes.
  ASSERT_TRUE(SetGamma16BitTable(state_, wide.data(), 2, 512));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].dataOut.size(), 256u);
  EXPECT_EQ(sent_[0].dataOut[5], 5);
  EXPECT_EQ(Qualifier(sent_[0]), 1);
  for (uint8_t asic : {128, 140}) {
    sent_.clear();
    Asic(asic, false);
    ASSERT_TRUE(SetGamma16BitTable(state_, wide.data(), 0, 512));
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[2].dataOut.size(), 512u);
    EXPECT_EQ(Be16At(sent_[2].dataOut, 2 * 5), 0x057F);
    EXPECT_EQ(Qualifier(sent_[2]), 2);
  }
  EXPECT_NE(Log().find("Dump GammaTable16 bit Color 3"), std::string::npos);
  EXPECT_NE(Log().find("057f 067f "), std::string::npos);
}

TEST_F(ColourTest, NothingIsSentForAStoredRearPageOrAColourOutOfRange) {
  std::array<uint16_t, 256> wide{};
  Asic(132);
  // With ScanFromMemory set, both calls succeed without sending anything, and the mark stays
  // clear.
  state_.ScanFromMemory = true;
  EXPECT_TRUE(SetGammaTable(state_, table_.data(), 0, 256));
  EXPECT_TRUE(SetGamma16BitTable(state_, wide.data(), 1, 512));
  EXPECT_FALSE(state_.gammaMarks[0]);
  state_.ScanFromMemory = false;
  // Operation turns a failure inside the call into false and leaves its code in LastStatus.
  // Colours above 3 give 151.
  EXPECT_FALSE(Operation([&] { return SetGammaTable(state_, table_.data(), 4, 256); }));
  EXPECT_EQ(LastStatus(), 151u);
  EXPECT_FALSE(Operation([&] { return SetGamma16BitTable(state_, wide.data(), 200, 512); }));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ColourTest, DeviceErrorsStopTheThreeColoursAndLeaveTheMarks) {
  Asic(129);
  FailSends(kGamma, 154);
  EXPECT_FALSE(Operation([&] { return SetGammaTable(state_, table_.data(), 0, 256); }));
  EXPECT_EQ(LastStatus(), 154u);
  // The first of the three sends failed, so the other two were not attempted.
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(state_.gammaMarks[0]);
  // A failing default matrix fails the table on a wide-path device, and is tried again.
  sent_.clear();
  Asic(132);
  FailSends(kMatrix, 116);
  EXPECT_FALSE(Operation([&] { return SetGammaTable(state_, table_.data(), 1, 256); }));
  EXPECT_EQ(LastStatus(), 116u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(state_.colorMatrixSent);
}

TEST(MatrixWords, FixedPointBothWays) {
  struct Case {
    int32_t magnitude;
    uint16_t word;
    int32_t back;
  };
  // The word has ten fraction bits, so 10000 is 0x0400. An exact half comes out one step low: 5000
  // gives 0x01FF, and 511 * 10000 / 1024 reads back as 4990. A value and its round trip may
  // therefore differ slightly.
  for (Case c :
       {Case{12500, 0x04FF, 12490}, Case{10000, 0x0400, 10000}, Case{0, 0, 0}, Case{5000, 0x01FF, 4990},
        Case{39999, 0x0FFF, 39990}, Case{20000, 0x0800, 20000}, Case{1, 0, 0}}) {
    EXPECT_EQ(MatrixWord(c.magnitude), c.word) << c.magnitude;
    EXPECT_EQ(MatrixValue(c.word), c.back) << c.magnitude;
  }
  // Bit 0x1000 is the sign and the bits below it hold the magnitude, so 0x1400 is minus 0x0400.
  EXPECT_EQ(MatrixValue(0x1400), -10000);
  EXPECT_EQ(MatrixValue(0x14FF), -12490);
}

TEST_F(ColourTest, SetColorMatrixSendsSignedWordsAndKeepsMagnitudes) {
  Asic(132);
  // The call rewrites the caller's matrix with magnitudes, so the signs are gone afterwards. A
  // coefficient of -1 is too small for any fraction bit but keeps its sign, giving 0x1000.
  ColorMatrix m{3, {{-10000, 12500, 0}, {3000, -1, 6000}, {0, 0, 39999}}};
  ASSERT_TRUE(SetColorMatrix(state_, &m));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{kSend, 0, kMatrix, 0, 0, 0, 0, 0, 18, 0}));
  std::vector<uint16_t> words;
  for (size_t i = 0; i < 18; i += 2) words.push_back(Be16At(sent_[0].dataOut, i));
  EXPECT_EQ(words, (std::vector<uint16_t>{0x1400, 0x04FF, 0, 0x0133, 0x1000, 0x0266, 0, 0, 0x0FFF}));
  EXPECT_EQ(m.Matrix[0][0], 10000);
  EXPECT_EQ(m.Matrix[1][1], 1);
  EXPECT_TRUE(state_.colorMatrixSent);
}

TEST_F(ColourTest, SetColorMatrixRefusals) {
  struct Case {
    bool capable;
    WORD count;
    int32_t coefficient;
  };
  // The limit is 39999, because a whole part of 4 would reach the sign bit 0x1000. INT32_MIN has
  // no positive counterpart in 32 bits, so it cannot simply be negated before the range check.
  for (Case c : {Case{false, 3, 0}, Case{true, 2, 0}, Case{true, 3, 40000}, Case{true, 3, -40000},
                 Case{true, 3, INT32_MIN}}) {
    SCOPED_TRACE(c.coefficient);
    Asic(132, c.capable);
    // The bad coefficient comes last and a negative one first, so a check that rewrote signs along
    // the way would change Matrix[0][0].
    ColorMatrix m{c.count, {{-5000, 0, 0}, {0, 0, 0}, {0, 0, c.coefficient}}};
    SetLastStatus(0);
    EXPECT_FALSE(Operation([&] { return SetColorMatrix(state_, &m); }));
    EXPECT_EQ(LastStatus(), 151u);
    EXPECT_EQ(m.Matrix[0][0], -5000);  // untouched
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(state_.colorMatrixSent);
}

TEST_F(ColourTest, GetColorMatrixDecodesTheDevicesWords) {
  std::vector<uint8_t> wire = {0x14, 0x00, 0x04, 0xFF, 0, 0, 0x02, 0x00, 0x10,
                               0x00, 0,    0,    0,    0, 0, 0,    0x0C, 0x00};
  fake_->answers[FakeTransport::Key(0x28, kMatrix)] = {0, wire};
  ColorMatrix m;
  // The junk fill proves that the call itself writes wCount and the zero coefficients.
  std::memset(&m, 0xAB, sizeof m);
  ASSERT_TRUE(GetColorMatrix(state_, &m));
  EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{0x28, 0, kMatrix, 0, 0x0A, 0x0D, 0, 0, 18, 0}));
  EXPECT_EQ(m.wCount, 3);
  EXPECT_EQ(m.Matrix[0][0], -10000);
  EXPECT_EQ(m.Matrix[0][1], 12490);
  EXPECT_EQ(m.Matrix[1][0], 5000);
  EXPECT_EQ(m.Matrix[1][1], 0);  // a bare sign is minus nothing
  EXPECT_EQ(m.Matrix[2][2], 30000);
  fake_->answers[FakeTransport::Key(0x28, kMatrix)].error = 250;
  EXPECT_FALSE(Operation([&] { return GetColorMatrix(state_, &m); }));
  EXPECT_EQ(LastStatus(), 250u);
}

TEST_F(ColourTest, ConvolutionOrderAndSigns) {
  struct Case {
    int8_t k[5];
    uint8_t k6;
    std::vector<uint8_t> wire;
  };
  // The first five arguments go out in reverse order and the sixth goes last, unchanged. Negative
  // values become a sign bit plus magnitude: -3 is 0x83 and -1 is 0x81. For -128 the magnitude
  // does not fit in seven bits, which leaves 0x80.
  for (const Case& c :
       {Case{{-3, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0x83, 0}}, Case{{3, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0x03, 0}},
        Case{{1, 2, 3, 4, 5}, 0xF0, {5, 4, 3, 2, 1, 0xF0}},
        Case{{0, -128, 127, -1, 0}, 0x80, {0, 0x81, 127, 0x80, 0, 0x80}}}) {
    sent_.clear();
    ASSERT_TRUE(SetConvolution(state_, c.k[0], c.k[1], c.k[2], c.k[3], c.k[4], c.k6));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].command, (std::vector<uint8_t>{kSend, 0, 0x89, 0, 0, 0, 0, 0, 6, 0}));
    EXPECT_EQ(sent_[0].dataOut, c.wire);
  }
  FailSends(0x89, 154);
  EXPECT_FALSE(Operation([&] { return SetConvolution(state_, 0, 0, 0, 0, 0, 0); }));
  EXPECT_EQ(LastStatus(), 154u);
}

}  // namespace
}  // namespace trx9
