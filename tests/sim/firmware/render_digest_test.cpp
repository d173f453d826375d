// SPDX-License-Identifier: MIT
// The rendered bytes themselves, pinned: the driver's device tests compare the driver's output
// with this rendering, so a faster renderer must give every byte it gave before. Each case is a
// window (mode, depth, resolution, area, filter, inversion, byte order, layout, sensor lags,
// tone curves and matrix, paper) and the FNV-1a digest of all its lines; the firmware cases read
// one colour and one grey scan of every model through its USB framing, in reads that cut lines.
//
// A deliberate change of the rendering changes this table: TRX9_PRINT_DIGESTS=1 prints the
// new one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"
#include "models.h"
#include "protocol/commands.h"
#include "protocol/inquiry.h"
#include "protocol/window_description.h"
#include "rendering.h"

namespace trx9::sim::test {
namespace {

using protocol::WindowDescription;
namespace comp = protocol::image_comp;
namespace filter = protocol::window_color;

// Takes the bytes in order, XOR first and multiply second, with the product wrapping at 64 bits.
// The result can be passed back in as h, so a stream digested in pieces gives the same value as
// one call over all of it: where the lines or reads are cut leaves no mark on the digest. An empty
// span returns h unchanged.
uint64_t Fnv1a(std::span<const uint8_t> bytes, uint64_t h = 0xcbf29ce484222325ull) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Tests for presence and not for a value, so setting the variable to 0 or to nothing also prints.
// Printing does not switch the comparisons off: a run that prints still fails on the digests that
// differ.
bool Printing() {
  return std::getenv("TRX9_PRINT_DIGESTS") != nullptr;
}

// Which paper Digest puts under the window. kNone leaves its paper pointer null, and kPictureAt300
// lays the picture so that one of its pixels covers 4 × 4 units of 1/1200 inch, which is one pixel
// at 300 dpi.
enum class Paper { kTestPage, kPicture, kPictureAt300, kNone };
// Which ColourState Digest renders with; kStraight is a default-constructed one.
enum class Tone { kStraight, kShaped, kGains };

// One row of kCases. The rows use designated initialisers, which have to follow the order of these
// members, so moving a member breaks rows that name it. A new row without a digest keeps 0 and
// fails until the printed value is put in.
struct Case {
  const char* name;
  uint8_t mode;
  uint8_t bits;
  uint16_t xRes, yRes;
  uint32_t xStart = 0, yStart = 0;  // 1/1200 inch
  // Counted in pixels at xRes, not in 1/1200 inch like the start; lines likewise counts at yRes.
  uint32_t pixels = 0;              // 0: the sheet's width
  uint32_t lines = 0;               // 0: the sheet's length
  uint8_t color = filter::kGreen;
  // rif and byteOrder go into the window; planar does not, it is an argument of the renderer, as
  // lags is.
  bool rif = false, byteOrder = false, planar = false;
  uint8_t threshold = 0x80;
  // Both numbers are in lines of the scan: first the distance from one colour row to the next,
  // then the lag of the whole side. With {12, 300} red runs 300 lines late, green 312 and blue
  // 324.
  SensorGeometry lags{};
  uint32_t sheet = 1;
  Side side = Side::kFront;
  Tone tone = Tone::kStraight;
  Paper paper = Paper::kTestPage;
  uint64_t digest = 0;
};

// A small picture with detail in every pixel, stretched over part of the sheet.
std::shared_ptr<const Picture> Speckle() {
  // The pixels come from a fixed seed and unsigned arithmetic that wraps at 32 bits, so the
  // picture is the same in each run; changing the size, the seed or the constants changes the
  // digests of the picture cases.
  auto p = std::make_shared<Picture>();
  p->width = 257;
  p->height = 333;
  uint32_t s = 99;
  for (uint32_t i = 0; i < p->width * p->height; ++i) {
    s = s * 1664525u + 1013904223u;
    // Red and green take the top bits of the generator because its low bits repeat after short
    // periods. Blue is a ramp of period 251 on rows of 257 pixels, so it starts 6 higher on the
    // next row until it wraps, and neighbouring rows differ.
    p->pixels.push_back({uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(i % 251)});
  }
  return p;
}

// A different curve on each channel and a matrix with weights outside 0 to 1, so exchanged
// channels or a lost sign show up. In the wire form 0x0500 is 1280/1024 = 1.25 and 0x1080 is
// -128/1024 = -0.125, so the first row is 1.25, -0.125, -0.125 and sums to 1.
ColourState Shaped() {
  ColourState c;
  // The exponents are 0.45, 0.65 and 0.85 for red, green and blue. Each curve runs from 0 at entry
  // 0 to 65535 at entry 255, and the added 0.5 rounds to the nearest value where the cast alone
  // would cut.
  for (size_t k = 0; k < 3; ++k) {
    c.gamma[k].resize(256);
    for (int i = 0; i < 256; ++i)
      c.gamma[k][i] = static_cast<uint16_t>(65535.0 * std::pow(i / 255.0, 0.45 + 0.2 * double(k)) + 0.5);
  }
  // Wire form: sign bit 12, two integer bits, ten fraction bits; rows mix red, green and blue.
  c.matrix = {0x0500, 0x1080, 0x1080, 0x1040, 0x0480, 0, 0x0020, 0x1100, 0x04E0};
  return c;
}

// Each channel scaled on its own (a white balance), with a tone curve on green only.
ColourState Gains() {
  // The curve is 65535 less the square of the distance from 255: entry 0 gives 65535 - 65025 =
  // 510, entry 128 gives 49406 and entry 255 gives 65535. The other two channels keep the default
  // of ColourState.
  ColourState c;
  c.gamma[1].resize(256);
  for (int i = 0; i < 256; ++i) c.gamma[1][i] = static_cast<uint16_t>(65535 - (255 - i) * (255 - i));
  // With zeros off the diagonal no channel reaches another. The weights are 1.25, 0.875 and
  // 1.0625, so one channel is darkened while two are raised.
  c.matrix = {0x0500, 0, 0, 0, 0x0380, 0, 0, 0, 0x0440};
  return c;
}

// Turns a case into a window, a paper side and a colour state, renders all lines and returns their
// digest for the caller to compare. The checks in here are EXPECTs, since ASSERT needs a function
// returning void; a failed one is reported under the case's name and the digest is still computed.
uint64_t Digest(const Case& c) {
  const PaperSize size;
  WindowDescription w;
  w.XRes = c.xRes;
  w.YRes = c.yRes;
  w.XStart = c.xStart;
  w.YStart = c.yStart;
  w.ImageComp = c.mode;
  w.BitsPerChannel = c.bits;
  w.Color = c.color;
  w.RIF = c.rif;
  w.ByteOrder = c.byteOrder;
  w.Threshold = c.threshold;
  // The division drops a part pixel: a sheet 10200 units wide gives 2550 pixels at 300 dpi, but
  // 637 and not 637.5 at 75 dpi.
  const uint32_t pixels = c.pixels ? c.pixels : size.width * c.xRes / 1200;
  const uint32_t lines = c.lines ? c.lines : size.length * c.yRes / 1200;
  const uint32_t channels = c.mode == comp::kColour ? 3 : 1;
  // Rounded up to whole bytes, which matters for the one-bit modes: 2550 pixels are 318.75 bytes
  // and take 319. Without the 7 the last pixels of the line would have no room.
  w.SetLineBytes((pixels * c.bits * channels + 7) / 8);
  w.LineNum = lines;
  // Stays null for Paper::kNone, which is how the renderer is told that no sheet is there.
  std::shared_ptr<const PaperSide> paper;
  if (c.paper == Paper::kTestPage) paper = MakeTestPage(c.sheet, c.side, size);
  // Left, top, right and bottom in 1/1200 inch. The 8100 units of width over 257 pixels give about
  // 31.5 units to a pixel, no whole number of scan pixels at the resolutions used, so this paper
  // exercises the resampling that kPictureAt300 avoids.
  if (c.paper == Paper::kPicture) paper = MakePicturePage(Speckle(), 900, 1500, 9000, 12000);
  // At 300 dpi each of its pixels is one of the scan's.
  if (c.paper == Paper::kPictureAt300)
    paper = MakePicturePage(Speckle(), 1200, 1800, 1200 + 4 * 257, 1800 + 4 * 333);
  const ColourState colour = c.tone == Tone::kShaped  ? Shaped()
                             : c.tone == Tone::kGains ? Gains()
                                                      : ColourState{};
  const SideRenderer r(w, colour, c.planar, c.lags, paper, size);
  EXPECT_TRUE(r.Format().Valid()) << c.name;
  // Lines one by one, then a stretch again through Lines(): both must give the same bytes.
  std::vector<uint8_t> line(r.LineBytes());
  // The same start value as Fnv1a's default, so chaining the lines gives the digest of the whole
  // image in one piece.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t y = 0; y < lines; ++y) {
    r.Line(y, line.data());
    h = Fnv1a(line, h);
  }
  // Starts a third of the way down and takes 40 lines, or what is left if that is less: 3300 lines
  // give 1100 to 1139, while the 40-line case starts at 13 and takes 27. The min keeps the stretch
  // inside the window.
  const uint32_t from = lines / 3, count = std::min<uint32_t>(lines - from, 40);
  std::vector<uint8_t> again;
  // Goes back to lines already rendered, after the last one, and calls Line() afresh for them.
  // These bytes are compared with Lines() and do not enter the digest, so the size of the stretch
  // can change without touching the table.
  for (uint32_t y = from; y < from + count; ++y) {
    r.Line(y, line.data());
    again.insert(again.end(), line.begin(), line.end());
  }
  EXPECT_EQ(r.Lines(from, count), again) << c.name;
  return h;
}

constexpr uint8_t kArt = comp::kLineArt, kHalf = comp::kHalftone, kGrey = comp::kGrey, kRgb = comp::kColour;

// clang-format off
const Case kCases[] = {
    {.name = "line art 300", .mode = kArt, .bits = 1, .xRes = 300, .yRes = 300,
     .digest = 0x4eda0c41ffae8ab1ull},
    {.name = "line art 200 red inverted", .mode = kArt, .bits = 1, .xRes = 200, .yRes = 200,
     .color = filter::kRed, .rif = true, .threshold = 60, .sheet = 2, .side = Side::kRear,
     .digest = 0x701a9ea964c7baf5ull},
    {.name = "line art 600 band shaped", .mode = kArt, .bits = 1, .xRes = 600, .yRes = 600, .yStart = 10000,
     .lines = 700, .color = filter::kWhite, .threshold = 170, .tone = Tone::kShaped,
     .digest = 0x5c1c116f96720f55ull},
    {.name = "halftone 300", .mode = kHalf, .bits = 1, .xRes = 300, .yRes = 300,
     .digest = 0x8c74cc4f2b9f397dull},
    {.name = "halftone 150 rear blue", .mode = kHalf, .bits = 1, .xRes = 150, .yRes = 150,
     .color = filter::kBlue, .sheet = 3, .side = Side::kRear, .digest = 0x3c09d6696e9f735full},
    {.name = "grey 75", .mode = kGrey, .bits = 8, .xRes = 75, .yRes = 75, .digest = 0xe3dceb8fd235a0cfull},
    {.name = "grey 100 mix", .mode = kGrey, .bits = 8, .xRes = 100, .yRes = 100, .color = filter::kWhite,
     .digest = 0x0ad33d48ba809fbbull},
    {.name = "grey 150 no filter", .mode = kGrey, .bits = 8, .xRes = 150, .yRes = 150, .color = filter::kNone,
     .sheet = 2, .digest = 0xd85e30c0a9a02a21ull},
    {.name = "grey 200 rear", .mode = kGrey, .bits = 8, .xRes = 200, .yRes = 200, .side = Side::kRear,
     .digest = 0x6712a121bfa01a39ull},
    {.name = "grey 250", .mode = kGrey, .bits = 8, .xRes = 250, .yRes = 250, .sheet = 12,
     .digest = 0x4c7bbcce7439198full},
    {.name = "grey 300", .mode = kGrey, .bits = 8, .xRes = 300, .yRes = 300, .digest = 0x35c15bfde3d19387ull},
    {.name = "grey 300 x 600 red inverted", .mode = kGrey, .bits = 8, .xRes = 300, .yRes = 600,
     .yStart = 8000, .lines = 900, .color = filter::kRed, .rif = true, .digest = 0x824722a476eb9365ull},
    {.name = "grey 400 past the edges", .mode = kGrey, .bits = 8, .xRes = 400, .yRes = 400, .xStart = 7000,
     .yStart = 12000, .pixels = 1300, .lines = 600, .digest = 0x0a5baea0145c7b55ull},
    {.name = "grey 600 band", .mode = kGrey, .bits = 8, .xRes = 600, .yRes = 600, .yStart = 10500,
     .lines = 900, .digest = 0x382e8fe759739da5ull},
    {.name = "grey 600 band rear shaped mix", .mode = kGrey, .bits = 8, .xRes = 600, .yRes = 600,
     .yStart = 900, .lines = 800, .color = filter::kWhite, .side = Side::kRear, .tone = Tone::kShaped,
     .digest = 0x65e3378f0d7ba999ull},
    {.name = "grey 16 300", .mode = kGrey, .bits = 16, .xRes = 300, .yRes = 300, .yStart = 7800, .lines = 700,
     .digest = 0x6b86d889959611fdull},
    {.name = "grey 16 300 big-endian shaped", .mode = kGrey, .bits = 16, .xRes = 300, .yRes = 300,
     .yStart = 7800, .lines = 700, .byteOrder = true, .tone = Tone::kShaped, .digest = 0x7b97bbb487ce6419ull},
    {.name = "grey 16 600 band inverted", .mode = kGrey, .bits = 16, .xRes = 600, .yRes = 600,
     .yStart = 12300, .lines = 500, .color = filter::kBlue, .rif = true, .digest = 0x7190b4942151a895ull},
    {.name = "colour 100", .mode = kRgb, .bits = 8, .xRes = 100, .yRes = 100, .color = filter::kRgb,
     .digest = 0x8d8e0fbe084864f1ull},
    {.name = "colour 150 rear", .mode = kRgb, .bits = 8, .xRes = 150, .yRes = 150, .color = filter::kRgb,
     .sheet = 2, .side = Side::kRear, .digest = 0x679824effbb20ecfull},
    {.name = "colour 300 patches", .mode = kRgb, .bits = 8, .xRes = 300, .yRes = 300, .yStart = 9000,
     .lines = 800, .color = filter::kRgb, .digest = 0x61caa4eac849ed65ull},
    {.name = "colour 300 hue planar", .mode = kRgb, .bits = 8, .xRes = 300, .yRes = 300, .yStart = 800,
     .lines = 500, .color = filter::kRgb, .planar = true, .side = Side::kRear,
     .digest = 0x0bcf30f558813f25ull},
    {.name = "colour 600 band", .mode = kRgb, .bits = 8, .xRes = 600, .yRes = 600, .yStart = 9400,
     .lines = 600, .color = filter::kRgb, .digest = 0x994523df4ee78a25ull},
    {.name = "colour 600 lagged front", .mode = kRgb, .bits = 8, .xRes = 600, .yRes = 600, .yStart = 8200,
     .lines = 500, .color = filter::kRgb, .lags = {12, 0}, .digest = 0x494cfb85d4b8fec5ull},
    {.name = "colour 600 lagged rear", .mode = kRgb, .bits = 8, .xRes = 600, .yRes = 600, .yStart = 600,
     .lines = 700, .color = filter::kRgb, .lags = {12, 300}, .side = Side::kRear,
     .digest = 0x1a5eb8f8cb5c83f5ull},
    {.name = "colour 600 x 300 shaped inverted", .mode = kRgb, .bits = 8, .xRes = 600, .yRes = 300,
     .yStart = 9000, .lines = 400, .color = filter::kRgb, .rif = true, .tone = Tone::kShaped,
     .digest = 0x739cf0d7677be165ull},
    {.name = "colour 300 gains", .mode = kRgb, .bits = 8, .xRes = 300, .yRes = 300, .yStart = 9000,
     .lines = 400, .color = filter::kRgb, .tone = Tone::kGains, .digest = 0xa95aea019a533b2dull},
    {.name = "colour 48 300 gains planar", .mode = kRgb, .bits = 16, .xRes = 300, .yRes = 300,
     .yStart = 800, .lines = 400, .color = filter::kRgb, .planar = true, .side = Side::kRear,
     .tone = Tone::kGains, .digest = 0x139396ae79e6f375ull},
    {.name = "grey 300 gains mix", .mode = kGrey, .bits = 8, .xRes = 300, .yRes = 300, .yStart = 8000,
     .lines = 800, .color = filter::kWhite, .tone = Tone::kGains, .digest = 0xceb3136f9319e18dull},
    {.name = "grey 16 300 gains red inverted", .mode = kGrey, .bits = 16, .xRes = 300, .yRes = 300,
     .yStart = 8000, .lines = 400, .color = filter::kRed, .rif = true, .tone = Tone::kGains,
     .digest = 0x8e8280c69ac281cdull},
    {.name = "colour 48 300", .mode = kRgb, .bits = 16, .xRes = 300, .yRes = 300, .yStart = 9200,
     .lines = 500, .color = filter::kRgb, .digest = 0x90a3d3694e09651dull},
    {.name = "colour 48 300 big-endian planar shaped", .mode = kRgb, .bits = 16, .xRes = 300, .yRes = 300,
     .yStart = 600, .lines = 500, .color = filter::kRgb, .byteOrder = true, .planar = true,
     .side = Side::kRear, .tone = Tone::kShaped, .digest = 0x045d2f4ab902d735ull},
    {.name = "colour 48 600 lagged inverted", .mode = kRgb, .bits = 16, .xRes = 600, .yRes = 600,
     .yStart = 10800, .lines = 400, .color = filter::kRgb, .rif = true, .lags = {12, 60},
     .digest = 0x264369b8a7fdcb45ull},
    {.name = "picture colour 300", .mode = kRgb, .bits = 8, .xRes = 300, .yRes = 300, .color = filter::kRgb,
     .paper = Paper::kPicture, .digest = 0x4409e5d06aaf9e80ull},
    {.name = "picture grey 150 mix", .mode = kGrey, .bits = 8, .xRes = 150, .yRes = 150,
     .color = filter::kWhite, .paper = Paper::kPicture, .digest = 0x4bd5735e7fad4f4eull},
    {.name = "picture halftone 600 band", .mode = kHalf, .bits = 1, .xRes = 600, .yRes = 600, .yStart = 2400,
     .lines = 500, .paper = Paper::kPicture, .digest = 0x8a677cc2ac0d6641ull},
    {.name = "picture grey 300 pixel for pixel", .mode = kGrey, .bits = 8, .xRes = 300, .yRes = 300,
     .lines = 1800, .paper = Paper::kPictureAt300, .digest = 0xbb8a4c904af27fd4ull},
    {.name = "picture colour 300 cut on the left", .mode = kRgb, .bits = 8, .xRes = 300, .yRes = 300,
     .xStart = 1600, .yStart = 1000, .pixels = 500, .lines = 600, .color = filter::kRgb,
     .paper = Paper::kPictureAt300, .digest = 0x18b37668317cd2f5ull},
    {.name = "no paper colour 16 300", .mode = kRgb, .bits = 16, .xRes = 300, .yRes = 300, .lines = 40,
     .color = filter::kRgb, .paper = Paper::kNone, .digest = 0x6c3e9d33060043a5ull},
};
// clang-format on

TEST(RenderDigestTest, EveryWindowRendersTheBytesItAlwaysHas) {
  for (const Case& c : kCases) {
    const uint64_t h = Digest(c);
    // Printed before the comparison, and compared with EXPECT below, so one run gives the new
    // digest of each case even when many have changed.
    if (Printing()) std::printf("%-42s 0x%016llxull\n", c.name, static_cast<unsigned long long>(h));
    EXPECT_EQ(h, c.digest) << c.name;
  }
}

// One colour and one grey scan of every model, duplex where the model has it, read through the
// firmware in blocks that end in the middle of lines.
struct ModelDigest {
  // The key for FindModel, so the order of the rows need not follow the order of Models().
  uint16_t productId;
  uint64_t colour, grey;
};
// Rows may share digests where models deliver the same bytes: 0x0004, 0x0005 and 0x0006 agree in
// both scans, as do 0x0002, 0x0008 and 0x0009. 0x0001 shares its grey digest with 0x0004 but not
// the colour one. A change that parts such rows has changed one model's delivery and not the
// other's.
const ModelDigest kModels[] = {
    {0x0001, 0x0d69771e028e7831ull, 0x653a41934f52b9adull},
    {0x0002, 0xd9260cd108971b3bull, 0xfe7c16e41f660d9dull},
    {0x0003, 0xa429fc45670aedebull, 0x14439dd8756d56adull},
    {0x0004, 0x07f1a95335e2c351ull, 0x653a41934f52b9adull},
    {0x0005, 0x07f1a95335e2c351ull, 0x653a41934f52b9adull},
    {0x0006, 0x07f1a95335e2c351ull, 0x653a41934f52b9adull},
    {0x0007, 0xd526fb7b3febfe43ull, 0x06d654f5fbd635b9ull},
    {0x0008, 0xd9260cd108971b3bull, 0xfe7c16e41f660d9dull},
    {0x0009, 0xd9260cd108971b3bull, 0xfe7c16e41f660d9dull},
};

// Sets up a new firmware with one sheet for each call, so the colour scan leaves nothing behind
// for the grey one. It sends SET WINDOW, then SCAN, then the reads, and digests the image bytes in
// the order in which they arrive, so the order of the two sides is pinned along with their
// content.
uint64_t ScanDigest(const ScannerModel& model, bool colour) {
  Firmware fw(model, "T");
  fw.SetLampWarmUp(std::chrono::milliseconds(0));
  fw.LoadPaper(1);
  Host host(fw);
  // Taken from the inquiry data, as a driver would learn it; it decides the line count, the feeder
  // mode and the number of reads below.
  const bool duplex = protocol::HasCapability(fw.Inquiry(), protocol::capability::kDuplex);
  const uint16_t dpi = colour ? 100 : 200;
  const uint32_t lines = 2 * dpi;  // two inches of each side
  WindowDescription w;
  w.XRes = w.YRes = dpi;
  w.XStart = 600;
  // The window runs from 9000 to 11400 of a sheet 13200 long, so it closes before the paper does
  // and the reads can all expect good status.
  w.YStart = 9000;
  w.Width = 10200 - 600;
  w.Length = 2400;
  w.ImageComp = colour ? comp::kColour : comp::kGrey;
  w.BitsPerChannel = 8;
  w.Color = colour ? filter::kRgb : filter::kGreen;
  // 9600 units are 800 pixels at 100 dpi, or 2400 bytes in colour; at 200 dpi they are 1600 pixels
  // and as many bytes in grey.
  const uint32_t lineBytes = (10200 - 600) * dpi / 1200 * (colour ? 3 : 1);
  w.SetLineBytes(lineBytes);
  // In duplex the line count covers both sides, while Length stays that of one.
  w.LineNum = duplex ? 2 * lines : lines;
  w.ADF = true;
  w.ADFMode = duplex ? protocol::adf_mode::kDuplex : protocol::adf_mode::kSimplex;
  auto data = protocol::EncodeSetWindowData(w);
  EXPECT_EQ(host.Run(protocol::SetWindowBlock(), {data.begin(), data.end()}).StatusByte(), kStatusGood);
  EXPECT_EQ(host.Run(protocol::Padded(protocol::ScanBlock(protocol::kScanControl))).StatusByte(),
            kStatusGood);
  // A side in equal reads of which most end inside a line (and not with a whole packet, which
  // a full-speed part would follow with a zero-length packet).
  const uint32_t sideBytes = lines * lineBytes;
  // Colour has 480000 bytes a side: 10 reads would be 20 whole lines each and 11 do not divide it,
  // but 12 give 40000 bytes, or 16 2/3 lines, which 512-byte packets do not divide either. Grey
  // has 640000 and gets to 32 reads of 20000. The search ends at the latest with blocks of one
  // byte.
  uint32_t reads = 10;
  while (sideBytes % reads != 0 || (sideBytes / reads) % lineBytes == 0 ||
         (sideBytes / reads) % model.bulkMaxPacket == 0)
    ++reads;
  const uint32_t block = sideBytes / reads;
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t read = 0; read < (duplex ? 2 : 1) * reads; ++read) {
    auto o = host.Run(protocol::ReadBlock(protocol::dtc::kImage, 0, block));
    EXPECT_EQ(o.StatusByte(), kStatusGood) << model.name << " read " << read;
    // No data at all means that the firmware held the read and the host cancelled it. Going on
    // would repeat the failure for each read left, so the loop stops; the digest of the part so
    // far is returned and fails in the caller as well.
    if (!o.data || o.data->data.size() != block) {
      ADD_FAILURE() << model.name << " read " << read << " came short";
      break;
    }
    h = Fnv1a(o.data->data, h);
  }
  return h;
}

TEST(RenderDigestTest, EveryModelDeliversTheBytesItAlwaysHas) {
  // Catches a model added without a row here, which the loop over kModels would never visit. The
  // row of a model that was taken away fails at FindModel below.
  ASSERT_EQ(Models().size(), std::size(kModels)) << "a new model needs its digests here";
  for (const ModelDigest& m : kModels) {
    const ScannerModel* model = FindModel(m.productId);
    ASSERT_NE(model, nullptr) << m.productId;
    const uint64_t colour = ScanDigest(*model, true), grey = ScanDigest(*model, false);
    if (Printing())
      std::printf("{0x%04x, 0x%016llxull, 0x%016llxull},\n", m.productId,
                  static_cast<unsigned long long>(colour), static_cast<unsigned long long>(grey));
    EXPECT_EQ(colour, m.colour) << model->name;
    EXPECT_EQ(grey, m.grey) << model->name;
  }
}

}  // namespace
}  // namespace trx9::sim::test
