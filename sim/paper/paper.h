// SPDX-License-Identifier: MIT
// What lies on the feed path under the sensor: one side of one sheet, described in paper
// coordinates (1/1200 inch from the sheet's top-left corner), independent of any
// resolution. The built-in test page is a document drawn from primitives (text-like lines, a
// grey ramp, colour patches, thin lines, a resolution wedge and a large page label such as
// "3F"/"3R"), different on each side and numbered by sheet; a picture the user supplies can
// stand in for it. Immutable after construction: safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trx9::sim {

inline constexpr uint32_t kPaperUnitsPerInch = 1200;

enum class Side { kFront, kRear };

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The sheet's size in 1/1200 inch. Letter by default.
struct PaperSize {
  uint32_t width = 10200;
  uint32_t length = 13200;
};

class PaperSide {
 public:
  virtual ~PaperSide() = default;
  // One row of pixels of size xStep × yStep, pixel i centred on (x0 + (i + 0.5) × xStep, y),
  // each the sheet's mean colour over its area (a sensor cell sees an area, not a point).
  // The row lies on the sheet.
  virtual void Row(double y, double yStep, double x0, double xStep, size_t n, Rgb* out) const = 0;
};

// The built-in document for side `side` of sheet `sheet` (1 = the first sheet loaded).
std::unique_ptr<PaperSide> MakeTestPage(uint32_t sheet, Side side, PaperSize size);

// An RGB picture (8 bits per channel, rows top to bottom).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Rgb> pixels;
};
// The largest picture decoded: 200 million pixels (a letter page at 1200 dpi is 135 million).
inline constexpr uint64_t kMaxPicturePixels = 200u * 1000 * 1000;
// Decodes PNG, TIFF or PNM (grey or colour: P2, P3, P5, P6) from memory; nullopt with a reason in *error.
// A picture of more than `maxPixels` is refused.
std::optional<Picture> DecodePicture(const std::string& bytes, std::string* error,
                                     uint64_t maxPixels = kMaxPicturePixels);
// The picture stretched over the rectangle [x0, x1) × [y0, y1) of the sheet (nearest
// neighbour); outside it the sheet is plain paper.
std::unique_ptr<PaperSide> MakePicturePage(std::shared_ptr<const Picture> picture, double x0, double y0,
                                           double x1, double y1);

}  // namespace trx9::sim
