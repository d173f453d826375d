// SPDX-License-Identifier: MIT
// A scanned page in memory: rows of pixels top-down, 1, 8, 16, 24 or 48 bits per pixel, with
// the page's resolution. One bit per pixel is line art (1 = black, unless the palette says
// otherwise); 8 and 16 are grey (0 = black); 24 and 48 are red, green, blue in that order.
// 16-bit samples are in host byte order. Thread-bound: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class PageBitmap {
 public:
  PageBitmap() = default;
  // Zero-filled. `bytesPerLine` 0 rounds a row up to whole 32-bit words. Throws
  // std::bad_alloc when the memory is not there, std::invalid_argument for a bad shape.
  PageBitmap(int width, int height, int bitsPerPixel, std::vector<Rgb> palette = {}, int bytesPerLine = 0);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bitsPerPixel_; }
  int BytesPerLine() const { return bytesPerLine_; }
  // Bytes of one row that hold pixels (the rest of BytesPerLine() is padding).
  int PixelBytesPerLine() const { return (width_ * bitsPerPixel_ + 7) / 8; }
  const std::vector<Rgb>& Palette() const { return palette_; }
  bool Empty() const { return data_.empty(); }

  int xRes = 0, yRes = 0;  // dots per inch

  uint8_t* Row(int y) { return data_.data() + static_cast<size_t>(y) * bytesPerLine_; }
  const uint8_t* Row(int y) const { return data_.data() + static_cast<size_t>(y) * bytesPerLine_; }
  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  size_t SizeBytes() const { return data_.size(); }

  // A line-art page whose set bits are black (the palette, if any, makes entry 1 the darker).
  bool OneIsBlack() const;
  bool IsLineArt() const { return bitsPerPixel_ == 1; }
  bool IsColour() const { return bitsPerPixel_ == 24 || bitsPerPixel_ == 48; }
  int BitsPerSample() const { return bitsPerPixel_ == 48 ? 16 : bitsPerPixel_ == 24 ? 8 : bitsPerPixel_; }
  int SamplesPerPixel() const { return IsColour() ? 3 : 1; }

  // The negative of the page: every sample (or bit) inverted.
  void Invert();
  // Scaled to `width` x `height` by taking the nearest source pixel; resolution and palette kept.
  PageBitmap Resized(int width, int height) const;

 private:
  int width_ = 0, height_ = 0, bitsPerPixel_ = 0, bytesPerLine_ = 0;
  std::vector<Rgb> palette_;
  std::vector<uint8_t> data_;
};

// The largest page the readers take back, in pixels: a legal page (8.5 x 14 in) at 1200 dpi
// is 171 million. A file claiming more is refused before any memory is taken for it.
inline constexpr uint64_t kMaxReadPixels = 200u * 1000 * 1000;

}  // namespace imaging
