// SPDX-License-Identifier: MIT
// Scan setup's checks and derivations, and the window record that carries them.
#include <gtest/gtest.h>

#include "diag/log.h"
#include "diag/status.h"
#include "engine/scan_setup.h"
#include "protocol/inquiry.h"
#include "temp_dir.h"

namespace trx9::engine {
namespace {

// Stands in for the scanner's inquiry data. Its defaults let most requests through unchanged: the
// colour bound (byte 54) and the grey bound (byte 55) are 1, so any width passes, and duplex is
// reported. Tests change only the bytes they are about.
struct Inquiry {
  uint8_t bytes[96] = {};
  Inquiry() {
    bytes[54] = bytes[55] = 1;
    bytes[57] = bytes[58] = 8;
    bytes[94] = 0x20;  // duplex
  }
  // Returns the object itself, so calls chain on a temporary; that temporary, and the bytes passed
  // from it, live until the end of the full expression, long enough for the call under test.
  Inquiry& Set(int at, uint8_t v) {
    bytes[at] = v;
    return *this;
  }
};

// Width and Length are in 1/300 inch, so the fixed 2550 by 3300 is 8.5 by 11 inches. They are not
// derived from pixels and lines, so a caller may pass counts that disagree with the area.
ScanParameter Page(uint8_t mode, uint8_t bits, uint16_t xres, uint16_t pixels, uint16_t lines) {
  ScanParameter p{};
  p.ScanMode = mode;
  p.BitPerPixel = bits;
  p.XRes = p.YRes = xres;
  p.Width = 2550;
  p.Length = 3300;
  p.PixelNum = pixels;
  p.LineNum = lines;
  p.ScanMethod = 1;
  return p;
}

// Turns the outcome into a number so that a refusal and an acceptance can be compared alike: the
// code of the DriverError, or 0 when the derivation succeeds. Any other exception type escapes and
// fails the test.
uint32_t Refusal(const ScanParameter& p, const Inquiry& q, uint32_t options, SetupKnobs knobs = {}) {
  try {
    DeriveDeviceParameters(p, q.bytes, options, knobs);
    return 0;
  } catch (const DriverError& e) {
    return e.code;
  }
}

TEST(ScanSetup, TraitsComeFromTheOptionBitsAndTheDuplexCapabilities) {
  namespace option = protocol::device_option;
  using D = DeviceTraits::Duplex;
  // The two rows with kSingleStreamDuplex show that this option wins over byte 94, whether the
  // byte reports no duplex (0x00) or single-pass duplex (0x30).
  struct Case {
    uint32_t options;
    uint8_t byte94;  // 0x20 duplex, 0x10 single-pass duplex
    D duplex;
    bool eopCountsMissing, carriesNextPage, lineUnits, doubleBlock;
  } const cases[] = {
      {0, 0x00, D::kNone, false, false, false, false},
      {0, 0x20, D::kTwoPass, false, false, false, false},
      {0, 0x30, D::kSinglePass, false, false, false, false},
      {option::kSingleStreamDuplex, 0x00, D::kSingleStream, false, false, false, false},
      {option::kSingleStreamDuplex, 0x30, D::kSingleStream, false, false, false, false},
      {option::kRm73Special, 0x20, D::kTwoPass, true, false, false, false},
      {option::kCarryNextPage, 0x00, D::kNone, false, true, false, false},
      {option::kTransferLineUnit | option::kDynamicChangeBufferSize, 0x00, D::kNone, false, false, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.options << " " << int(c.byte94));
    const DeviceTraits t = DeriveTraits(c.options, Inquiry().Set(94, c.byte94).bytes);
    EXPECT_EQ(t.duplex, c.duplex);
    EXPECT_EQ(t.InterleavedSides(), c.duplex == D::kSingleStream);
    EXPECT_EQ(t.eopCountsMissing, c.eopCountsMissing);
    EXPECT_EQ(t.carriesNextPage, c.carriesNextPage);
    EXPECT_EQ(t.transferInLineUnits, c.lineUnits);
    EXPECT_EQ(t.doubleBlockAbove200, c.doubleBlock);
  }
}

TEST(ScanSetup, LowResolutionIsScannedAt75Dpi) {
  Inquiry q;
  // Byte 91 set to 6 is what turns the 75 dpi minimum on; byte 55 makes the grey width a multiple
  // of 8.
  q.Set(91, 6).Set(55, 8);
  DeviceParameters d = DeriveDeviceParameters(Page(2, 8, 40, 336, 440), q.bytes, 0, {});
  EXPECT_EQ(d.dev.XRes, 75);
  EXPECT_EQ(d.dev.YRes, 75);
  // The width of 2550/300 inch at 75 dpi is 637.5 pixels, and the multiple of 8 below that is 632.
  EXPECT_EQ(d.dev.PixelNum, 632);
  EXPECT_EQ(d.dev.LineNum, 825);
  // Only on the ASIC that asks for it.
  EXPECT_EQ(DeriveDeviceParameters(Page(2, 8, 40, 336, 440), Inquiry().Set(55, 8).bytes, 0, {}).dev.XRes, 40);
}

TEST(ScanSetup, ResolutionSnappingScansLineArtAsGrey) {
  Inquiry q;
  q.Set(55, 8);
  DeviceParameters d = DeriveDeviceParameters(Page(0, 1, 250, 832, 2750), q.bytes, 0x800, {});
  EXPECT_EQ(d.dev.XRes, 300);
  EXPECT_EQ(d.dev.YRes, 300);
  // The line count follows the resolution: 2750 lines at 250 dpi become 2750 * 300 / 250 = 3300.
  EXPECT_EQ(d.dev.LineNum, 3300);
  // The pixel count comes from Width, not from the 832 asked for, which would scale only to 998.
  EXPECT_EQ(d.dev.PixelNum, 2544);  // 2550 down to the grey bound 8
  EXPECT_EQ(d.dev.ScanMode, 2);
  EXPECT_EQ(d.dev.BitPerPixel, 8);
  struct Case {
    uint16_t asked, scanned;
  };
  // Each request goes up to the nearest of 150, 200, 300 and 600, never down, so 201 gives 300 and
  // 301 gives 600. The 8-pixel width satisfies the grey bound.
  for (Case c : {Case{600, 600}, Case{301, 600}, Case{300, 300}, Case{201, 300}, Case{200, 200},
                 Case{151, 200}, Case{150, 150}, Case{75, 150}}) {
    EXPECT_EQ(DeriveDeviceParameters(Page(2, 8, c.asked, 8, 8), q.bytes, 0x800, {}).dev.XRes, c.scanned)
        << c.asked;
  }
  // At a resolution the scanner has, the area stays as asked.
  d = DeriveDeviceParameters(Page(2, 8, 300, 2544, 3000), q.bytes, 0x800, {});
  // Recomputing the area from Length would give 3300 here; 3000 shows that this happens only when
  // the resolution changes.
  EXPECT_EQ(d.dev.LineNum, 3000);
  EXPECT_EQ(d.dev.PixelNum, 2544);
}

TEST(ScanSetup, PixelPaddingWidensTheScanAndCutsTheRightEdge) {
  Inquiry q;
  q.Set(54, 8);
  test::TempDir dir;
  LoggerStart(dir.File("TRX9Dbg.txt"), 0, 3, false);
  DeviceParameters d = DeriveDeviceParameters(Page(4, 24, 300, 1001, 100), q.bytes, 0x2000, {});
  LoggerStop();
  // With a colour bound of 8, 1001 pixels go up to 1008. The 7 extra pixels are then recorded as a
  // right cut for both sides, so the output can return to the width asked for.
  EXPECT_EQ(d.dev.PixelNum, 1008);
  EXPECT_EQ(d.dev.Width, 1008);
  EXPECT_EQ(d.frontRightCut, 7);
  EXPECT_EQ(d.rearRightCut, 7);
  EXPECT_EQ(d.frontLeftCut, 0);
  EXPECT_NE(dir.Read("TRX9Dbg.txt")
                .find("SetScanParameter modify width to 1008 (add 7 bytes),width become 1008/300 inches"),
            std::string::npos);
  // Line art still needs whole bytes.
  EXPECT_EQ(Refusal(Page(0, 1, 300, 1001, 100), q, 0x2000), 151u);
}

TEST(ScanSetup, SingleStreamDuplexAddsTheRowOffsetsAndTheLeadingHalfInch) {
  // The expected sums are written out: 12 is two row gaps of 6 lines, and 150 is half an inch at
  // 300 dpi. Length grows by the same numbers because its unit is also 1/300 inch.
  struct Case {
    uint8_t mode, bits, filter;
    int noLeading;
    uint16_t lines, length;
    double offset;
    uint8_t scannedMode;
  };
  // 300 dpi: the colour rows lie 6 lines apart.
  for (Case c : {Case{4, 24, 0, 0, 1000 + 12 + 150, 3300 + 12 + 150, -0.5, 4},
                 Case{4, 24, 0, 1, 1000 + 12, 3300 + 12, 0, 4},
                 Case{2, 8, 0, 0, 1000 + 12 + 150, 3300 + 12 + 150, -0.5, 4},  // grey is scanned in colour
                 Case{2, 8, 2, 0, 1000 + 150, 3300 + 150, -0.5, 2}}) {         // unless a channel is chosen
    ScanParameter p = Page(c.mode, c.bits, 300, 2550, 1000);
    p.ScanMethod = 4;
    p.ColorFilter = c.filter;
    SetupKnobs knobs;
    // With noLeading set, the 150 lines and the -0.5 offset go together, while the 12 lines for
    // the colour rows stay.
    knobs.noLeading = c.noLeading;
    DeviceParameters d = DeriveDeviceParameters(p, Inquiry().bytes, 0x100, knobs);
    EXPECT_EQ(d.dev.LineNum, c.lines);
    EXPECT_EQ(d.dev.Length, c.length);
    EXPECT_EQ(d.sensorOffset, c.offset);
    EXPECT_EQ(d.dev.ScanMode, c.scannedMode);
    EXPECT_EQ(d.lineDiffAmount, c.scannedMode == 4 ? 6 : 0);
  }
}

TEST(ScanSetup, RequestsTheScannerCannotServeAreRefused) {
  // Applies one change to a copy of a valid grey page, so each refusal below can be put down to
  // that change.
  auto with = [](auto change) {
    ScanParameter p = Page(2, 8, 300, 2550, 3300);
    change(p);
    return p;
  };
  Inquiry simplex;
  simplex.Set(94, 0);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMode = 5; }), Inquiry(), 0), 151u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMode = 5; }), Inquiry().Set(52, 0x04), 0), 0u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMethod = 4; }), simplex, 0), 151u);
  // The single-stream option alone is enough for duplex, even when byte 94 reports none.
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMethod = 4; }), simplex, 0x100), 0u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMethod = 2; }), Inquiry(), 0), 107u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMethod = 3; }), Inquiry(), 0), 107u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.ScanMethod = 4, p.byPagesThisJob = 3; }), Inquiry(), 0), 151u);
  // Line art packs eight pixels to a byte, and 2550 / 8 is not whole.
  EXPECT_EQ(
      Refusal(with([](auto& p) { p.ScanMode = 0, p.BitPerPixel = 1, p.PixelNum = 2550; }), Inquiry(), 0),
      151u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.wPaperLength = 4000, p.Top = 0, p.Length = 1100; }), Inquiry(), 0),
            151u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.wPaperLength = 4000, p.Top = 0, p.Length = 1000; }), Inquiry(), 0),
            0u);
  // A tuning value overrides the device's bound; a bound of 0 counts as 1.
  SetupKnobs grey;
  // 2552 is a multiple of 8 but not of 16, and the device's own bound of 1 would accept it, so the
  // refusal can only come from the knob.
  grey.grayBound = 16;
  EXPECT_EQ(Refusal(with([](auto& p) { p.PixelNum = 2552; }), Inquiry(), 0, grey), 151u);
  EXPECT_EQ(Refusal(with([](auto& p) { p.PixelNum = 2551; }), Inquiry().Set(55, 0), 0), 0u);
}

TEST(ScanSetup, SinglePassDuplexByDeviceKind) {
  ScanParameter p = Page(2, 8, 300, 2550, 3300);
  p.ScanMethod = 4;
  Inquiry twoPass, onePass;
  onePass.Set(94, 0x30);
  EXPECT_FALSE(IsSinglePassDuplex(p, twoPass.bytes, 0));
  EXPECT_TRUE(IsSinglePassDuplex(p, onePass.bytes, 0));
  EXPECT_TRUE(IsSinglePassDuplex(p, twoPass.bytes, 0x100));
  // Option 0x08 makes resolution decide instead of byte 94: the one-pass device is denied at 300
  // dpi, and the two-pass device is granted at 400.
  EXPECT_FALSE(IsSinglePassDuplex(p, onePass.bytes, 0x08));  // above 300 dpi only
  p.XRes = 400;
  EXPECT_TRUE(IsSinglePassDuplex(p, twoPass.bytes, 0x08));
  p.ScanMethod = 1;
  EXPECT_FALSE(IsSinglePassDuplex(p, onePass.bytes, 0x100));
}

TEST(Window, FieldsFromTheDeviceParameters) {
  Inquiry q;
  q.Set(63, 9);
  ScanParameter grey = Page(2, 8, 300, 2550, 3300);
  grey.Left = grey.Top = 0;
  protocol::WindowDescription w = BuildWindow(grey, q.bytes, 0);
  EXPECT_EQ(w.XRes, 300);
  EXPECT_EQ(w.XStart, 0u);
  // The window counts in 1/1200 inch, so the 1/300 inch sizes are multiplied by 4: 2550 becomes
  // 10200 and 3300 becomes 13200.
  EXPECT_EQ(w.Width, 10200u);
  EXPECT_EQ(w.Length, 13200u);
  EXPECT_EQ(w.ImageComp, 2);
  EXPECT_EQ(w.BitsPerChannel, 8);
  EXPECT_EQ(w.HalftoneNum, 9);
  EXPECT_EQ(w.LineBytes(), 2550u);
  EXPECT_EQ(w.Color, 2);  // no channel chosen, no white target: green
  EXPECT_TRUE(w.ADF);
  EXPECT_EQ(w.ADFMode, 0);
  const auto bytes = protocol::EncodeWindow(w);
  EXPECT_EQ(bytes[2], 0x01);  // XRes big-endian
  EXPECT_EQ(bytes[3], 0x2C);
  EXPECT_EQ(bytes[42], 0x40 | 0x80 | (2 << 3));

  ScanParameter colour48 = Page(4, 16, 600, 5100, 100);
  w = BuildWindow(colour48, q.bytes, 0);
  // Three channels of two bytes each: 5100 * 3 * 2 = 30600, which still fits 16 bits, so the high
  // byte stays 0.
  EXPECT_EQ(w.LineBytes(), 30600u);
  EXPECT_EQ(w.HiByteLineWidth, 0);
  EXPECT_EQ(w.BitsPerChannel, 16);
  EXPECT_EQ(w.ImageComp, 5);
  EXPECT_EQ(w.Color, 4);

  ScanParameter duplex = grey;
  duplex.ScanMethod = 4;
  w = BuildWindow(duplex, q.bytes, 0);
  // A duplex window counts the lines of both sides, 2 * 3300; ScriptedScanner halves LineNum again
  // to get the lines of one side.
  EXPECT_EQ(w.LineNum, 6600);
  EXPECT_TRUE(w.ADF);
  EXPECT_EQ(w.ADFMode, 2);

  ScanParameter fine = grey;
  // This flag makes Left count in 1/2400 inch, so 2400 is one inch, or 1200 in window units.
  fine.ExtScanParam = 0x0040;
  fine.Left = 2400;
  EXPECT_EQ(BuildWindow(fine, q.bytes, 0).XStart, 1200u);

  ScanParameter wide = Page(2, 16, 600, 35000, 10);
  w = BuildWindow(wide, q.bytes, 0);
  // The window's PixelNum carries the low 16 bits of the line's byte count: 35000 * 2 = 70000 =
  // 65536 + 4464, and the carry of 1 goes to HiByteLineWidth.
  EXPECT_EQ(w.PixelNum, 4464);
  EXPECT_EQ(w.HiByteLineWidth, 1);

  ScanParameter lineArt = Page(0, 1, 300, 2544, 10);
  lineArt.Invert = 1;
  lineArt.ScanMethod = 5;
  w = BuildWindow(lineArt, q.bytes, 0x08 | 0x04);
  EXPECT_EQ(w.ImageComp, 0);
  // Byte 63 still holds 9 here, but line art does not take its halftone number from it.
  EXPECT_EQ(w.HalftoneNum, 0);
  EXPECT_TRUE(w.RIF);
  EXPECT_EQ(w.ADFMode, 1);
  EXPECT_EQ(w.Byte57Low, 1);
  EXPECT_EQ(w.Reserved3, 1);  // a measured background needs one raster line
}

TEST(Window, ColourChannelOfOneChannelScans) {
  // Filters 1 to 3 pass through and 4 becomes 6. Filter 0 depends on the white-target bit, 0x80 of
  // byte 52: 6 with it, 2 without. The unknown filter 7 falls back to 0.
  struct Case {
    uint8_t filter;
    bool whiteTarget;
    uint8_t color;
  };
  for (Case c : {Case{1, false, 1}, Case{2, false, 2}, Case{3, false, 3}, Case{4, false, 6},
                 Case{0, false, 2}, Case{0, true, 6}, Case{7, false, 0}}) {
    ScanParameter p = Page(2, 8, 300, 8, 8);
    p.ColorFilter = c.filter;
    Inquiry q;
    if (c.whiteTarget) q.Set(52, 0x80);
    EXPECT_EQ(BuildWindow(p, q.bytes, 0).Color, c.color) << int(c.filter);
  }
}

}  // namespace
}  // namespace trx9::engine
