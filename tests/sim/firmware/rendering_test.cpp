// SPDX-License-Identifier: MIT
// The in-process rendering: the device lines follow the window (resolution, area, mode, bit
// depth, colour filter, inversion), the tone curves and colour matrix, the line-planar layout
// and the sensor row lags.
#include "rendering.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trx9::sim {
namespace {

using protocol::WindowDescription;

// The width is given in pixels and reaches the renderer through the line bytes; Width and Length
// stay at their defaults. Green is the filter for the grey and one-bit modes unless a test sets
// another.
WindowDescription Window(uint16_t dpi, uint8_t comp, uint8_t bits, uint32_t pixels) {
  WindowDescription w;
  w.XRes = w.YRes = dpi;
  w.ImageComp = comp;
  w.BitsPerChannel = bits;
  w.Color = protocol::window_color::kGreen;
  const uint32_t channels = comp == protocol::image_comp::kColour ? 3 : 1;
  w.SetLineBytes((pixels * bits * channels + 7) / 8);
  w.LineNum = 100;
  return w;
}

// Builds a new renderer and a new page for one line, so nothing carries over between two calls and
// a difference comes from the arguments alone.
std::vector<uint8_t> Render(const WindowDescription& w, uint32_t line, const ColourState& colour = {},
                            bool planar = false, SensorGeometry g = {}, uint32_t sheet = 3) {
  SideRenderer r(w, colour, planar, g, MakeTestPage(sheet, Side::kFront, PaperSize{}), PaperSize{});
  return r.Lines(line, 1);
}

constexpr uint8_t kGrey = protocol::image_comp::kGrey, kColour = protocol::image_comp::kColour;

TEST(RenderingTest, ResolutionOnlyChangesTheSampling) {
  // 300 dpi averaged 2 × 2 is the 150 dpi picture (both see the same paper area).
  for (uint32_t line : {300u, 1100u, 1400u}) {  // text, grey ramp and hairlines, wedge
    auto fine0 = Render(Window(300, kGrey, 8, 2400), 2 * line),
         fine1 = Render(Window(300, kGrey, 8, 2400), 2 * line + 1);
    auto coarse = Render(Window(150, kGrey, 8, 1200), line);
    int worst = 0;
    for (uint32_t x = 0; x < 1200; ++x) {
      const int mean = (fine0[2 * x] + fine0[2 * x + 1] + fine1[2 * x] + fine1[2 * x + 1]) / 4;
      worst = std::max(worst, std::abs(mean - coarse[x]));
    }
    // The mean above drops up to 3/4 and the samples are rounded before it is taken, so exact
    // equality cannot be asked for.
    EXPECT_LE(worst, 2) << line;
  }
}

TEST(RenderingTest, WindowAreaShiftsThePaper) {
  auto w = Window(300, kGrey, 8, 1000);
  auto whole = Render(w, 450);
  w.XStart = 1200;  // one inch right
  w.YStart = 400;   // 100 lines down
  auto shifted = Render(w, 350);
  EXPECT_EQ(std::vector<uint8_t>(whole.begin() + 300, whole.end()),
            std::vector<uint8_t>(shifted.begin(), shifted.begin() + 700));
  // Beyond the sheet's right edge the sensor sees the feed path.
  w.XStart = 9600;
  auto edge = Render(w, 350);
  // Pixel 999 lies at 9600 + 999 × 4 = 13596, past the sheet's edge at 10200. The background is
  // looked up by the pixel's place in the window, and green is the filter set.
  EXPECT_EQ(edge[999], BackgroundAt(999).g);
}

TEST(RenderingTest, ModesAndBitDepthsDeriveFromOneColourSample) {
  const uint32_t line = 2500;  // through the colour patches at 300 dpi
  auto colour = Render(Window(300, kColour, 8, 2400), line);
  auto deep = Render(Window(300, kColour, 16, 2400), line);
  auto planar = Render(Window(300, kColour, 8, 2400), line, {}, true);
  auto w = Window(300, kGrey, 8, 2400);
  w.Color = protocol::window_color::kRed;
  auto red = Render(w, line);
  w.RIF = true;
  auto inverted = Render(w, line);
  // A new window, so the inversion set just above is gone and the bits compare with the plain red
  // samples.
  w = Window(300, protocol::image_comp::kLineArt, 1, 2400);
  w.Color = protocol::window_color::kRed;
  w.Threshold = 100;
  auto art = Render(w, line);
  bool sawBoth[2] = {};
  for (uint32_t x = 0; x < 2400; ++x) {
    for (uint32_t c = 0; c < 3; ++c) {
      ASSERT_EQ(deep[2 * (3 * x + c)], colour[3 * x + c]) << "16 bits: the high byte is the 8-bit value";
      ASSERT_EQ(planar[c * 2400 + x], colour[3 * x + c]) << "line-planar is the same samples by plane";
    }
    ASSERT_EQ(red[x], colour[3 * x]) << "the red filter sees the red channel";
    ASSERT_EQ(inverted[x], 255 - red[x]);
    // The leftmost pixel is the highest bit: pixel 10 is bit 0x20 of byte 1. A set bit means at or
    // above the threshold.
    const bool bit = art[x / 8] & (0x80 >> (x % 8));
    ASSERT_EQ(bit, red[x] >= 100) << x;
    sawBoth[bit] = true;
  }
  // Without this the threshold check would also pass on a line that is all light or all dark.
  EXPECT_TRUE(sawBoth[0] && sawBoth[1]) << "the line crosses light and dark";
}

TEST(RenderingTest, ToneCurvesAndMatrixShapeTheData) {
  const uint32_t line = 2500;
  auto plain = Render(Window(300, kColour, 8, 2400), line);
  ColourState colour;
  colour.gamma[1].resize(256);
  // Times 257 spreads 0 to 255 over 0 to 65535 exactly. In the matrix 0x0400 is 1.0, and green
  // takes from itself alone, so the result is the same whether curve or matrix comes first.
  for (int i = 0; i < 256; ++i)
    colour.gamma[1][i] = static_cast<uint16_t>((255 - i) * 257);  // green inverted
  colour.matrix = {0, 0, 0x0400, 0, 0x0400, 0, 0x0400, 0, 0};     // red and blue swapped
  auto shaped = Render(Window(300, kColour, 8, 2400), line, colour);
  for (uint32_t x = 0; x < 2400; ++x) {
    ASSERT_EQ(shaped[3 * x], plain[3 * x + 2]);
    ASSERT_EQ(shaped[3 * x + 1], 255 - plain[3 * x + 1]);
    ASSERT_EQ(shaped[3 * x + 2], plain[3 * x]);
  }
}

TEST(RenderingTest, SensorLagsDelayColourRowsAndSides) {
  auto w = Window(100, kColour, 8, 850);
  for (uint32_t line : {100u, 250u}) {
    // Red lags by the side's 20 lines, green by 20 + 3 and blue by 20 + 2 × 3. Both lines tested
    // are above 26, so the unsigned subtractions do not wrap.
    auto lagged = Render(w, line, {}, false, {3, 20});
    auto red = Render(w, line - 20), green = Render(w, line - 23), blue = Render(w, line - 26);
    for (uint32_t x = 0; x < 850; ++x) {
      ASSERT_EQ(lagged[3 * x], red[3 * x]);
      ASSERT_EQ(lagged[3 * x + 1], green[3 * x + 1]);
      ASSERT_EQ(lagged[3 * x + 2], blue[3 * x + 2]);
    }
  }
}

TEST(RenderingTest, PaperLinesCountUntilTheSheetHasPassedEverySensor) {
  auto w = Window(300, kColour, 8, 2550);
  w.LineNum = 4200;
  SideRenderer plain(w, {}, false, {}, MakeTestPage(1, Side::kFront, {}), PaperSize{});
  EXPECT_EQ(plain.PaperLines(), 3300u);
  SideRenderer lagged(w, {}, false, {6, 150}, MakeTestPage(1, Side::kFront, {}), PaperSize{});
  // The blue row sees the sheet last, two row distances of 6 after red, and the side adds its 150:
  // 3462 lines.
  EXPECT_EQ(lagged.PaperLines(), 3300u + 12 + 150);
  w.YStart = 1200;
  SideRenderer lower(w, {}, false, {}, MakeTestPage(1, Side::kFront, {}), PaperSize{});
  // Starting one inch down takes 300 lines off the 3300.
  EXPECT_EQ(lower.PaperLines(), 3000u);
}

TEST(RenderingTest, SheetsAndSidesDiffer) {
  auto w = Window(100, kGrey, 8, 850);
  auto page = [&](uint32_t sheet, Side side) {
    return SideRenderer(w, {}, false, {}, MakeTestPage(sheet, side, {}), PaperSize{}).Lines(0, 300);
  };
  EXPECT_NE(page(1, Side::kFront), page(2, Side::kFront));
  EXPECT_NE(page(1, Side::kFront), page(1, Side::kRear));
  // Two pages built separately must agree, so the differences above come from sheet and side and
  // not from chance.
  EXPECT_EQ(page(2, Side::kRear), page(2, Side::kRear));
}

}  // namespace
}  // namespace trx9::sim
