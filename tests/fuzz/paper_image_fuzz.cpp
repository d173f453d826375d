// SPDX-License-Identifier: MIT
// The simulator's paper images (--paper-image): PNG, TIFF or PNM decoded from the file's
// bytes, then the sheet it makes rendered for a few rows at two resolutions, over a
// rectangle taken from the first byte. Pictures are held to 4 million pixels: decoding one
// near the program's limit (200 million) takes its 1.4 GB and seconds on every execution, and
// the limit's check is the same comparison whatever its value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  constexpr uint64_t kLargestPicture = 4u * 1000 * 1000;
  auto picture = trx9::sim::DecodePicture(bytes, &why, kLargestPicture);
  if (!picture) return 0;
  if (picture->width == 0 || picture->height == 0 ||
      picture->pixels.size() != static_cast<size_t>(picture->width) * picture->height)
    __builtin_trap();
  const uint8_t shape = size ? data[0] : 0;
  auto shared = std::make_shared<const trx9::sim::Picture>(std::move(*picture));
  // Letter paper in 1/1200 inch; the rectangle may lie partly off the sheet.
  const double x0 = (shape & 3) * 600.0 - 600, y0 = ((shape >> 2) & 3) * 600.0 - 600;
  auto page = trx9::sim::MakePicturePage(shared, x0, y0, x0 + 10200 + (shape >> 4) * 100, y0 + 13200);
  std::vector<trx9::sim::Rgb> row(2600);
  for (double step : {4.0, 1.0}) {
    const size_t pixels = static_cast<size_t>(10200 / step / (step == 1.0 ? 4 : 1));
    for (double y : {0.0, 1.0, 6600.0, 13199.0})
      page->Row(y, step, 0, step, std::min(pixels, row.size()), row.data());
  }
  return 0;
}
