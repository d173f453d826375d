// SPDX-License-Identifier: MIT
// The page bitmap: shapes, the negative, nearest-pixel resizing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "imaging/page_bitmap.h"

using imaging::PageBitmap;

namespace {

bool Bit(const PageBitmap& p, int x, int y) {
  return (p.Row(y)[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace

TEST(PageBitmap, RowsAreWholeWordsUnlessGiven) {
  const struct {
    int width, bpp, given, stride;
  } cases[] = {{2464, 1, 0, 308}, {2481, 1, 0, 312},      {1653, 8, 0, 1656}, {2481, 24, 0, 7444},
               {10, 16, 0, 20},   {2481, 24, 7444, 7444}, {100, 8, 130, 130}};
  for (const auto& c : cases) {
    PageBitmap p(c.width, 3, c.bpp, {}, c.given);
    EXPECT_EQ(p.BytesPerLine(), c.stride) << c.width << "x" << c.bpp;
    EXPECT_EQ(p.SizeBytes(), static_cast<size_t>(c.stride) * 3);
    for (size_t i = 0; i < p.SizeBytes(); ++i) ASSERT_EQ(p.Data()[i], 0);
  }
  EXPECT_THROW(PageBitmap(100, 1, 8, {}, 99), std::invalid_argument);  // a row must hold its pixels
  EXPECT_THROW(PageBitmap(0, 1, 8), std::invalid_argument);
  EXPECT_THROW(PageBitmap(8, 1, 4), std::invalid_argument);
}

TEST(PageBitmap, LineArtPolarityFollowsThePalette) {
  EXPECT_TRUE(PageBitmap(8, 1, 1).OneIsBlack());
  EXPECT_TRUE(PageBitmap(8, 1, 1, {{255, 255, 255}, {0, 0, 0}}).OneIsBlack());
  EXPECT_FALSE(PageBitmap(8, 1, 1, {{0, 0, 0}, {255, 255, 255}}).OneIsBlack());
}

TEST(PageBitmap, InvertMakesTheNegative) {
  PageBitmap grey(3, 1, 8);
  grey.Row(0)[0] = 0;
  grey.Row(0)[1] = 200;
  grey.Row(0)[2] = 255;
  grey.Invert();
  EXPECT_EQ(grey.Row(0)[0], 255);
  EXPECT_EQ(grey.Row(0)[1], 55);
  EXPECT_EQ(grey.Row(0)[2], 0);
  PageBitmap art(8, 1, 1);
  art.Row(0)[0] = 0xA5;
  art.Invert();
  EXPECT_EQ(art.Row(0)[0], 0x5A);
}

TEST(PageBitmap, ResizeTakesTheNearestPixel) {
  // 1-bit: columns 0..7 alternate, so halving the width keeps the even ones.
  PageBitmap art(16, 2, 1, {{255, 255, 255}, {0, 0, 0}});
  art.Row(0)[0] = 0b10110010;
  art.Row(0)[1] = 0b01000001;
  art.Row(1)[0] = 0xFF;
  art.xRes = art.yRes = 300;
  const PageBitmap half = art.Resized(8, 1);
  EXPECT_EQ(half.Width(), 8);
  EXPECT_EQ(half.Height(), 1);
  EXPECT_EQ(half.Row(0)[0], 0b11010000);
  EXPECT_EQ(half.xRes, 300);
  EXPECT_EQ(half.Palette().size(), 2u);

  // Colour: a 2x1 page doubled keeps each pixel's three bytes together.
  PageBitmap colour(2, 1, 24);
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  std::copy(rgb, rgb + 6, colour.Row(0));
  const PageBitmap wide = colour.Resized(4, 2);
  const uint8_t expected[] = {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6};
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 12; ++i) EXPECT_EQ(wide.Row(y)[i], expected[i]) << y << "/" << i;
}

// An A4 line-art page scanned at 300 dpi grows to the paper's size: every source pixel
// lands somewhere and the last column and row are copied, not invented.
TEST(PageBitmap, LineArtPageToPaperSize) {
  PageBitmap page(2464, 3506, 1);
  for (int y = 0; y < page.Height(); ++y) page.Row(y)[page.BytesPerLine() - 1] = 0x01;  // last column black
  const PageBitmap paper = page.Resized(2481, 3507);
  EXPECT_EQ(paper.Width(), 2481);
  EXPECT_EQ(paper.Height(), 3507);
  EXPECT_TRUE(Bit(paper, 2480, 0));
  EXPECT_TRUE(Bit(paper, 2480, 3506));
  EXPECT_FALSE(Bit(paper, 2478, 100));
}
