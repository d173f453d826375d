// SPDX-License-Identifier: MIT
#include "imaging/page_bitmap.h"

#include <stdexcept>

namespace imaging {

// Holds a page as rows of packed pixels in one zero-filled buffer, at 1, 8, 16, 24 or 48 bits per
// pixel. The constructor settles size, depth, palette and stride, and throws on an unknown depth,
// an empty size or too short a stride. Resizing builds a second bitmap through that constructor
// and fills it by nearest-pixel lookup, while inversion flips the buffer in place.
PageBitmap::PageBitmap(int width, int height, int bitsPerPixel, std::vector<Rgb> palette, int bytesPerLine)
    : width_(width), height_(height), bitsPerPixel_(bitsPerPixel), palette_(std::move(palette)) {
  const bool knownDepth = bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 16 ||
                          bitsPerPixel == 24 || bitsPerPixel == 48;
  if (!knownDepth || width <= 0 || height <= 0) throw std::invalid_argument("page bitmap shape");
  const int minimum = PixelBytesPerLine();
  // Without a given stride, rows are padded to a multiple of 4 bytes: 10 pixels of 24 bits are 240
  // bits, and (240 + 31) / 32 * 4 = 32 bytes.
  bytesPerLine_ = bytesPerLine > 0 ? bytesPerLine : (width * bitsPerPixel + 31) / 32 * 4;
  if (bytesPerLine_ < minimum) throw std::invalid_argument("page bitmap stride");
  data_.assign(static_cast<size_t>(bytesPerLine_) * static_cast<size_t>(height), 0);
}

bool PageBitmap::OneIsBlack() const {
  // A palette too short to tell means 1 is black; two equally bright entries give false.
  if (palette_.size() < 2) return true;
  auto brightness = [](const Rgb& c) { return c.r * 30 + c.g * 59 + c.b * 11; };
  return brightness(palette_[1]) < brightness(palette_[0]);
}

void PageBitmap::Invert() {
  // Every bit flips: for 16-bit samples that inverts the sample whatever the byte order.
  for (uint8_t& b : data_) b = static_cast<uint8_t>(~b);
}

PageBitmap PageBitmap::Resized(int width, int height) const {
  PageBitmap out(width, height, bitsPerPixel_, palette_);
  out.xRes = xRes;
  out.yRes = yRes;
  std::vector<int> sourceX(static_cast<size_t>(width));
  // Rounds down, so the result stays below width_: from 100 to 40 wide, x = 39 reads 3900 / 40 =
  // 97.
  for (int x = 0; x < width; ++x) sourceX[x] = static_cast<int>(static_cast<int64_t>(x) * width_ / width);
  const int bytesPerPixel = bitsPerPixel_ / 8;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = Row(static_cast<int>(static_cast<int64_t>(y) * height_ / height));
    uint8_t* dst = out.Row(y);
    if (bitsPerPixel_ == 1) {
      for (int x = 0; x < width; ++x) {
        const int sx = sourceX[x];
        // Only set bits are written, which relies on the new bitmap starting out as zeros.
        if (src[sx >> 3] & (0x80 >> (sx & 7))) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    } else {
      for (int x = 0; x < width; ++x) {
        const uint8_t* s = src + static_cast<size_t>(sourceX[x]) * bytesPerPixel;
        for (int i = 0; i < bytesPerPixel; ++i) dst[x * bytesPerPixel + i] = s[i];
      }
    }
  }
  return out;
}

}  // namespace imaging
