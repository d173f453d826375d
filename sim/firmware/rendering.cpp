// SPDX-License-Identifier: MIT
#include "rendering.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trx9::sim {
namespace {

// Turns one side of a sheet into the scan lines that a window asks for. The SideRenderer
// constructor settles the format and builds lookup tables from the colour matrix, gamma curves and
// inversion flag; Line then fetches the paper row each colour sees, converts it to samples and
// packs them as 1, 8 or 16 bits, interleaved or by plane. Table paths serve a matrix without cross
// terms, and slower ones handle the rest, so a change to the colour arithmetic must be made in
// both. The const methods still write to the row cache and the sample buffer, so threads must not
// share a renderer without a lock.
constexpr double kUnits = protocol::kWindowUnitsPerInch;

// Ordered-dither ranks, holding each value from 0 to 63 once; Line scales them to thresholds.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// Sign and magnitude in units of 1/1024: bit 12 is the sign, bits 10-11 the whole part, bits 0-9
// the fraction. 0x0400 gives 1024 (1.0) and 0x1200 gives -512 (-0.5).
int32_t MatrixEntry(uint16_t wire) {
  const int32_t magnitude = ((wire >> 10) & 3) * 1024 + (wire & 0x3FF);
  return (wire & 0x1000) ? -magnitude : magnitude;
}

}  // namespace

// Depends on the column alone, so the pattern repeats in every line: values run from 0xD0 to 0xD4,
// and pixel 7 gets 0xD2.
Rgb BackgroundAt(uint32_t pixel) {
  const auto v = static_cast<uint8_t>(0xD0 + pixel % 5);
  return {v, v, v};
}

ScanFormat ScanFormat::Of(const WindowDescription& w, bool linePlanar) {
  ScanFormat f;
  const bool bilevel =
      w.ImageComp == protocol::image_comp::kLineArt || w.ImageComp == protocol::image_comp::kHalftone;
  f.channels = w.ImageComp == protocol::image_comp::kColour ? 3 : 1;
  f.bitsPerChannel = w.BitsPerChannel;
  f.xRes = w.XRes;
  f.yRes = w.YRes;
  f.lineBytes = w.LineBytes();
  // A duplex window's line count is split between the two sides; an odd count loses its last line,
  // so 401 gives 200.
  f.sideLines = w.ADFMode == protocol::adf_mode::kDuplex ? w.LineNum / 2u : w.LineNum;
  f.linePlanar = linePlanar && f.channels == 3;
  const bool depthOk = bilevel ? f.bitsPerChannel == 1 : (f.bitsPerChannel == 8 || f.bitsPerChannel == 16);
  const uint32_t bitsPerPixel = f.bitsPerChannel * f.channels;
  // The depth test comes first and so keeps a zero depth from reaching the remainder. Lines must
  // hold whole pixels: 100 bytes of 8-bit colour are 800 bits, not a multiple of 24, and yield a
  // default ScanFormat.
  if (!depthOk || f.xRes == 0 || f.yRes == 0 || f.lineBytes == 0 || (f.lineBytes * 8) % bitsPerPixel != 0)
    return ScanFormat{};
  f.pixels = f.lineBytes * 8 / bitsPerPixel;
  return f;
}

SideRenderer::SideRenderer(const WindowDescription& window, const ColourState& colour, bool linePlanar,
                           SensorGeometry geometry, std::shared_ptr<const PaperSide> paper, PaperSize size)
    : window_(window),
      colour_(colour),
      format_(ScanFormat::Of(window, linePlanar)),
      geometry_(geometry),
      paper_(std::move(paper)),
      size_(size) {
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) {
      // The matrix must be complete before the tone tables below are filled, since Sample reads
      // it.
      matrix_[r][c] = MatrixEntry(colour_.matrix[r * 3 + c]);
      if (r != c && matrix_[r][c] != 0) diagonal_ = false;
      for (int v = 0; v < 256; ++v) products_[r * 3 + c][v] = matrix_[r][c] * v;
    }
  for (uint32_t c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      Rgb in;
      (c == 0 ? in.r : c == 1 ? in.g : in.b) = static_cast<uint8_t>(v);
      tone_[c][v] = Sample(in, c);  // with a diagonal matrix, in's other channels do not count
      mixPart_[c][v] = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{matrix_[c][c]} * v / 1024, 0, 255));
    }
  // Without a curve, v * 257 spreads a byte over 16 bits, so 0 stays 0 and 255 becomes 65535.
  for (int v = 0; v < 256; ++v)
    mixTone_[v] = colour_.gamma[1].empty() ? static_cast<uint16_t>(v * 257) : colour_.gamma[1][v];
  // The XOR equals 65535 - v. Only the 8-bit tables include it; tone_ and mixTone_ stay
  // uninverted, and Line inverts their samples itself. Adding it there too would cancel it out.
  const uint16_t flip = window_.RIF ? 0xFFFF : 0;
  for (int v = 0; v < 256; ++v) {
    for (uint32_t c = 0; c < 3; ++c) tone8_[c][v] = static_cast<uint8_t>((tone_[c][v] ^ flip) >> 8);
    mixTone8_[v] = static_cast<uint8_t>((mixTone_[v] ^ flip) >> 8);
  }
  // True when each 8-bit table maps every value to itself, as with a 1.0 diagonal, no curves and
  // no inversion: 200 * 257 = 51400, whose high byte is 200. Line may then copy paper bytes
  // directly.
  straight8_ = diagonal_;
  for (uint32_t c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) straight8_ = straight8_ && tone8_[c][v] == v;
  if (format_.Valid()) {
    // The first paper row whose centre lies past the end of the sheet.
    const double rows = (double(size_.length) - window_.YStart) * format_.yRes / kUnits - 0.5;
    // For 11 inches at 300 dpi, rows is 3299.5 and rowEnd 3300, so rows 0 to 3299 lie on the
    // sheet. The lags are added next because blue reaches the last paper row that many lines
    // later.
    const uint32_t rowEnd = rows <= 0 ? 0 : static_cast<uint32_t>(std::ceil(rows));
    paperLines_ = rowEnd + 2 * geometry_.colourRowLag + geometry_.sideLag;
    // A colour line reads rows up to twice the lag apart, so this many slots keeps its three rows
    // in different ones. A lag of 4 gives 9 slots, and rows 20, 16 and 12 land in 2, 7 and 3.
    // Fewer slots could overwrite a row that Line still points to.
    rows_.resize(format_.channels == 3 ? 2 * size_t{geometry_.colourRowLag} + 1 : 1);
    samples_.resize(size_t{format_.pixels} * format_.channels);
  }
}

const Rgb* SideRenderer::PaperRow(int64_t row) const {
  const auto slots = static_cast<int64_t>(rows_.size());
  // Lagging colours ask for negative rows, whose remainder is negative too; adding slots fixes
  // that, so row -1 of 9 slots uses slot 8. The returned pointer holds until another row takes the
  // slot.
  CachedRow& c = rows_[static_cast<size_t>((row % slots + slots) % slots)];
  if (c.row != row) {
    c.rgb.resize(format_.pixels);
    RenderPaperRow(row, c.rgb.data());
    c.row = row;
  }
  return c.rgb.data();
}

void SideRenderer::RenderPaperRow(int64_t row, Rgb* out) const {
  const uint32_t n = format_.pixels;
  const double xStep = kUnits / format_.xRes, yStep = kUnits / format_.yRes;
  const double y = window_.YStart + (double(row) + 0.5) * yStep;
  // Pixels whose centre lies on the sheet: [first, last).
  auto index = [&](double x) {
    // Clamping comes before the cast because converting a negative double to unsigned is
    // undefined.
    return static_cast<uint32_t>(std::clamp(std::ceil((x - window_.XStart) / xStep - 0.5), 0.0, double(n)));
  };
  // Off the sheet, both bounds become n and the whole row is background. That includes negative
  // rows, even if the window starts below the top of the sheet.
  const bool onSheet = row >= 0 && y >= 0 && y < size_.length && paper_;
  const uint32_t first = onSheet ? index(0) : n, last = onSheet ? index(size_.width) : n;
  for (uint32_t i = 0; i < first; ++i) out[i] = BackgroundAt(i);
  for (uint32_t i = std::max(first, last); i < n; ++i) out[i] = BackgroundAt(i);
  if (first < last) paper_->Row(y, yStep, window_.XStart + first * xStep, xStep, last - first, &out[first]);
}

uint16_t SideRenderer::Sample(const Rgb& in, uint32_t channel) const {
  // The 257 / 1024 factor takes a byte times a 1/1024 coefficient to 16 bits: 128 at 1.0 gives
  // 32896. Negative sums clamp to 0. A curve is indexed by the high byte, here 128, so it needs
  // 256 entries.
  const int64_t v = (int64_t{matrix_[channel][0]} * in.r + int64_t{matrix_[channel][1]} * in.g +
                     int64_t{matrix_[channel][2]} * in.b) *
                    257 / 1024;
  const auto linear = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
  const auto& curve = colour_.gamma[channel];
  return curve.empty() ? linear : curve[linear >> 8];
}

uint16_t SideRenderer::GreySample(const Rgb& in) const {
  switch (window_.Color) {
    case protocol::window_color::kRed:
      return Sample(in, 0);
    case protocol::window_color::kGreen:
      return Sample(in, 1);
    case protocol::window_color::kBlue:
      return Sample(in, 2);
    default: {
      // No filter: a mix of the three, toned with green's curve.
      Rgb mixed;
      uint32_t sum = 0;
      for (uint32_t c = 0; c < 3; ++c) {
        const int64_t v =
            (int64_t{matrix_[c][0]} * in.r + int64_t{matrix_[c][1]} * in.g + int64_t{matrix_[c][2]} * in.b) /
            1024;
        // Green counts twice: corrected values 100, 200 and 40 give (100 + 400 + 40) / 4 = 135.
        // Clamping each channel first keeps the result within a byte.
        sum += static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 255)) * (c == 1 ? 2 : 1);
      }
      mixed.r = mixed.g = mixed.b = static_cast<uint8_t>(sum / 4);
      const auto& curve = colour_.gamma[1];
      return curve.empty() ? static_cast<uint16_t>(mixed.g * 257) : curve[mixed.g];
    }
  }
}

namespace {
// A 16-bit sample in the order the window asks for: low byte first unless ByteOrder is set,
// the order the host's 16- and 48-bit image formats use.
void Put16(uint8_t* out, uint16_t v, bool bigEndian) {
  out[bigEndian ? 1 : 0] = static_cast<uint8_t>(v);
  out[bigEndian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// r, g and b may be different paper rows, so each supplies only its own colour, and the matrix
// mixes those three values.
void SideRenderer::ColourSamples(const Rgb* r, const Rgb* g, const Rgb* b, uint16_t* out) const {
  const uint32_t n = format_.pixels;
  if (diagonal_) {
    for (uint32_t x = 0; x < n; ++x) {
      out[3 * x] = tone_[0][r[x].r];
      out[3 * x + 1] = tone_[1][g[x].g];
      out[3 * x + 2] = tone_[2][b[x].b];
    }
    return;
  }
  for (uint32_t x = 0; x < n; ++x) {
    const uint8_t in[3] = {r[x].r, g[x].g, b[x].b};
    for (uint32_t c = 0; c < 3; ++c) {
      const int64_t sum = products_[c * 3][in[0]] + products_[c * 3 + 1][in[1]] + products_[c * 3 + 2][in[2]];
      const auto linear = static_cast<uint16_t>(std::clamp<int64_t>(sum * 257 / 1024, 0, 65535));
      const auto& curve = colour_.gamma[c];
      out[3 * x + c] = curve.empty() ? linear : curve[linear >> 8];
    }
  }
}

uint32_t SideRenderer::GreyFilter() const {
  switch (window_.Color) {
    case protocol::window_color::kRed:
      return 0;
    case protocol::window_color::kGreen:
      return 1;
    case protocol::window_color::kBlue:
      return 2;
    default:
      return 3;  // no filter: the mix
  }
}

void SideRenderer::GreySamples(const Rgb* row, uint16_t* out) const {
  const uint32_t n = format_.pixels;
  const uint32_t filter = GreyFilter();
  // The tables below leave out cross terms, so any other matrix goes pixel by pixel through
  // GreySample.
  if (!diagonal_) {
    for (uint32_t x = 0; x < n; ++x) out[x] = GreySample(row[x]);
    return;
  }
  if (filter == 0) {
    for (uint32_t x = 0; x < n; ++x) out[x] = tone_[0][row[x].r];
  } else if (filter == 1) {
    for (uint32_t x = 0; x < n; ++x) out[x] = tone_[1][row[x].g];
  } else if (filter == 2) {
    for (uint32_t x = 0; x < n; ++x) out[x] = tone_[2][row[x].b];
  } else {
    for (uint32_t x = 0; x < n; ++x) {
      const uint32_t sum = mixPart_[0][row[x].r] + 2u * mixPart_[1][row[x].g] + mixPart_[2][row[x].b];
      out[x] = mixTone_[sum / 4];
    }
  }
}

void SideRenderer::Line(uint32_t line, uint8_t* out) const {
  const ScanFormat& f = format_;
  if (!f.Valid()) return;
  const uint32_t n = f.pixels;
  // The colour rows see the paper at different times; without a lag they share one row.
  const int64_t red = int64_t{line} - geometry_.sideLag;
  const int64_t lag = f.channels == 3 ? geometry_.colourRowLag : 0;
  const Rgb* r = PaperRow(red);
  const Rgb* g = lag ? PaperRow(red - lag) : r;
  const Rgb* b = lag ? PaperRow(red - 2 * lag) : r;
  uint16_t* v = samples_.data();
  const bool invert = window_.RIF;
  const uint16_t flip = invert ? 0xFFFF : 0;  // 65535 - v

  if (diagonal_ && f.bitsPerChannel == 8) {
    // The usual case: each output byte straight from a table of its channel's byte.
    const auto& t = tone8_;
    if (f.channels == 3 && f.linePlanar) {
      for (uint32_t x = 0; x < n; ++x) out[x] = t[0][r[x].r];
      for (uint32_t x = 0; x < n; ++x) out[n + x] = t[1][g[x].g];
      for (uint32_t x = 0; x < n; ++x) out[2 * n + x] = t[2][b[x].b];
    } else if (f.channels == 3 && straight8_ && r == g && g == b) {
      // The copy needs three-byte pixels without padding, and one shared row for all colours.
      static_assert(sizeof(Rgb) == 3);
      std::memcpy(out, r, size_t{n} * 3);  // the paper's bytes are the samples
    } else if (f.channels == 3) {
      for (uint32_t x = 0; x < n; ++x) {
        out[3 * x] = t[0][r[x].r];
        out[3 * x + 1] = t[1][g[x].g];
        out[3 * x + 2] = t[2][b[x].b];
      }
    } else {
      switch (GreyFilter()) {
        case 0:
          for (uint32_t x = 0; x < n; ++x) out[x] = t[0][r[x].r];
          break;
        case 1:
          for (uint32_t x = 0; x < n; ++x) out[x] = t[1][r[x].g];
          break;
        case 2:
          for (uint32_t x = 0; x < n; ++x) out[x] = t[2][r[x].b];
          break;
        default:
          for (uint32_t x = 0; x < n; ++x)
            out[x] = mixTone8_[(mixPart_[0][r[x].r] + 2u * mixPart_[1][r[x].g] + mixPart_[2][r[x].b]) / 4];
      }
    }
    return;
  }

  if (f.channels == 3) {
    ColourSamples(r, g, b, v);
  } else {
    GreySamples(r, v);
  }
  if (f.bitsPerChannel == 1) {
    // Cleared first because the loop below only ORs bits in.
    std::fill(out, out + f.lineBytes, 0);
    const bool halftone = window_.ImageComp == protocol::image_comp::kHalftone;
    uint8_t thresholds[8];
    // Halftone thresholds run from 0 * 4 + 2 = 2 to 63 * 4 + 2 = 254 and repeat every 8 lines and
    // 8 pixels; line art uses the window's one threshold throughout.
    for (uint32_t k = 0; k < 8; ++k)
      thresholds[k] = halftone ? static_cast<uint8_t>(kBayer[line % 8][k] * 4 + 2) : window_.Threshold;
    for (uint32_t x = 0; x < n; ++x) {
      const bool set = (v[x] >> 8) >= thresholds[x % 8];
      // Bright pixels set their bit, or dark ones when inverted, highest bit first: pixel 10 is
      // 0x20 in byte 1.
      if (set != invert) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return;
  }
  const size_t samples = size_t{n} * f.channels;
  if (f.channels == 3 && f.linePlanar) {
    // Samples by plane: all red, then all green, then all blue.
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t x = 0; x < n; ++x) {
        const auto s = static_cast<uint16_t>(v[3 * x + c] ^ flip);
        // Counted in samples, so 16-bit output doubles it: with n = 2550, blue pixel 5 is sample
        // 5105, at byte 10210.
        const size_t at = size_t{c} * n + x;
        if (f.bitsPerChannel == 16)
          Put16(out + 2 * at, s, window_.ByteOrder);
        else
          out[at] = static_cast<uint8_t>(s >> 8);
      }
    return;
  }
  if (f.bitsPerChannel == 16) {
    for (size_t i = 0; i < samples; ++i)
      Put16(out + 2 * i, static_cast<uint16_t>(v[i] ^ flip), window_.ByteOrder);
  } else {
    for (size_t i = 0; i < samples; ++i) out[i] = static_cast<uint8_t>((v[i] ^ flip) >> 8);
  }
}

// Going through the lines in rising order lets green and blue reuse rows that red has already
// rendered.
std::vector<uint8_t> SideRenderer::Lines(uint32_t first, uint32_t count) const {
  std::vector<uint8_t> data(size_t{count} * format_.lineBytes);
  for (uint32_t i = 0; i < count; ++i) Line(first + i, data.data() + size_t{i} * format_.lineBytes);
  return data;
}

}  // namespace trx9::sim
