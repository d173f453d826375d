// SPDX-License-Identifier: MIT
// The filter steps one by one against the reference, on random images and widths, split
// into random blocks, at every vector-unit level; and the worked examples of each step.
#include <cstring>

#include "diag/status.h"
#include "filter_test_support.h"
#include "filters/halftone.h"

namespace trx9::test {
namespace {

// Runs each filter step on random or hand-built images and compares the bytes with the plain
// reference or with values worked out by hand. The steps that carry state from block to block
// (line difference, cut and halftone) keep it in a record that lives in a buffer owned by the test
// and is set up by an Init call before the first block. Such tests feed one page in random blocks,
// in order, through one record, and compare the joined output with a reference fed the whole page
// or the same blocks. Output buffers are often prefilled with 0xCD or 0xEE and made a little too
// long, so that a byte written past the end, or one not written at all, shows in the comparison.
// These widths sit on both sides of 32 and 64 samples, so leftover samples after full groups are
// covered as well.
const uint32_t kWidths[] = {1, 2, 7, 31, 32, 33, 63, 65, 97, 301, 1000, 4961};

// ---- Fill and Pack ------------------------------------------------------------------------

TEST(Fill, ColourModesFillRunsOthersOneValue) {
  const uint8_t pad[3] = {11, 22, 33};
  struct Case {
    uint8_t mode;
    uint32_t width, length;
  } cases[] = {{4, 5, 15}, {4, 5, 37}, {3, 1, 7}, {6, 4, 30}, {5, 4, 30}, {2, 4, 13}, {0, 3, 9}, {4, 0, 9}};
  // With mode 4 and width 5 a full set of three runs takes 15 bytes, so length 15 ends exactly on
  // a set while 37 stops 7 bytes into the third one. The last case has width 0, which must still
  // succeed and agree with the reference.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " width " << c.width << " length "
                                    << c.length);
    Bytes got(c.length + 4, 0xEE), want(c.length + 4, 0xEE);
    ASSERT_TRUE(Fill(got.data(), c.length, c.width, c.mode, pad));
    ref::Fill(want.data(), c.length, c.width, c.mode, pad);
    EXPECT_EQ(got, want);  // also: nothing past `length`
  }
  uint8_t byte = 0x5A;
  // A null pointer fails when there is something to fill. A length of zero succeeds, and the byte
  // keeps its 0x5A.
  EXPECT_FALSE(Fill(nullptr, 1, 1, 4, pad));
  EXPECT_FALSE(Fill(&byte, 1, 1, 4, nullptr));
  EXPECT_TRUE(Fill(&byte, 0, 1, 4, pad));
  EXPECT_EQ(byte, 0x5A);
}

TEST(Pack, PlanesBecomePixels) {
  std::mt19937 rng(1);
  ForEachLevel([&] {
    for (uint32_t width : kWidths) {
      uint32_t lines = 1 + rng() % 4;
      Bytes in = Image(rng, width, lines, 3, true);
      Bytes got(in.size()), want(in.size());
      ASSERT_TRUE(Pack(in.data(), got.data(), width, lines, 4));
      ref::Pack(in.data(), want.data(), width, lines, 4);
      EXPECT_EQ(got, want) << width;
    }
  });
  // With width 2, sample c of pixel x is read from c * 2 + x. Pixel 1 therefore takes the bytes at
  // 1, 3 and 5, which are 2, 20 and 200.
  const uint8_t planes[6] = {1, 2, 10, 20, 100, 200};
  uint8_t out[6] = {};
  ASSERT_TRUE(Pack(planes, out, 2, 1, 4));
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 10, 100, 2, 20, 200}));
  // Other modes and empty blocks leave the destination as it is.
  Bytes untouched(6, 0x77);
  EXPECT_TRUE(Pack(planes, untouched.data(), 2, 1, 2));
  EXPECT_TRUE(Pack(planes, untouched.data(), 0, 1, 4));
  EXPECT_TRUE(Pack(planes, untouched.data(), 2, 0, 4));
  EXPECT_EQ(untouched, Bytes(6, 0x77));
}

// ---- Line difference ------------------------------------------------------------------------

struct LineDiffRun {
  // Must stay declared before param: members are initialised in the order of declaration, and
  // InitLineDiff is given this buffer's address and size.
  RecordBuffer buffer;
  LineDiffParam* param;
  LineDiffRun(uint32_t width, uint8_t d)
      : buffer(LineDiffBufferSize(width, d)), param(InitLineDiff(buffer.data(), buffer.size(), width, d)) {}
  // Feeds the page block by block; returns every output line in order.
  Bytes Run(const Bytes& page, uint32_t width, const std::vector<uint32_t>& blocks) {
    Bytes out;
    size_t at = 0;
    for (uint32_t lines : blocks) {
      Bytes block(page.begin() + at, page.begin() + at + size_t{lines} * 3 * width);
      at += block.size();
      // One byte more than the block could fill. It has to keep 0xCD, because a call gives at most
      // as many lines as it takes in.
      Bytes dst(block.size() + 1, 0xCD);
      uint32_t produced = 99;
      EXPECT_TRUE(LineDifference(block.data(), dst.data(), param, lines, &produced));
      EXPECT_EQ(dst.back(), 0xCD);
      // A call may give fewer lines than it was fed, or none while the delay fills up, so only the
      // produced lines are joined to the page.
      out.insert(out.end(), dst.begin(), dst.begin() + size_t{produced} * 3 * width);
    }
    return out;
  }
};

TEST(LineDifference, AmountOneDropsTwoLinesAndAlignsTheColours) {
  const uint32_t width = 5, lines = 7;
  Bytes page;
  for (uint32_t y = 0; y < lines; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      page.insert(page.end(), {uint8_t(y), uint8_t(100 + y), uint8_t(200 + y)});
  }
  LineDiffRun run(width, 1);
  // The first two blocks hold one line each, less than the two lines of delay, so the delay has to
  // be carried from call to call.
  Bytes out = run.Run(page, width, {1, 1, 2, 3});
  ASSERT_EQ(out.size(), size_t{lines - 2} * 3 * width);
  // Output line k joins the first colour of line k, the second of k + 1 and the third of k + 2.
  // The last one, k = 4, reads 4, 105 and 206, and no sixth line can be built from seven.
  for (uint32_t k = 0; k < lines - 2; ++k) {
    EXPECT_EQ(out[k * 3 * width + 0], k);
    EXPECT_EQ(out[k * 3 * width + 1], 100 + k + 1);
    EXPECT_EQ(out[k * 3 * width + 2], 200 + k + 2);
  }
}

TEST(LineDifference, AnyBlockSplitGivesTheReferencePage) {
  std::mt19937 rng(2);
  ForEachLevel([&] {
    for (uint32_t width : kWidths) {
      uint8_t d = static_cast<uint8_t>(1 + rng() % 12);
      // An amount of d costs 2 * d lines, so this is the shortest page that uses up the whole
      // delay. When the random part is 0 the expected output is empty.
      uint32_t lines = 2 * d + rng() % 40;
      SCOPED_TRACE(testing::Message() << "width " << width << " d " << int(d) << " lines " << lines);
      Bytes page = Image(rng, width, lines, 3, true);
      ref::LineDiffState state = ref::MakeLineDiff(width, d);
      Bytes want(page.size());
      // The reference takes the page in a single block. Its buffer is sized for the input and then
      // cut to the n lines it returned.
      uint32_t n = ref::LineDifference(page.data(), want.data(), state, lines);
      want.resize(size_t{n} * 3 * width);
      LineDiffRun run(width, d);
      EXPECT_EQ(run.Run(page, width, Split(rng, lines, 9)), want);
      // The next page starts afresh after the reset.
      FilterParam p{};
      // The reset reaches the record through the parameter block, so both the record and its
      // amount are filled in. Without the reset, the delay used up by the first page would be
      // missing from the second. The second run draws a new split, yet the page must come out the
      // same.
      p.LineDiff = run.param;
      p.LineDiffAmount = d;
      ResetFilterPage(p, lines);
      EXPECT_EQ(run.Run(page, width, Split(rng, lines, 9)), want);
    }
  });
}

TEST(LineDifference, RecordLayoutAndEmptyInput) {
  RecordBuffer small(10);
  EXPECT_EQ(InitLineDiff(small.data(), 10, 100, 2), nullptr);
  RecordBuffer buffer(LineDiffBufferSize(100, 2));
  // 100 * 2 * 9 + 200 makes 2000 bytes for width 100 and amount 2.
  EXPECT_EQ(LineDiffBufferSize(100, 2), 100u * 2 * 9 + 200);
  LineDiffParam* p = InitLineDiff(buffer.data(), buffer.size(), 100, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Primed, 0);
  // The delays are 0, 2 and 4 lines. The first colour has to wait four lines for the third, so its
  // ring holds 4 * 100 bytes, from 0 to 400. The second waits two lines and takes 400 to 600. The
  // third is used as it arrives and has no ring.
  EXPECT_EQ(Bytes(p->Delay, p->Delay + 3), (Bytes{0, 2, 4}));
  EXPECT_EQ(p->RingStart[0], 0u);
  EXPECT_EQ(p->RingEnd[0], 400u);
  EXPECT_EQ(p->RingStart[1], 400u);
  EXPECT_EQ(p->RingEnd[1], 600u);
  EXPECT_EQ(p->WritePos[1], 400u);
  EXPECT_EQ(p->RingStart[2], kNoRing);
  uint32_t produced = 7;
  uint8_t byte = 0;
  // A null source with one line and a real source with no lines both count as empty input: the
  // call succeeds, reports zero lines and leaves the delay as it was.
  EXPECT_TRUE(LineDifference(nullptr, &byte, p, 1, &produced));
  EXPECT_EQ(produced, 0u);
  EXPECT_TRUE(LineDifference(&byte, &byte, p, 0, &produced));
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(p->Delay[1], 2);  // nothing consumed
}

// ---- CutImage -------------------------------------------------------------------------------

TEST(CutImage, AnyBlockSplitGivesTheReferencePage) {
  std::mt19937 rng(3);
  const uint8_t kBits[] = {8, 16, 24, 48};
  for (int round = 0; round < 60; ++round) {
    uint8_t bits = kBits[rng() % 4];
    // The added 4 keeps at least one column: the narrowest line is 5 pixels and at most 2 are cut
    // from each side.
    uint32_t width = kWidths[rng() % std::size(kWidths)] + 4;
    uint32_t left = rng() % 3, right = rng() % 3;
    uint32_t cutLines = rng() % 12;
    bool ring = round % 2 == 1;
    uint32_t lines = 1 + rng() % 60;
    SCOPED_TRACE(testing::Message() << "bits " << int(bits) << " width " << width << " left " << left
                                    << " right " << right << " cut " << cutLines << " ring " << ring
                                    << " lines " << lines);
    // Line sizes in bytes. At 24 bits, width 5 and three columns cut, a line goes from 15 bytes to
    // 6.
    const uint32_t inLine = bits * width / 8, outLine = inLine - (left + right) * bits / 8;
    // The ring has room for cutLines whole lines. If cutLines is 0 it is empty on odd rounds too,
    // which is the same as having no ring.
    const uint32_t ringBytes = ring ? bits * width * cutLines / 8 : 0;
    Bytes page = Image(rng, inLine, lines, 1, true);

    ref::CutState state{cutLines, ringBytes, 0, 0, Bytes(ringBytes)};
    Bytes want(page.size());
    // The reference runs while the argument of resize is worked out, so it writes into the
    // full-size buffer first. The buffer is then cut to the returned number of lines, each already
    // without its side columns.
    want.resize(size_t{ref::CutImage(page.data(), want.data(), left, right, width, lines, bits, state)} *
                outLine);

    RecordBuffer buffer(CutBufferSize(width, bits, ring ? cutLines : 0));
    CutParam* p = InitCut(buffer.data(), buffer.size(), cutLines, ringBytes);
    ASSERT_NE(p, nullptr);
    Bytes got;
    size_t at = 0;
    for (uint32_t n : Split(rng, lines, 7)) {
      // Sized with the uncropped line, which is an upper bound. The output lines are packed
      // outLine bytes apart, as the insert below relies on.
      Bytes dst(size_t{n} * inLine + 1, 0xCD);
      uint32_t produced = 0;
      ASSERT_TRUE(CutImage(page.data() + at, dst.data(), left, right, &produced, width, n, bits, p));
      at += size_t{n} * inLine;
      got.insert(got.end(), dst.begin(), dst.begin() + size_t{produced} * outLine);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(CutImage, SkipLargerThanTheBlockSkipsItAll) {
  RecordBuffer buffer(CutBufferSize(4, 8, 0));
  // Ten lines to skip against blocks of six: the first call uses up 6 and leaves 4, the second
  // skips those 4 and gives the remaining 2.
  CutParam* p = InitCut(buffer.data(), buffer.size(), 10, 0);
  Bytes in(4 * 6, 1), out(4 * 6, 0xCD);
  uint32_t produced = 9;
  ASSERT_TRUE(CutImage(in.data(), out.data(), 0, 0, &produced, 4, 6, 8, p));
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(p->SkipLine, 4u);
  EXPECT_EQ(out, Bytes(4 * 6, 0xCD));
  ASSERT_TRUE(CutImage(in.data(), out.data(), 0, 0, &produced, 4, 6, 8, p));
  EXPECT_EQ(produced, 2u);
  EXPECT_EQ(p->SkipLine, 0u);
}

TEST(CutImage, ImpossibleGeometryFailsEmptyInputSucceeds) {
  RecordBuffer buffer(64);
  CutParam* p = InitCut(buffer.data(), buffer.size(), 0, 0);
  Bytes in(30, 1), out(30, 0);
  uint32_t produced = 5;
  EXPECT_FALSE(CutImage(in.data(), out.data(), 6, 5, &produced, 10, 1, 8, p));  // crops more than the line
  // Sets the record up again in the same buffer, now with a 4-byte ring against a line of 10
  // bytes.
  p = InitCut(buffer.data(), buffer.size(), 2, 4);  // a ring smaller than one line
  EXPECT_FALSE(CutImage(in.data(), out.data(), 0, 0, &produced, 10, 1, 8, p));
  EXPECT_TRUE(CutImage(in.data(), out.data(), 0, 0, &produced, 0, 1, 8, p));
  EXPECT_EQ(produced, 0u);
  // The ring that was just refused is still in place and the width is 10 again, so success here
  // means that a null source is recognised before the geometry is judged.
  EXPECT_TRUE(CutImage(nullptr, out.data(), 0, 0, &produced, 10, 1, 8, p));
  EXPECT_EQ(produced, 0u);
}

// ---- Resize ---------------------------------------------------------------------------------

TEST(AreaResize, ThreeHundredToTwoHundredWeighsOneAndAHalf) {
  // Every destination pixel averages 1.5 source pixels: weights 1 and 0.5 (one line, so the
  // vertical weight is 1).
  Bytes line(300);
  // Neighbouring samples differ, so a weight given to the wrong pixel changes the result. The line
  // starts 11, 48, 85.
  for (int x = 0; x < 300; ++x) line[x] = static_cast<uint8_t>((x * 37 + 11) % 251);
  Bytes out(200, 0);
  uint32_t error = 9;
  ASSERT_TRUE(AreaResize(line.data(), out.data(), 300, 1, 200, 1, 8, &error));
  EXPECT_EQ(error, 0u);
  int mismatches = 0;
  for (int j = 0; j < 200; ++j) {
    // Two destination pixels share three source pixels. For j = 0 the sum is 2 * 11 + 48 = 70 and
    // the result 70 / 3 = 23. For j = 1 it is 48 + 2 * 85 = 218, which gives 72. Both are
    // truncated.
    const int a = line[3 * (j / 2) + (j % 2 ? 1 : 0)], b = line[3 * (j / 2) + (j % 2 ? 2 : 1)];
    // Destination j = (a·w1 + b·w2) / 1.5, with (w1, w2) = (1, 0.5) for even j, (0.5, 1) for odd.
    const int twice = j % 2 ? a + 2 * b : 2 * a + b;  // 2 × the weighted sum, exact
    if (twice % 3 == 0) continue;                     // exact quotients may round either way
    mismatches += out[j] != twice / 3;
  }
  EXPECT_EQ(mismatches, 0);
}

struct ResizeCase {
  uint32_t sw, sl, dw, dl;
  uint8_t bits;
};

// Runs one case through the production step and the reference and compares return value, error and
// the whole buffer with its guard byte. A case that fails must therefore fail in the same way in
// both and leave the same bytes behind.
void ExpectResizeMatches(const ResizeCase& c, bool nearest, std::mt19937& rng) {
  SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sl << " -> " << c.dw << "x" << c.dl << " bits "
                                  << int(c.bits) << (nearest ? " nearest" : " area"));
  const uint32_t b = c.bits / 8;
  Bytes in = Image(rng, c.sw, c.sl, b, rng() % 2 == 0);
  Bytes got(size_t{c.dw} * c.dl * b + 1, 0xCD), want(got.size(), 0xCD);
  // The two start out different, so they can only become equal if a call writes its error.
  uint32_t e1 = 1, e2 = 2;
  bool ok = nearest ? NearestResize(in.data(), got.data(), c.sw, c.sl, c.dw, c.dl, c.bits, &e1)
                    : AreaResize(in.data(), got.data(), c.sw, c.sl, c.dw, c.dl, c.bits, &e1);
  bool wantOk = nearest ? ref::NearestResize(in.data(), want.data(), c.sw, c.sl, c.dw, c.dl, c.bits, &e2)
                        : ref::AreaResize(in.data(), want.data(), c.sw, c.sl, c.dw, c.dl, c.bits, &e2);
  EXPECT_EQ(ok, wantOk);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(got, want);
}

TEST(AreaResize, MatchesTheDoublePrecisionDefinition) {
  std::mt19937 rng(4);
  std::vector<ResizeCase> cases = {
      {4960, 3, 2480, 1, 8}, {4960, 13, 2480, 7, 24}, {4961, 9, 2480, 4, 8},  {300, 6, 200, 4, 24},
      {301, 5, 300, 3, 8},   {99, 10, 33, 3, 24},     {100, 7, 100, 3, 8},    {640, 17, 256, 9, 24},
      {600, 4, 250, 3, 16},  {50, 5, 1, 1, 48},       {1, 5, 1, 3, 8},        {17, 1, 16, 1, 24},
      {1000, 3, 111, 2, 8},  {66, 11, 64, 10, 24},    {4960, 8, 1240, 2, 24}, {2481, 5, 2480, 5, 8},
  };
  // Exactly half both ways: the integer path.
  for (uint32_t bits : {8, 24}) {
    // Every width and line count here is even, so the integer halves are exact, down to 2 x 2
    // becoming a single pixel.
    for (auto [sw, sl] : {std::pair{4960u, 14u}, {70u, 4u}, {2u, 2u}, {98u, 6u}})
      cases.push_back({sw, sl, sw / 2, sl / 2, static_cast<uint8_t>(bits)});
  }
  for (int i = 0; i < 40; ++i) {
    uint32_t sw = 1 + Rand(rng, 700), sl = 1 + Rand(rng, 20);
    const uint8_t bits[] = {8, 24, 16, 48};
    // The source size is given as the bound for the destination, because AreaResize refuses to
    // enlarge.
    cases.push_back({sw, sl, 1 + Rand(rng, sw), 1 + Rand(rng, sl), bits[rng() % 4]});
  }
  ForEachLevel([&] {
    for (const ResizeCase& c : cases) ExpectResizeMatches(c, false, rng);
  });
}

// Halving across with a vertical ratio that is not 2 (a block of an odd number of lines):
// pictures whose averages sit on or next to integers, where a sum in less than the
// definition's precision would truncate the other way.
TEST(AreaResize, AveragesOnAnIntegerTruncateAsTheDefinitionDoes) {
  using Pixel = uint8_t (*)(size_t x, size_t y, std::mt19937 & rng);
  struct Picture {
    const char* what;
    Pixel pixel;
  };
  // Here x counts samples, not pixels. At 8 bits the pairs of one value fall into the same
  // destination pixel, so their average is an exact integer. At 24 bits the samples that are
  // averaged lie three apart, and the same picture gives mixed values.
  const Picture pictures[] = {
      {"blank paper of every value, in patches",
       [](size_t x, size_t y, std::mt19937&) { return static_cast<uint8_t>((x / 40 + 7 * (y / 9)) % 256); }},
      {"white paper", [](size_t, size_t, std::mt19937&) { return uint8_t{255}; }},
      {"columns of one value each, pairs of one value",
       [](size_t x, size_t, std::mt19937&) { return static_cast<uint8_t>((x / 2 * 37) % 256); }},
      {"columns of one value each",
       [](size_t x, size_t, std::mt19937&) { return static_cast<uint8_t>((x * 101 + 3) % 256); }},
      {"noise", [](size_t, size_t, std::mt19937& rng) { return static_cast<uint8_t>(rng()); }},
  };
  struct Size {
    uint32_t dw, sl, dl;  // source width 2 dw
  };
  // Every vertical ratio differs from 2, such as 105 / 52, 9 / 4 or 7 / 1, while the width is
  // always halved exactly.
  const Size sizes[] = {{2480, 105, 52},  {2480, 105, 53}, {2480, 35, 17}, {1000, 35, 18},
                        {1237, 211, 105}, {21, 9, 4},      {5, 7, 1},      {8, 20, 3}};
  std::mt19937 rng(11);
  ForEachLevel([&] {
    for (const Picture& p : pictures) {
      for (const Size& z : sizes) {
        for (uint32_t b : {1u, 3u}) {
          SCOPED_TRACE(testing::Message() << p.what << ", " << 2 * z.dw << "x" << z.sl << " -> " << z.dw
                                          << "x" << z.dl << ", " << 8 * b << " bits");
          const size_t samples = size_t{2} * z.dw * b;
          Bytes in(samples * z.sl);
          for (size_t y = 0; y < z.sl; ++y) {
            for (size_t x = 0; x < samples; ++x) in[y * samples + x] = p.pixel(x, y, rng);
          }
          Bytes got(size_t{z.dw} * b * z.dl, 0xCD), want(got.size(), 0xCD);
          const uint8_t bits = static_cast<uint8_t>(8 * b);
          uint32_t e1 = 1, e2 = 2;
          ASSERT_TRUE(AreaResize(in.data(), got.data(), 2 * z.dw, z.sl, z.dw, z.dl, bits, &e1));
          ASSERT_TRUE(ref::AreaResize(in.data(), want.data(), 2 * z.dw, z.sl, z.dw, z.dl, bits, &e2));
          EXPECT_EQ(got, want);
        }
      }
    }
  });
}

TEST(AreaResize, TheLastLineComesFromTheExtraEmit) {
  // 5 lines to 3: the running weight stays just above 0 after the last line, so the loop
  // emits two lines and the third is the accumulator emitted once more.
  Bytes in(4 * 5, 90), out(4 * 3, 0xCD);
  uint32_t error = 0;
  ASSERT_TRUE(AreaResize(in.data(), out.data(), 4, 5, 4, 3, 8, &error));
  // Bytes 8 to 11 are the third line. This only asks that it was written, since 0xCD is 205 and
  // the input is 90. The values themselves are checked against the reference below.
  for (int x = 0; x < 4; ++x) EXPECT_NE(out[8 + x], 0xCD);
  std::mt19937 rng(5);
  ExpectResizeMatches({4, 5, 4, 3, 8}, false, rng);
}

TEST(AreaResize, SixteenBitSamplesAreAveragedAsBigEndianSamples) {
  // Averaging the high and low bytes apart turns 0x00FF and 0x0101 into 0x0080.
  struct Case {
    const char* what;
    uint32_t sw, sl, dw, dl;
    uint8_t bits;
    std::vector<uint16_t> in, want;
  };
  // The third case has weights 1 and 0.5. Its first result is (2 * 0x0100 + 0x0101) / 3 = 769 / 3
  // = 256, or 0x0100. Its second is (0x0101 + 2 * 0x0301) / 3 = 1795 / 3 = 598, or 0x0256.
  const Case cases[] = {
      {"grey across", 2, 1, 1, 1, 16, {0x00FF, 0x0101}, {0x0100}},
      {"grey down", 1, 2, 1, 1, 16, {0x01FF, 0x0201}, {0x0200}},
      {"grey one and a half", 3, 1, 2, 1, 16, {0x0100, 0x0101, 0x0301}, {0x0100, 0x0256}},
      {"colour", 2, 1, 1, 1, 48, {0x00FF, 0x8000, 0xFFFF, 0x0101, 0x7FFE, 0xFFFF}, {0x0100, 0x7FFF, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in;
    // Each sample is stored with its low byte first, and the results are read back in the same
    // order.
    for (uint16_t v : c.in) in.insert(in.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    Bytes out(2 * c.want.size(), 0xCD);
    uint32_t error = 9;
    ASSERT_TRUE(AreaResize(in.data(), out.data(), c.sw, c.sl, c.dw, c.dl, c.bits, &error));
    EXPECT_EQ(error, 0u);
    std::vector<uint16_t> got;
    for (size_t i = 0; i < out.size(); i += 2) got.push_back(static_cast<uint16_t>(out[i] | out[i + 1] << 8));
    EXPECT_EQ(got, c.want);
  }
}

TEST(AreaResize, OnlyReduces) {
  uint8_t byte = 0;
  uint32_t error = 0;
  // The buffers are one byte long, so these calls have to return before they touch a pixel. One
  // side that grows is enough to fail, while an empty destination succeeds and clears the error.
  EXPECT_FALSE(AreaResize(&byte, &byte, 10, 10, 11, 10, 8, &error));
  EXPECT_EQ(error, status::kBadParameter);
  EXPECT_FALSE(AreaResize(&byte, &byte, 10, 10, 10, 11, 8, &error));
  EXPECT_EQ(error, status::kBadParameter);
  EXPECT_TRUE(AreaResize(&byte, &byte, 10, 10, 0, 0, 8, &error));
  EXPECT_EQ(error, 0u);
}

TEST(NearestResize, BothDirectionsMatchTheDefinition) {
  std::mt19937 rng(6);
  // Some cases enlarge one way and reduce the other: the last goes from 301 to 100 across and from
  // 2 to 5 down. Unlike AreaResize, this step accepts both.
  std::vector<ResizeCase> cases = {{4960, 4, 2480, 2, 8}, {4960, 5, 2480, 3, 24}, {2, 1, 3, 1, 8},
                                   {100, 3, 250, 8, 24},  {640, 9, 160, 2, 24},   {7, 7, 7, 7, 16},
                                   {301, 2, 100, 5, 48}};
  for (int i = 0; i < 40; ++i) {
    const uint8_t bits[] = {8, 24, 16, 48, 32};
    cases.push_back(
        {1 + Rand(rng, 500), 1 + Rand(rng, 12), 1 + Rand(rng, 500), 1 + Rand(rng, 12), bits[rng() % 5]});
  }
  ForEachLevel([&] {
    for (const ResizeCase& c : cases) ExpectResizeMatches(c, true, rng);
  });
}

TEST(NearestResize, TwoToThreeTakesZeroZeroOneAndOddBitsFail) {
  const uint8_t in[2] = {10, 20};
  uint8_t out[3] = {};
  uint32_t error = 9;
  ASSERT_TRUE(NearestResize(in, out, 2, 1, 3, 1, 8, &error));
  // The result agrees with taking source pixel j * 2 / 3, truncated: 0, 0 and 1 for j = 0, 1 and
  // 2.
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{10, 10, 20}));
  EXPECT_EQ(error, 0u);
  // Pixels of 12 bits or 1 bit are not whole bytes. They are refused with kDeviceFailure, not with
  // the kBadParameter that AreaResize gives for a size it cannot do.
  EXPECT_FALSE(NearestResize(in, out, 2, 1, 3, 1, 12, &error));
  EXPECT_EQ(error, status::kDeviceFailure);
  EXPECT_FALSE(NearestResize(in, out, 2, 1, 3, 1, 1, &error));
  EXPECT_EQ(error, status::kDeviceFailure);
}

// ---- Transform ------------------------------------------------------------------------------

struct Format {
  uint8_t mode, bits;
};
const Format kFormats[] = {{0, 1}, {1, 1}, {2, 8}, {2, 16}, {4, 24}, {4, 48}};

// Lines of 1-bit pixels are rounded up to whole bytes: 10 pixels take 2 bytes and 33 take 5. The
// other formats have whole bytes per pixel.
size_t LineBytes(Format f, uint32_t width) {
  return f.bits == 1 ? (width + 7) / 8 : size_t{width} * f.bits / 8;
}

struct Mode1Run {
  RecordBuffer buffer;
  Mode1Param* param;
  Mode1Run(uint32_t width, bool diffusion)
      : buffer(Mode1BufferSize(width)), param(InitMode1(buffer.data(), buffer.size(), width, 3, diffusion)) {}
};

TEST(Transform, EveryPairMatchesTheReferenceBlockByBlock) {
  std::mt19937 rng(7);
  int pairs = 0;
  ForEachLevel([&] {
    // Counted anew at each level. Four formats can be a source and each meets six destinations,
    // less the four pairs of equal formats, which leaves 20. The check after the loop catches a
    // format dropped from the table.
    pairs = 0;
    for (Format from : kFormats) {
      for (Format to : kFormats) {
        if (from.bits == 1 || (from.mode == to.mode && from.bits == to.bits)) continue;
        ++pairs;
        for (uint32_t width : {1u, 10u, 33u, 97u, 640u}) {
          const uint8_t filter = static_cast<uint8_t>(rng() % 6);
          const bool diffusion = rng() % 2 == 0;
          const uint8_t threshold = static_cast<uint8_t>(rng());
          SCOPED_TRACE(testing::Message() << int(from.mode) << "/" << int(from.bits) << " -> " << int(to.mode)
                                          << "/" << int(to.bits) << " width " << width << " filter "
                                          << int(filter) << " diffusion " << diffusion);
          const uint32_t lines = 1 + rng() % 30;
          Bytes page = Image(rng, width, lines, from.bits / 8, rng() % 3 == 0);
          // The record and the reference state both last for the whole page, so both sides must be
          // given the same blocks in the same order.
          Mode1Run m1(width, diffusion);
          ref::Mode1State state;
          state.diffusion = diffusion;
          size_t at = 0;
          Bytes blocks;
          for (uint32_t n : Split(rng, lines, 8)) {
            Bytes got(LineBytes(to, width) * n + 1, 0xCD), want(got.size(), 0xCD);
            Bytes scratch(size_t{width} * n), scratch2(scratch.size());
            uint32_t e1 = 1, e2 = 2;
            bool ok = Transform(page.data() + at, got.data(), scratch.data(), width, n, from.mode, to.mode,
                                from.bits, to.bits, filter, threshold, m1.param, &e1);
            bool wantOk = ref::Transform(page.data() + at, want.data(), scratch2.data(), width, n, from.mode,
                                         to.mode, from.bits, to.bits, filter, threshold, &state, &e2);
            at += LineBytes(from, width) * n;
            ASSERT_TRUE(wantOk);
            ASSERT_TRUE(ok);
            EXPECT_EQ(e1, 0u);
            ASSERT_EQ(got, want);
            // The guard byte was part of the comparison above and is left out here, so that the
            // blocks join up into a page.
            blocks.insert(blocks.end(), got.begin(), got.end() - 1);
          }
          // Where blocks end makes no difference, except to the diffusion's edge guard: a
          // block's last line is its own neighbour below.
          const bool diffuses = to.mode == 1 && (from.bits == 24 || (from.bits != 8 && diffusion));
          if (!diffuses) {
            // A new record is needed, because the line counter in m1 has already moved on to the
            // end of the page.
            Mode1Run once(width, diffusion);
            Bytes whole(LineBytes(to, width) * lines), scratch(size_t{width} * lines);
            uint32_t error = 0;
            ASSERT_TRUE(Transform(page.data(), whole.data(), scratch.data(), width, lines, from.mode, to.mode,
                                  from.bits, to.bits, filter, threshold, once.param, &error));
            EXPECT_EQ(blocks, whole);
          }
        }
      }
    }
  });
  EXPECT_EQ(pairs, 20);
}

// Blocks tall enough for the many-lines-at-once diffusion, with leftover lines, against the
// reference with the same blocks.
TEST(Transform, DiffusionOfTallBlocksMatchesTheReference) {
  std::mt19937 rng(12);
  ForEachLevel([&] {
    for (uint32_t width : {2u, 3u, 16u, 17u, 33u, 100u, 257u, 1000u}) {
      const uint32_t lines = 20 + Rand(rng, 100);
      SCOPED_TRACE(testing::Message() << "width " << width << " lines " << lines);
      Bytes page = Image(rng, width, lines, 3, width % 2 == 0);
      Mode1Run m1(width, true);
      ref::Mode1State state;
      state.diffusion = true;
      size_t at = 0;
      for (uint32_t n : Split(rng, lines, 50)) {
        // The division comes first: a line is rounded up to whole bytes and then multiplied by n,
        // so 17 pixels give 3 * n bytes. There is no guard byte in this test.
        Bytes got((width + 7) / 8 * n, 0xCD), want(got.size(), 0xCD), scratch(size_t{width} * n),
            scratch2(scratch);
        uint32_t e1 = 0, e2 = 0;
        ASSERT_TRUE(Transform(page.data() + at, got.data(), scratch.data(), width, n, 4, 1, 24, 1, 0, 127,
                              m1.param, &e1));
        ASSERT_TRUE(ref::Transform(page.data() + at, want.data(), scratch2.data(), width, n, 4, 1, 24, 1, 0,
                                   127, &state, &e2));
        at += size_t{width} * 3 * n;
        ASSERT_EQ(got, want) << "block of " << n;
      }
    }
  });
}

TEST(Transform, UnknownPairsAndNullPointersFailWith123) {
  Bytes in(64, 1), out(64), scratch(64);
  Mode1Run m1(8, false);
  uint32_t error = 0;
  struct Pair {
    // Mode and bits stand together for each side here, whereas Transform takes both modes first
    // and then both bit depths. The call below puts them in that order.
    uint8_t srcMode, srcBits, dstMode, dstBits;
  } unknown[] = {{4, 24, 4, 24}, {2, 8, 2, 8},  {3, 24, 2, 8}, {2, 8, 5, 8},
                 {0, 1, 2, 8},   {2, 12, 2, 8}, {4, 24, 3, 24}};
  for (const Pair& p : unknown) {
    error = 0;
    EXPECT_FALSE(Transform(in.data(), out.data(), scratch.data(), 8, 1, p.srcMode, p.dstMode, p.srcBits,
                           p.dstBits, 0, 127, m1.param, &error));
    EXPECT_EQ(error, status::kDeviceFailure);
  }
  // Sets one pointer at a time to null. The pair 8 to 16 bits is a known one, so the null pointer
  // is the only reason to fail.
  for (int which = 0; which < 3; ++which) {
    error = 0;
    EXPECT_FALSE(Transform(which == 0 ? nullptr : in.data(), which == 1 ? nullptr : out.data(),
                           which == 2 ? nullptr : scratch.data(), 8, 1, 2, 2, 8, 16, 0, 127, m1.param,
                           &error));
    EXPECT_EQ(error, status::kDeviceFailure);
  }
  error = 0;
  EXPECT_FALSE(Transform(in.data(), out.data(), scratch.data(), 8, 1, 2, 1, 8, 1, 0, 127, nullptr, &error));
  EXPECT_EQ(error, status::kDeviceFailure);  // halftone without its record
  // The error still holds the failure of the call before, so this also shows that an empty block
  // resets it to 0. No record is needed for it.
  EXPECT_TRUE(Transform(in.data(), out.data(), scratch.data(), 0, 1, 2, 2, 8, 16, 0, 127, nullptr, &error));
  EXPECT_EQ(error, 0u);
}

// One pixel (r, g, b) to 8-bit grey with colour filter f.
int GreyOf(uint8_t r, uint8_t g, uint8_t b, uint8_t f) {
  const uint8_t in[3] = {r, g, b};
  uint8_t out = 0, scratch = 0;
  uint32_t error = 0;
  // The record may be null because grey output is not a halftone.
  EXPECT_TRUE(Transform(in, &out, &scratch, 1, 1, 4, 2, 24, 8, f, 127, nullptr, &error));
  return out;
}

TEST(Transform, GreyOfThePrimariesAndWhite) {
  ForEachLevel([&] {
    // The three primaries add up to 53 + 182 + 18 = 253, yet white gives 255. The weighted samples
    // therefore cannot be rounded one by one before they are added.
    EXPECT_EQ(GreyOf(255, 0, 0, 0), 53);
    EXPECT_EQ(GreyOf(0, 255, 0, 0), 182);
    EXPECT_EQ(GreyOf(0, 0, 255, 0), 18);
    EXPECT_EQ(GreyOf(255, 255, 255, 0), 255);
  });
}

TEST(Transform, ColourFiltersPickTheirSample) {
  struct Case {
    uint8_t filter;
    // Filters 1, 2 and 3 pick the first, second and third sample. The larger values tried here, 4,
    // 9 and 255, give the second sample like filter 2.
    int grey;
  } cases[] = {{1, 10}, {2, 20}, {3, 30}, {4, 20}, {9, 20}, {255, 20}};
  for (const Case& c : cases) EXPECT_EQ(GreyOf(10, 20, 30, c.filter), c.grey) << int(c.filter);
}

TEST(Transform, LineArtOfTenPixelsTakesTwoBytesWithSpareBitsSet) {
  ForEachLevel([&] {
    // Alternating black (0) and white (200) pixels: 0101 0101 01, then six spare ones.
    Bytes in = {0, 200, 0, 200, 0, 200, 0, 200, 0, 200, 200, 0, 200, 0, 200, 0, 200, 0, 200, 0};
    Bytes out(5, 0xCD), scratch(20);
    uint32_t error = 9;
    ASSERT_TRUE(Transform(in.data(), out.data(), scratch.data(), 10, 2, 2, 0, 8, 1, 0, 127, nullptr, &error));
    // The second line starts with white: 1010 1010 is 0xAA, then 10 and six spare ones make 0xBF.
    // The fifth byte is the guard.
    EXPECT_EQ(out, (Bytes{0x55, 0x7F, 0xAA, 0xBF, 0xCD}));
  });
}

TEST(Transform, OrderedDitherOfFlatGrey100BlackensNineOfSixteen) {
  ForEachLevel([&] {
    const uint32_t width = 16, lines = 8;
    Bytes in(width * lines, 100), out(2 * lines), scratch(in.size());
    Mode1Run m1(width, false);
    uint32_t error = 0;
    ASSERT_TRUE(
        Transform(in.data(), out.data(), scratch.data(), width, lines, 2, 1, 8, 1, 0, 127, m1.param, &error));
    const uint8_t cell[4][4] = {
        {124, 97, 56, 137}, {83, 43, 178, 110}, {29, 164, 205, 70}, {151, 191, 218, 16}};
    int black = 0;
    for (uint32_t y = 0; y < lines; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // A clear bit is black, and the leftmost pixel is the highest bit of its byte.
        bool isBlack = !(out[y * 2 + x / 8] & (0x80 >> (x % 8)));
        // A pixel turns black where its cell value is above the grey. Nine of the sixteen values
        // exceed 100, from 110 to 218, and the cell repeats every four pixels and lines.
        EXPECT_EQ(isBlack, cell[y % 4][x % 4] > 100) << x << "," << y;
        black += isBlack;
      }
    }
    EXPECT_EQ(black, 9 * 8);  // eight 4 × 4 cells
    EXPECT_EQ(m1.param->LineCounter, lines);
  });
}

TEST(Transform, DiffusionOfFlatGrey128HasNoSeamBetweenBlocks) {
  std::mt19937 rng(8);
  ForEachLevel([&] {
    const uint32_t width = 61, lines = 40;
    Bytes page(size_t{width} * lines * 3, 128), whole(8 * lines), scratch(size_t{width} * lines);
    Mode1Run one(width, true);
    uint32_t error = 0;
    // Colour sources always diffuse; flat grey 128 has no edges for the guard to stop at.
    ASSERT_TRUE(Transform(page.data(), whole.data(), scratch.data(), width, 1, 4, 1, 24, 1, 1, 127, one.param,
                          &error));
    EXPECT_TRUE(whole[0] & 0x80);                   // the first pixel is white...
    EXPECT_EQ(Mode1ErrorRows(one.param)[0], -127);  // ...and leaves -127 (the row of line 0)
    Bytes split(whole.size());
    // Setting the counter back to 0 is all that starts the page again. The comparison with a newly
    // made record below would fail if errors from the trial line were still used.
    one.param->LineCounter = 0;
    ASSERT_TRUE(Transform(page.data(), whole.data(), scratch.data(), width, lines, 4, 1, 24, 1, 1, 127,
                          one.param, &error));
    Mode1Run blocks(width, true);
    size_t at = 0, outAt = 0;
    for (uint32_t n : Split(rng, lines, 7)) {
      ASSERT_TRUE(Transform(page.data() + at, split.data() + outAt, scratch.data(), width, n, 4, 1, 24, 1, 1,
                            127, blocks.param, &error));
      at += size_t{n} * width * 3;
      // A line of 61 pixels takes 8 output bytes, the last one with three spare bits.
      outAt += size_t{n} * 8;
    }
    EXPECT_EQ(split, whole);
    // A page of nothing but white would match however the errors were carried, so the dots
    // themselves have to be there.
    EXPECT_NE(std::count(whole.begin(), whole.end(), 0xFF),
              static_cast<long>(whole.size()));  // not all white
  });
}

TEST(Transform, ThePerPageResetStartsTheDiffusionAfresh) {
  std::mt19937 rng(9);
  const uint32_t width = 40, lines = 12;
  Bytes page = Image(rng, width, lines, 3, false);
  Mode1Run m1(width, false);  // colour sources diffuse whatever the flag says
  Bytes first(5 * lines), second(5 * lines), scratch(size_t{width} * lines);
  uint32_t error = 0;
  auto run = [&](Bytes& out) {
    ASSERT_TRUE(
        Transform(page.data(), out.data(), scratch.data(), width, 5, 4, 1, 24, 1, 0, 127, m1.param, &error));
    ASSERT_TRUE(Transform(page.data() + 5 * 3 * width, out.data() + 5 * 5, scratch.data(), width, lines - 5,
                          4, 1, 24, 1, 0, 127, m1.param, &error));
  };
  run(first);
  EXPECT_EQ(m1.param->LineCounter, lines);
  FilterParam p{};
  p.Mode1 = m1.param;
  ResetFilterPage(p, 100);
  EXPECT_EQ(m1.param->LineCounter, 0u);
  run(second);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace trx9::test
