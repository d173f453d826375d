#include "rendering.h"

#include <algorithm>
#include <cmath>

namespace trx9::sim {
namespace {

constexpr double kUnits = protocol::kWindowUnitsPerInch;

constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

int32_t MatrixEntry(uint16_t wire) {
  const int32_t magnitude = ((wire >> 10) & 3) * 1024 + (wire & 0x3FF);
  return (wire & 0x1000) ? -magnitude : magnitude;
}

}  // namespace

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
  f.sideLines = w.ADFMode == protocol::adf_mode::kDuplex ? w.LineNum / 2u : w.LineNum;
  f.linePlanar = linePlanar && f.channels == 3;
  const bool depthOk = bilevel ? f.bitsPerChannel == 1 : (f.bitsPerChannel == 8 || f.bitsPerChannel == 16);
  const uint32_t bitsPerPixel = f.bitsPerChannel * f.channels;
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
    for (size_t c = 0; c < 3; ++c) matrix_[r][c] = MatrixEntry(colour_.matrix[r * 3 + c]);
  if (format_.Valid()) {
    // The first paper row whose centre lies past the end of the sheet.
    const double rows = (double(size_.length) - window_.YStart) * format_.yRes / kUnits - 0.5;
    const uint32_t rowEnd = rows <= 0 ? 0 : static_cast<uint32_t>(std::ceil(rows));
    paperLines_ = rowEnd + 2 * geometry_.colourRowLag + geometry_.sideLag;
  }
}

void SideRenderer::PaperRow(int64_t row, std::vector<Rgb>& out) const {
  const uint32_t n = format_.pixels;
  out.resize(n);
  const double xStep = kUnits / format_.xRes, yStep = kUnits / format_.yRes;
  const double y = window_.YStart + (double(row) + 0.5) * yStep;
  // Pixels whose centre lies on the sheet: [first, last).
  auto index = [&](double x) {
    return static_cast<uint32_t>(std::clamp(std::ceil((x - window_.XStart) / xStep - 0.5), 0.0, double(n)));
  };
  const bool onSheet = row >= 0 && y >= 0 && y < size_.length && paper_;
  const uint32_t first = onSheet ? index(0) : n, last = onSheet ? index(size_.width) : n;
  for (uint32_t i = 0; i < n; ++i)
    if (i < first || i >= last) out[i] = BackgroundAt(i);
  if (first < last) paper_->Row(y, yStep, window_.XStart + first * xStep, xStep, last - first, &out[first]);
}

uint16_t SideRenderer::Sample(const Rgb& in, uint32_t channel) const {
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

void SideRenderer::Line(uint32_t line, uint8_t* out) const {
  const ScanFormat& f = format_;
  if (!f.Valid()) return;
  std::fill(out, out + f.lineBytes, 0);
  // The colour rows see the paper at different times; without a lag they share one row.
  const int64_t red = int64_t{line} - geometry_.sideLag;
  const int64_t lag = f.channels == 3 ? geometry_.colourRowLag : 0;
  std::vector<Rgb> rows[3];
  PaperRow(red, rows[0]);
  if (lag != 0) {
    PaperRow(red - lag, rows[1]);
    PaperRow(red - 2 * lag, rows[2]);
  }
  const std::vector<Rgb>& g = lag ? rows[1] : rows[0];
  const std::vector<Rgb>& b = lag ? rows[2] : rows[0];
  const bool invert = window_.RIF;

  for (uint32_t x = 0; x < f.pixels; ++x) {
    const Rgb in{rows[0][x].r, g[x].g, b[x].b};
    if (f.channels == 3) {
      for (uint32_t c = 0; c < 3; ++c) {
        uint16_t v = Sample(in, c);
        if (invert) v = static_cast<uint16_t>(65535 - v);
        const size_t at = f.linePlanar ? size_t{c} * f.pixels + x : size_t{x} * 3 + c;
        if (f.bitsPerChannel == 16) {
          Put16(out + 2 * at, v, window_.ByteOrder);
        } else {
          out[at] = static_cast<uint8_t>(v >> 8);
        }
      }
      continue;
    }
    uint16_t v = GreySample(in);
    if (f.bitsPerChannel == 1) {
      const uint8_t threshold = window_.ImageComp == protocol::image_comp::kHalftone
                                    ? static_cast<uint8_t>(kBayer[line % 8][x % 8] * 4 + 2)
                                    : window_.Threshold;
      const bool set = (v >> 8) >= threshold;
      if (set != invert) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      continue;
    }
    if (invert) v = static_cast<uint16_t>(65535 - v);
    if (f.bitsPerChannel == 16) {
      Put16(out + 2 * x, v, window_.ByteOrder);
    } else {
      out[x] = static_cast<uint8_t>(v >> 8);
    }
  }
}

std::vector<uint8_t> SideRenderer::Lines(uint32_t first, uint32_t count) const {
  std::vector<uint8_t> data(size_t{count} * format_.lineBytes);
  for (uint32_t i = 0; i < count; ++i) Line(first + i, data.data() + size_t{i} * format_.lineBytes);
  return data;
}

}  // namespace trx9::sim
