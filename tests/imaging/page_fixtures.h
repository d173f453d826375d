// SPDX-License-Identifier: MIT
// Pages and file helpers shared by the imaging tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/page_bitmap.h"

namespace trx9::test {

using imaging::PageBitmap;

// Smooth enough that JPEG keeps it close, varied enough that a shifted row shows.
inline uint8_t Wave(int v) {
  // The result rises and falls with a period of 512 and never jumps: 255 and 256 both give 255,
  // 300 gives 211, 511 and 512 both give 0.
  v &= 511;
  return static_cast<uint8_t>(v < 256 ? v : 511 - v);
}

inline PageBitmap MakePage(int width, int height, int bpp, int xRes = 300, int yRes = 300) {
  std::vector<imaging::Rgb> palette;
  if (bpp == 1) palette = {{255, 255, 255}, {0, 0, 0}};
  PageBitmap page(width, height, bpp, palette);
  page.xRes = xRes;
  page.yRes = yRes;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = page.Row(y);
    for (int x = 0; x < width; ++x) {
      switch (bpp) {
        case 1:
          // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1. Blocks 7 pixels wide do
          // not line up with bytes, and the OR relies on a new page being all zero.
          if (((x / 7) + (y / 5)) % 3 == 0 || x == y) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
          break;
        case 8:
          row[x] = Wave(x + 2 * y);
          break;
        case 16:
          // In row 0 both bytes of a sample are equal up to x = 255; the y term makes them differ,
          // so a byte swap shows. Larger values wrap at 65536.
          reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(x * 257 + y * 3);
          break;
        case 24:
          // Red follows x, green y and blue both, so swapped channels or axes change the picture.
          row[3 * x] = Wave(x);
          row[3 * x + 1] = Wave(y * 2);
          row[3 * x + 2] = Wave(x + y + 100);
          break;
        case 48:
          for (int c = 0; c < 3; ++c)
            reinterpret_cast<uint16_t*>(row)[3 * x + c] = static_cast<uint16_t>(x * 100 + c * 7 + y);
          break;
      }
    }
  }
  return page;
}

inline bool SamePixels(const PageBitmap& a, const PageBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitsPerPixel() != b.BitsPerPixel())
    return false;
  // Stride padding, resolution and palette are left out of the comparison.
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), static_cast<size_t>(a.PixelBytesPerLine())) != 0) return false;
  return true;
}

inline std::string ReadBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body of a binary PNM file after its header of `fields` whitespace-separated fields.
inline std::string PnmBody(const std::string& pnm, int fields) {
  size_t at = 0;
  for (int f = 0; f < fields; ++f) {
    while (at < pnm.size() && std::isspace(static_cast<unsigned char>(pnm[at]))) ++at;
    while (at < pnm.size() && !std::isspace(static_cast<unsigned char>(pnm[at]))) ++at;
  }
  // Exactly one separator is skipped, since the pixels may begin with a byte that looks like
  // whitespace. If the header ends early, substr throws.
  return pnm.substr(at + 1);
}

// Names in a folder, hidden temporary files included.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trx9::test
