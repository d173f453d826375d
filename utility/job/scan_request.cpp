// SPDX-License-Identifier: MIT
#include "job/scan_request.h"

#include <algorithm>
#include <cmath>

namespace quillet {
namespace {

// Turns a page request into the numbers a scan needs: an area from the size table, a 256-entry
// tone table, the driver's parameter record, line and block sizes for reading, and page file
// names. SetPageArea works in 1/100 inch and ComputeGeometry then converts the same request fields
// to 1/300 inch in place, so the area must be set first and converted only once. PixelAlignment
// supplies the multiple to which ComputeGeometry rounds the line width. No state is kept between
// calls.
struct SizeRow {
  uint16_t width, length;  // 1/100 inch
  PaperInches paper;
};
// PaperOf and SetPageArea index this table by position, so the row order must stay; {} gives a
// paper of 0 by 0.
constexpr SizeRow kSizes[] = {
    {827, 1169, {8.27, 11.69}},  // A4
    {850, 1100, {8.5, 11.0}},    // Letter
    {692, 1011, {}},             // B5
    {582, 826, {}},              // A5
    {400, 250, {}},              // Business Card
    {826, 582, {}},              // A5 landscape
};

// A positive 128-bit value rounded to 64 significant bits, to nearest and ties to even;
// `exponent` grows by the bits dropped.
uint64_t RoundTo64Bits(unsigned __int128 value, int& exponent) {
  int bits = 0;
  for (unsigned __int128 v = value; v != 0; v >>= 1) ++bits;
  if (bits <= 64) return static_cast<uint64_t>(value);
  const int drop = bits - 64;
  unsigned __int128 kept = value >> drop;
  const unsigned __int128 rest = value & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  exponent += drop;
  // Rounding up 64 one-bits carries into a 65th bit. The value is then exactly 2^64, so halving it
  // loses nothing.
  if (kept >> 64) {
    kept >>= 1;
    ++exponent;
  }
  return static_cast<uint64_t>(kept);
}

}  // namespace

PaperInches PaperOf(int sizeIndex) {
  if (sizeIndex < 0 || sizeIndex >= static_cast<int>(std::size(kSizes))) return {};
  return kSizes[sizeIndex].paper;
}

void SetPageArea(ScanRequest& request, int sizeIndex, uint16_t maxWidth300, uint16_t maxLength300) {
  request.Left = 0;
  request.Top = 0;
  if (sizeIndex >= 0 && sizeIndex < static_cast<int>(std::size(kSizes))) {
    request.Width = kSizes[sizeIndex].width;
    request.Length = kSizes[sizeIndex].length;
  }
  const double maxWidth = maxWidth300 * 100.0 / 300.0;
  const double maxLength = maxLength300 * 100.0 / 300.0;
  // With a feeder limit of 2480, maxWidth is 826.67 and A4's 827 is cut to 826.
  if (maxWidth < request.Left + request.Width)
    request.Width = static_cast<uint16_t>(static_cast<int>(maxWidth) - request.Left);
  if (maxLength < request.Top + request.Length)
    request.Length = static_cast<uint16_t>(static_cast<int>(maxLength) - request.Top);
  // Must follow the clipping, or a page wider than the feeder would give a negative margin. With a
  // limit of 2592, maxWidth is 864 and A4 leaves (864 - 827) / 2 = 18.5, stored as 18.
  request.Left = static_cast<uint16_t>(static_cast<int>((maxWidth - request.Width) / 2));
}

bool AreaTooSmall(const ScanRequest& r) {
  // Dividing by 300 takes the fields as 1/300 inch, so 149 is refused and 150 passes.
  return r.Width < 64 || r.Length < 64 || r.Width / 300.0 < 0.5 || r.Length / 300.0 < 0.5;
}

std::array<uint8_t, 256> BuildGammaTable(ScanRequest& request) {
  const int c = request.Contrast, b = request.Brightness, h = request.Highlight, s = request.Shadow;
  std::array<int, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i;
  int lo = 0, hi = 0;
  std::array<int, 256> x{};
  if (c >= 0) {
    // Positive contrast moves both ends inward by the same amount: Highlight 250, Shadow 0 and
    // Contrast 51 give lo 50 and hi 55, so inputs 50 to 199 spread over the full range.
    lo = (h - s) * c / 255 + s;
    hi = (h - s) * c / 255 + 255 - h;
  } else {
    lo = s;
    hi = 255 - h;
    // Negative contrast narrows the output around mid grey: -64 maps 0 to 64 and 255 to 191.
    for (int i = 0; i < 256; ++i) x[i] = ((2 * c + 255) * i / 255 - c) & 0xFF;
  }
  const int span = 255 - lo - hi;
  int i = 0;
  for (; i < lo && i < 256; ++i) t[i] = 0;
  // When the ends meet or cross, span is 0 or less; the ramp and its division are skipped and the
  // table steps straight from 0 to 255.
  for (; i < 255 - hi && span > 0; ++i) t[i] = ((i - lo) * 255 / span) & 0xFF;
  for (; i < 256; ++i) t[i] = 255;
  if (c < 0)
    for (int& v : t) v = x[v];
  if (b != 0)
    for (int& v : t) v = std::clamp(v + b, 0, 255);
  request.Gamma = 200;
  // Gamma 200 gives exponent 0.5, which lifts the dark tones: 64 becomes 128.
  const double e = 100.0 / request.Gamma;
  std::array<uint8_t, 256> table{};
  for (int k = 0; k < 256; ++k)
    table[k] = static_cast<uint8_t>(static_cast<int>(std::pow(t[k] / 255.0, e) * 255.0 + 0.5));
  return table;
}

int PixelAlignment(const AbilityExRecord& capabilities, const ScanRequest& request) {
  switch (request.Mode) {
    case 0:
      // A non-zero entry 0x6f takes precedence for line art; 0x6c is the fallback.
      return capabilities[0x6f] != 0 ? capabilities[0x6f] : capabilities[0x6c];
    case 2:
      return capabilities[0x6d];
    case 3:
      return capabilities[0x6e];
    default:
      return 0;
  }
}

int HundredthsTo300ths(int v) {
  if (v <= 0) return 0;
  // 0.01 with a 64-bit mantissa: 11805916207174113034 x 2^-70 (just below 0.01). Both
  // products are rounded to 64 bits as the processor's extended format rounds them.
  constexpr uint64_t kHundredth = 11805916207174113034ull;
  int exponent = -70;
  const uint64_t m1 =
      RoundTo64Bits(static_cast<unsigned __int128>(static_cast<unsigned>(v)) * kHundredth, exponent);
  // The rounding after each product decides the result: 225 times the constant falls just short of
  // 2.25 and is rounded back to it, giving 675, where truncating the unrounded product would give
  // 674.
  const uint64_t m2 = RoundTo64Bits(static_cast<unsigned __int128>(m1) * 300u, exponent);
  return static_cast<int>(exponent >= 0 ? (m2 << exponent) : (m2 >> -exponent));
}

PageGeometry ComputeGeometry(ScanRequest& request, int alignment, int blockBytesBudget) {
  PageGeometry g;
  const int a = alignment == 0 ? 1 : alignment;
  request.Left = static_cast<uint16_t>(HundredthsTo300ths(request.Left));
  request.Top = static_cast<uint16_t>(HundredthsTo300ths(request.Top));
  request.Width = static_cast<uint16_t>(HundredthsTo300ths(request.Width));
  request.Length = static_cast<uint16_t>(HundredthsTo300ths(request.Length));
  const int m = std::min(a, 4);
  request.Left = static_cast<uint16_t>(request.Left / m * m);
  // Dividing and multiplying by a drops the pixels beyond the last whole multiple: width 2480 at
  // 200 dpi is 1653, and with a = 32 it becomes 1632.
  g.pixels = request.Width * request.Resolution / 300 / a * a;
  g.lines = request.Length * request.Resolution / 300;

  ScanParameter& p = g.parameter;
  // The driver's origin lies 8 units before the request's; the clamp keeps a smaller Left from
  // wrapping round in the unsigned field.
  p.Left = static_cast<WORD>(std::max(request.Left - 8, 0));
  p.Top = static_cast<WORD>(std::max(request.Top - 8, 0));
  p.Width = request.Width;
  p.Length = request.Length;
  p.PixelNum = static_cast<WORD>(g.pixels);
  p.LineNum = static_cast<WORD>(g.lines);
  p.ScanMode = request.Mode == 3 ? 4 : request.Mode;
  p.BitPerPixel = request.Mode == 0 ? 1 : request.Mode == 2 ? 8 : request.Mode == 3 ? 24 : 0;
  p.ScanSpeed = 0;
  p.Contrast = request.Contrast;
  p.Brightness = request.Brightness;
  p.Highlight = request.Highlight;
  p.Shadow = request.Shadow;
  p.ColorFilter = 2;
  p.Invert = request.Invert;
  p.ExtScanParam = 0x9000;
  p.XRes = request.Resolution;
  p.YRes = request.Resolution;

  switch (request.Mode) {
    case 0:
      g.rawBytesPerLine = g.pixels / 8;
      g.paletteSize = 2;
      break;
    case 2:
      g.rawBytesPerLine = g.pixels;
      g.paletteSize = 256;
      break;
    case 3:
      g.rawBytesPerLine = 3 * g.pixels;
      g.paletteSize = 0;
      break;
  }
  g.stride = g.rawBytesPerLine / 4 * 4;
  // A colour line of 1632 pixels takes 4896 bytes, so 1 MiB holds 214 lines. An unlisted mode
  // leaves 0 bytes per line, and the test avoids dividing by it.
  g.blockLines = g.rawBytesPerLine > 0 ? std::max(2, blockBytesBudget / g.rawBytesPerLine) : 2;
  return g;
}

QString PadNumber(int number) {
  // Six is a minimum width: 12 gives 000012, while a longer number keeps all its digits.
  return QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
}

QString PageFileName(const QString& base, int page, const QString& extension) {
  return base + PadNumber(page) + extension;
}

}  // namespace quillet
