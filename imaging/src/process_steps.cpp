// SPDX-License-Identifier: MIT
// Crop, deskew, blank and colour tests. Each works on a grey view of the page; the measures
// (blank, colour, skew) on cells averaged down to a fixed resolution, so they cost a pass over
// the pixels and their thresholds do not depend on the scan's resolution.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "imaging/process.h"
#include "process_grey.h"

namespace imaging::process {
namespace {

// Prepares a scanned page for output: cuts it to the sheet, straightens it, drops it if blank,
// turns it grey if it holds no real colour and has its words recognised. RunSteps sets the order,
// and each step works on the page the one before left. The measures read pixels through GreyRow,
// mostly by way of Reduce, whose cells are turned into square millimetres with the page's
// resolution. Where that is unknown, 300 dpi stands in, so the divisions by it never meet zero.
int Res(const PageBitmap& page) {
  return page.yRes > 0 ? page.yRes : page.xRes > 0 ? page.xRes : 300;
}

}  // namespace

// Writes one byte per pixel, 0 black and 255 white, for each supported depth; out must hold
// Width() bytes.
void GreyRow(const PageBitmap& page, int y, uint8_t* out) {
  const uint8_t* row = page.Row(y);
  const int w = page.Width();
  switch (page.BitsPerPixel()) {
    case 1: {
      const uint8_t ink = page.OneIsBlack() ? 1 : 0;
      // Pixels are packed from the high bit down: x = 10 is in byte 1, shifted right by 5.
      for (int x = 0; x < w; ++x) out[x] = ((row[x >> 3] >> (7 - (x & 7))) & 1) == ink ? 0 : 255;
      break;
    }
    case 8:
      std::memcpy(out, row, static_cast<size_t>(w));
      break;
    case 16: {
      const auto* s = reinterpret_cast<const uint16_t*>(row);
      // Samples are in the machine's byte order, so the shift keeps the high byte: 0xABCD becomes
      // 0xAB.
      for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(s[x] >> 8);
      break;
    }
    case 24:
      // The weights 77, 150 and 29 add up to 256, so white stays 255 after the shift by 8 and
      // nothing overflows the byte.
      for (int x = 0; x < w; ++x)
        out[x] = static_cast<uint8_t>((77 * row[3 * x] + 150 * row[3 * x + 1] + 29 * row[3 * x + 2]) >> 8);
      break;
    case 48: {
      const auto* s = reinterpret_cast<const uint16_t*>(row);
      for (int x = 0; x < w; ++x)
        out[x] = static_cast<uint8_t>(
            (77 * (s[3 * x] >> 8) + 150 * (s[3 * x + 1] >> 8) + 29 * (s[3 * x + 2] >> 8)) >> 8);
      break;
    }
    default:
      throw std::invalid_argument("page of unknown depth");
  }
}

namespace {

// The page averaged down by `factor` in both directions: grey means, and for colour pages the
// spread between the strongest and weakest channel's means (the cell's colourfulness).
struct Cells {
  int width = 0, height = 0, factor = 1;
  // Row by row, width * height entries each. Chroma stays empty unless it was asked for and the
  // page is in colour.
  std::vector<uint8_t> grey, chroma;
};

// Sums whole blocks of factor by factor pixels and divides by their count. Pixels left over at the
// right and bottom are ignored: 2483 pixels at factor 4 give 620 cells, and the last 3 columns are
// not read. A page smaller than one block yields no cells, which callers must accept.
Cells Reduce(const PageBitmap& page, int factor, bool withChroma) {
  Cells c;
  c.factor = std::max(1, factor);
  c.width = page.Width() / c.factor;
  c.height = page.Height() / c.factor;
  if (c.width == 0 || c.height == 0) return c;
  c.grey.assign(static_cast<size_t>(c.width) * c.height, 0);
  withChroma = withChroma && page.IsColour();
  if (withChroma) c.chroma.assign(c.grey.size(), 0);
  std::vector<uint32_t> sum(static_cast<size_t>(c.width)), rgb(withChroma ? 3u * c.width : 0u);
  std::vector<uint8_t> line(static_cast<size_t>(page.Width()));
  const uint32_t n = static_cast<uint32_t>(c.factor * c.factor);
  for (int cy = 0; cy < c.height; ++cy) {
    std::fill(sum.begin(), sum.end(), 0u);
    std::fill(rgb.begin(), rgb.end(), 0u);
    for (int dy = 0; dy < c.factor; ++dy) {
      const int y = cy * c.factor + dy;
      GreyRow(page, y, line.data());
      for (int x = 0; x < c.width * c.factor; ++x) sum[x / c.factor] += line[x];
      if (withChroma) {
        const uint8_t* row = page.Row(y);
        const bool deep = page.BitsPerPixel() == 48;
        const auto* row16 = reinterpret_cast<const uint16_t*>(row);
        for (int x = 0; x < c.width * c.factor; ++x)
          for (int ch = 0; ch < 3; ++ch)
            rgb[3 * (x / c.factor) + ch] += deep ? row16[3 * x + ch] >> 8 : row[3 * x + ch];
      }
    }
    for (int cx = 0; cx < c.width; ++cx) {
      c.grey[static_cast<size_t>(cy) * c.width + cx] = static_cast<uint8_t>(sum[cx] / n);
      if (withChroma) {
        // The channels are averaged first and compared afterwards, so opposite colour fringes
        // inside one cell cancel out. Means of 200, 150 and 140 give a chroma of 60.
        const uint32_t r = rgb[3 * cx] / n, g = rgb[3 * cx + 1] / n, b = rgb[3 * cx + 2] / n;
        c.chroma[static_cast<size_t>(cy) * c.width + cx] =
            static_cast<uint8_t>(std::max({r, g, b}) - std::min({r, g, b}));
      }
    }
  }
  return c;
}

// A cell darker than this is ink: well below white paper, above the darkest background.
constexpr uint8_t kInkLevel = 160;
constexpr uint8_t kColourSpread = 48;    // max − min channel of a coloured cell
constexpr double kColourAreaMm2 = 20.0;  // a stamp, a signature in blue
constexpr double kEdgeFraction = 0.02;   // shadows and background at the sheet's edges
constexpr int kCellsPerInch = 75;
// Colour in coarser cells: a colour fringe a row wide at the edges of black print averages out.
constexpr int kColourCellsPerInch = 37;

// Rows (or columns) of a flat band: spread within the line small, level near the edge line's.
struct LineStat {
  double mean = 0, spread = 0;
};

}  // namespace

// Finds the sheet by peeling flat, darker bands off the four edges, rows first and then columns.
// It returns the whole page when it is tiny or shows no such band, and the box is never empty.
Box FindSheet(const PageBitmap& page) {
  Box box{0, 0, page.Width(), page.Height()};
  if (page.Empty() || page.Width() < 8 || page.Height() < 8) return box;
  std::vector<uint8_t> line(static_cast<size_t>(page.Width()));
  std::vector<LineStat> rows(static_cast<size_t>(page.Height()));
  std::vector<double> colSum(static_cast<size_t>(page.Width())), colSq(colSum.size());
  std::vector<uint8_t> levels;  // grey of a sample of pixels, for the paper's level
  for (int y = 0; y < page.Height(); ++y) {
    GreyRow(page, y, line.data());
    double s = 0, sq = 0;
    for (int x = 0; x < page.Width(); ++x) {
      s += line[x];
      sq += double(line[x]) * line[x];
      colSum[x] += line[x];
      colSq[x] += double(line[x]) * line[x];
      // Takes one pixel in 64 along diagonals, so no single row or column dominates the sample.
      // Pixel (0, 0) is always among them.
      if (((x + y) & 63) == 0) levels.push_back(line[x]);
    }
    rows[y].mean = s / page.Width();
    // Standard deviation from the mean of the squares; rounding can push the difference just below
    // zero, hence the max.
    rows[y].spread = std::sqrt(std::max(0.0, sq / page.Width() - rows[y].mean * rows[y].mean));
  }
  if (levels.empty()) return box;
  // The paper's level: most of a sheet is paper, so a high percentile of the page is.
  std::nth_element(levels.begin(), levels.begin() + levels.size() * 9 / 10, levels.end());
  const double paper = levels[levels.size() * 9 / 10];
  constexpr double kFlat = 8, kSameLevel = 6, kDarker = 16;
  // Counts the lines from an edge inwards that look like the edge line. That line must be flat and
  // at least 16 levels darker than paper. With paper at 240 and an edge at 200, flat lines with
  // means from 194 to 206 belong to the band, and the first other line ends it.
  auto band = [&](auto stat, int count, int from, int step) {
    const LineStat edge = stat(from);
    if (edge.spread > kFlat || paper - edge.mean < kDarker) return 0;
    int n = 0;
    for (int i = from;
         n < count && std::abs(stat(i).mean - edge.mean) <= kSameLevel && stat(i).spread <= kFlat; i += step)
      ++n;
    return n < count ? n : 0;  // a page all background is left alone
  };
  auto rowStat = [&](int y) { return rows[y]; };
  const int bottom = band(rowStat, page.Height(), page.Height() - 1, -1);
  // The search from the top may only use rows the bottom band left. As a band that fills its whole
  // count returns 0, at least one row remains; the columns below work the same way.
  const int top = band(rowStat, page.Height() - bottom, 0, 1);
  box.y = top;
  box.height = page.Height() - top - bottom;
  // Columns over the sheet's rows only.
  if (top || bottom) {
    // The sums so far include the background rows, which would raise each column's spread and hide
    // a flat band at the sides.
    std::fill(colSum.begin(), colSum.end(), 0.0);
    std::fill(colSq.begin(), colSq.end(), 0.0);
    for (int y = box.y; y < box.y + box.height; ++y) {
      GreyRow(page, y, line.data());
      for (int x = 0; x < page.Width(); ++x) {
        colSum[x] += line[x];
        colSq[x] += double(line[x]) * line[x];
      }
    }
  }
  auto colStat = [&](int x) {
    LineStat s;
    s.mean = colSum[x] / box.height;
    s.spread = std::sqrt(std::max(0.0, colSq[x] / box.height - s.mean * s.mean));
    return s;
  };
  const int right = band(colStat, page.Width(), page.Width() - 1, -1);
  const int left = band(colStat, page.Width() - right, 0, 1);
  box.x = left;
  box.width = page.Width() - left - right;
  return box;
}

// Copies the pixels of the box, which must lie inside the page, and keeps depth, palette and
// resolution.
PageBitmap Cropped(const PageBitmap& page, const Box& box) {
  PageBitmap out(box.width, box.height, page.BitsPerPixel(), page.Palette());
  out.xRes = page.xRes;
  out.yRes = page.yRes;
  const int bpp = page.BitsPerPixel();
  for (int y = 0; y < box.height; ++y) {
    const uint8_t* src = page.Row(box.y + y);
    uint8_t* dst = out.Row(y);
    if (bpp >= 8) {
      std::memcpy(dst, src + static_cast<size_t>(box.x) * (bpp / 8),
                  static_cast<size_t>(box.width) * (bpp / 8));
    } else {
      for (int x = 0; x < box.width; ++x) {
        const int sx = box.x + x;
        // The box may start in the middle of a byte, so bits are moved one at a time. Bits are
        // only ever set here, which relies on the new bitmap starting at zero.
        if ((src[sx >> 3] >> (7 - (sx & 7))) & 1) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
  }
  return out;
}

// Returns true only if the page was replaced.
bool CropToSheet(PageBitmap& page) {
  const Box box = FindSheet(page);
  if (box == Box{0, 0, page.Width(), page.Height()}) return false;
  page = Cropped(page, box);
  return true;
}

// Tries angles and keeps the one at which the ink, projected along the slope, falls into the
// sharpest rows. A positive angle means lines that sink towards the right, since y grows
// downwards; Unskewed uses the same sign.
double FindSkewDegrees(const PageBitmap& page) {
  // Ink at about 150 dpi, off the sheet's edges.
  const Cells c = Reduce(page, std::max(1, Res(page) / 150), false);
  // Leaves out 2 percent on each side, where a shadow's straight edge could outweigh the text.
  const int mx = static_cast<int>(c.width * kEdgeFraction), my = static_cast<int>(c.height * kEdgeFraction);
  std::vector<std::pair<int, int>> ink;
  for (int y = my; y < c.height - my; ++y)
    for (int x = mx; x < c.width - mx; ++x)
      if (c.grey[static_cast<size_t>(y) * c.width + x] < kInkLevel) ink.emplace_back(x, y);
  // With so few ink cells any angle would be chance, so the page counts as straight.
  if (ink.size() < 200) return 0;
  const double reach = c.width * std::tan(kMaxSkewDegrees * std::numbers::pi / 180);
  const int offset = static_cast<int>(reach) + 2;
  std::vector<int> bins(static_cast<size_t>(c.height + 2 * offset + 2));
  // Lines at the right angle pile their ink into few bins: the sum of the squared steps
  // between neighbouring bins peaks there.
  auto score = [&](double degrees) {
    std::fill(bins.begin(), bins.end(), 0);
    const double t = std::tan(degrees * std::numbers::pi / 180);
    // Cells on one sloped line share a bin: at t = 0.01, (0, 100) and (500, 105) both project to
    // 100. The offset makes room for projections above row 0.
    for (const auto& [x, y] : ink) ++bins[static_cast<size_t>(std::lround(y - x * t) + offset)];
    double s = 0;
    // Concentrated ink wins: bins 0, 10, 0 score 200, while the same ink spread as 0, 5, 5, 0
    // scores 50.
    for (size_t i = 1; i < bins.size(); ++i) s += double(bins[i] - bins[i - 1]) * (bins[i] - bins[i - 1]);
    return s;
  };
  auto search = [&](double from, double to, double step) {
    double best = from, bestScore = -1;
    // The small tolerance keeps the last angle in the search although the added steps gather
    // rounding errors. On a tie the lower angle stays.
    for (double a = from; a <= to + 1e-9; a += step) {
      const double s = score(a);
      if (s > bestScore) bestScore = s, best = a;
    }
    return best;
  };
  // Each pass searches one step either side of the previous best, from 0.25 to 0.025 to 0.005
  // degrees, far cheaper than scanning the full range at the finest step.
  const double coarse = search(-kMaxSkewDegrees, kMaxSkewDegrees, 0.25);
  const double fine = search(coarse - 0.25, coarse + 0.25, 0.025);
  return search(fine - 0.025, fine + 0.025, 0.005);
}

namespace {

// Walks over the output and fetches each pixel from the input, so no holes appear, and blends the
// four nearest samples. The size stays the same: corners turned outwards are lost and bare areas
// become white. Sample and Channels must match the page's depth.
template <typename Sample, int Channels>
void RotateSamples(const PageBitmap& in, PageBitmap& out, double degrees, Sample white) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  const double cx = in.Width() / 2.0, cy = in.Height() / 2.0;
  const int w = in.Width(), h = in.Height();
  for (int y = 0; y < h; ++y) {
    auto* dst = reinterpret_cast<Sample*>(out.Row(y));
    for (int x = 0; x < w; ++x) {
      // Output (x, y) shows the input point on the line at `degrees` through it.
      const double sx = cx + (x + 0.5 - cx) * c - (y + 0.5 - cy) * s - 0.5;
      const double sy = cy + (x + 0.5 - cx) * s + (y + 0.5 - cy) * c - 0.5;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      for (int ch = 0; ch < Channels; ++ch) {
        auto at = [&](int px, int py) -> double {
          // Neighbours outside the page read as white, so the border fades into white instead of
          // reading past the rows.
          if (px < 0 || py < 0 || px >= w || py >= h) return white;
          return reinterpret_cast<const Sample*>(in.Row(py))[px * Channels + ch];
        };
        // With fx = 0.25 and fy = 0, samples 100 and 200 blend to 125. A blend never exceeds the
        // largest sample, so rounding fits the type.
        const double v = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
        dst[x * Channels + ch] = static_cast<Sample>(v + 0.5);
      }
    }
  }
}

}  // namespace

// Turns the page back by the angle FindSkewDegrees measured, into a new bitmap of the same size,
// depth and palette.
PageBitmap Unskewed(const PageBitmap& page, double degrees) {
  PageBitmap out(page.Width(), page.Height(), page.BitsPerPixel(), page.Palette());
  out.xRes = page.xRes;
  out.yRes = page.yRes;
  switch (page.BitsPerPixel()) {
    case 8:
      RotateSamples<uint8_t, 1>(page, out, degrees, 255);
      break;
    case 16:
      RotateSamples<uint16_t, 1>(page, out, degrees, 65535);
      break;
    case 24:
      RotateSamples<uint8_t, 3>(page, out, degrees, 255);
      break;
    case 48:
      RotateSamples<uint16_t, 3>(page, out, degrees, 65535);
      break;
    case 1: {
      // Nearest pixel: line art stays two-level.
      const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
      const double cx = page.Width() / 2.0, cy = page.Height() / 2.0;
      const bool whiteBit = !page.OneIsBlack();
      for (int y = 0; y < page.Height(); ++y) {
        uint8_t* dst = out.Row(y);
        for (int x = 0; x < page.Width(); ++x) {
          // No - 0.5 here: the floor of the rotated centre is already the pixel that contains it.
          const int sx = static_cast<int>(std::floor(cx + (x + 0.5 - cx) * c - (y + 0.5 - cy) * s));
          const int sy = static_cast<int>(std::floor(cy + (x + 0.5 - cx) * s + (y + 0.5 - cy) * c));
          // White may be either bit value, so bare areas start from the page's own white.
          bool bit = whiteBit;
          if (sx >= 0 && sy >= 0 && sx < page.Width() && sy < page.Height())
            bit = (page.Row(sy)[sx >> 3] >> (7 - (sx & 7))) & 1;
          if (bit) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
      break;
    }
    default:
      throw std::invalid_argument("page of unknown depth");
  }
  return out;
}

// Reports the angle through found even when the page stays as it is. An angle equal to the
// threshold is left alone, which saves the page a needless resampling.
bool Deskew(PageBitmap& page, double thresholdDegrees, double* found) {
  const double angle = FindSkewDegrees(page);
  if (found) *found = angle;
  if (std::abs(angle) <= thresholdDegrees) return false;
  page = Unskewed(page, angle);
  return true;
}

// Adds up the area of dark cells, leaving out the edges and any dark cell without a dark
// neighbour, so single specks of dust do not count.
double InkAreaMm2(const PageBitmap& page) {
  const int res = Res(page);
  const Cells c = Reduce(page, std::max(1, res / kCellsPerInch), false);
  const int mx = static_cast<int>(c.width * kEdgeFraction), my = static_cast<int>(c.height * kEdgeFraction);
  auto ink = [&](int x, int y) { return c.grey[static_cast<size_t>(y) * c.width + x] < kInkLevel; };
  long cells = 0;
  // Starts one cell further in than the margin, so that the neighbour test at -1 and +1 stays
  // inside the grid.
  for (int y = my + 1; y < c.height - my - 1; ++y)
    for (int x = mx + 1; x < c.width - mx - 1; ++x) {
      if (!ink(x, y)) continue;
      bool neighbour = false;
      for (int dy = -1; dy <= 1 && !neighbour; ++dy)
        for (int dx = -1; dx <= 1 && !neighbour; ++dx) neighbour = (dx || dy) && ink(x + dx, y + dy);
      cells += neighbour;
    }
  // At 300 dpi the factor is 4, so a cell is 0.339 mm wide and covers about 0.115 mm².
  const double cellMm = 25.4 * c.factor / res;
  return static_cast<double>(cells) * cellMm * cellMm;
}

// Sensitivity is held to 1 to 100, giving 0.1 to 10 mm². At 50 the limit is 5 mm², about 44 cells
// at 300 dpi; a higher value drops more pages.
double BlankThresholdMm2(int sensitivity) {
  return std::clamp(sensitivity, 1, 100) / 10.0;
}

bool IsBlank(const PageBitmap& page, int sensitivity) {
  return InkAreaMm2(page) < BlankThresholdMm2(sensitivity);
}

// Needs a total coloured area, not one connected patch. At 300 dpi the factor is 8 and a cell
// covers about 0.459 mm², so 44 cells above the spread reach the 20 mm².
bool HasColour(const PageBitmap& page) {
  if (!page.IsColour()) return false;
  const int res = Res(page);
  const Cells c = Reduce(page, std::max(1, res / kColourCellsPerInch), true);
  long coloured = 0;
  for (uint8_t v : c.chroma) coloured += v > kColourSpread;
  const double cellMm = 25.4 * c.factor / res;
  return static_cast<double>(coloured) * cellMm * cellMm >= kColourAreaMm2;
}

// Keeps the precision: 48-bit colour becomes 16-bit grey and 24-bit becomes 8-bit. A page without
// colour comes back as a copy.
PageBitmap ToGrey(const PageBitmap& page) {
  if (!page.IsColour()) return page;
  const bool deep = page.BitsPerPixel() == 48;
  PageBitmap out(page.Width(), page.Height(), deep ? 16 : 8);
  out.xRes = page.xRes;
  out.yRes = page.yRes;
  for (int y = 0; y < page.Height(); ++y) {
    // GreyRow would cut these samples to 8 bits, so its weights are repeated here on the full 16.
    if (deep) {
      const auto* s = reinterpret_cast<const uint16_t*>(page.Row(y));
      auto* d = reinterpret_cast<uint16_t*>(out.Row(y));
      for (int x = 0; x < page.Width(); ++x)
        d[x] = static_cast<uint16_t>((77u * s[3 * x] + 150u * s[3 * x + 1] + 29u * s[3 * x + 2]) >> 8);
    } else {
      GreyRow(page, y, out.Row(y));
    }
  }
  return out;
}

// Returns true only if the page was converted; pages already grey or line art are not measured.
bool GreyIfNoColour(PageBitmap& page) {
  if (!page.IsColour() || HasColour(page)) return false;
  page = ToGrey(page);
  return true;
}

// Returns false if the page is to be dropped; by then it may already be cropped and turned, but
// info is unchanged.
bool RunSteps(const Steps& steps, PageBitmap& page, PageInfo& info, Recogniser* recogniser) {
  // Cropping comes first: the white corners that deskewing fills in would break up the flat bands
  // FindSheet looks for.
  if (steps.crop) CropToSheet(page);
  if (steps.deskew) Deskew(page);
  // Tested before the grey conversion and the recognition, so a dropped page does not cost that
  // work.
  if (steps.dropBlank && IsBlank(page, steps.blankSensitivity)) return false;
  if (steps.autoColour) GreyIfNoColour(page);
  // Recognition runs last because the word boxes are in pixels of the page it is given; a later
  // crop or turn would misplace them.
  if (!steps.ocrLanguages.empty() && recogniser) info.words = recogniser->Recognise(page);
  return true;
}

}  // namespace imaging::process
