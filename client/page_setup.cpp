// SPDX-License-Identifier: MIT
#include "client/page_setup.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace trx9::client {
namespace {

// Millimetres to 1/300 inch, rounded to nearest: 210 mm is 2480.3, so 2480. Clamping comes before
// the cast, which is undefined for values out of range; negative input becomes 0.
uint16_t Mm300(double mm) {
  return static_cast<uint16_t>(std::clamp(mm * 300.0 / 25.4 + 0.5, 0.0, 65535.0));
}

}  // namespace

int MaxScanWidth(const ScannerAbilityEx& ability) {
  return ability.wMaxXRes != 0 ? ability.wMaxXRes : 2550;
}

int MaxScanLength(const ScannerAbilityEx& ability) {
  return ability.wMaxYRes != 0 ? ability.wMaxYRes : 4200;
}

std::optional<PageSetup> MakePageSetup(const PageRequest& o, const ScannerAbilityEx& ab, std::string& error) {
  PageSetup setup;
  ScanParameter& p = setup.parameter;
  const int feeder = MaxScanWidth(ab);
  const int feederLength = MaxScanLength(ab);
  int width = Mm300(o.width), length = Mm300(o.length), left = Mm300(o.left), top = Mm300(o.top);
  // Centring replaces the requested left edge and trims an overwide page instead of refusing it:
  // 2480 on a 2550 feeder starts at 35.
  if (o.centred) {
    width = std::min(width, feeder);
    left = (feeder - width) / 2;
  }
  // Excess length is cut silently, while an uncentred width past the edge is refused. A top at or
  // beyond the feeder's end leaves nothing and is refused as well.
  length = std::min(length, feederLength - top);
  if (left + width > feeder || length <= 0) {
    error =
        "the area does not fit the feeder (" + std::to_string(feeder * 25.4 / 300).substr(0, 5) + " mm wide)";
    return std::nullopt;
  }
  int bound = 1, bits = 8;
  switch (o.mode) {
    case Mode::LineArt:
      p.ScanMode = TRX9_MODE_LINEART;
      bound = ab.byLineArtBound;
      bits = 1;
      break;
    case Mode::Halftone:
      p.ScanMode = TRX9_MODE_HALFTONE;
      bound = ab.byHalftoneBound;
      bits = 1;
      break;
    case Mode::Grey:
      p.ScanMode = TRX9_MODE_GREY;
      bound = ab.byGrayBound;
      bits = o.depth == 16 ? 16 : 8;
      break;
    case Mode::Colour:
      p.ScanMode = TRX9_MODE_COLOUR_DEEP;
      bound = ab.byColorBound;
      bits = o.depth == 16 ? 48 : 24;
      break;
  }
  // A scanner that reports no multiple would otherwise cause a division by zero below.
  if (bound == 0) bound = 1;
  // Whole bytes for 1-bit lines as well as the scanner's own multiple.
  if (bits == 1 && bound % 8 != 0) bound = bound * 8 / std::gcd(bound, 8);
  // Rounded down to the multiple, so the line never exceeds the area: 2480 at 300 dpi with a bound
  // of 32 gives 2464. A 1-bit bound of 12 has become 24 by now.
  const int pixels = width * o.resolution / 300 / bound * bound;
  const int lines = length * o.resolution / 300;
  // The upper limits keep the WORD casts below from wrapping.
  if (pixels <= 0 || lines <= 0 || pixels > 65535 || lines > 65535) {
    error = "the area leaves no page at this resolution";
    return std::nullopt;
  }
  // The area stays in 1/300 inch at any resolution; only PixelNum and LineNum count pixels at the
  // requested one.
  p.Left = static_cast<WORD>(left);
  p.Top = static_cast<WORD>(top);
  p.Width = static_cast<WORD>(width);
  p.Length = static_cast<WORD>(length);
  p.PixelNum = static_cast<WORD>(pixels);
  p.LineNum = static_cast<WORD>(lines);
  p.ScanMethod = o.duplex ? 4 : 1;
  p.BitPerPixel = static_cast<BYTE>(bits);
  p.Highlight = 255;
  p.Shadow = 0;
  p.ColorFilter = 2;
  p.XRes = p.YRes = static_cast<WORD>(o.resolution);
  p.byPagesThisJob = 0;  // as many as the feeder holds
  // A feeder job of more than one page lets the driver scan ahead while the pages are written.
  p.EnableBatchScan = o.batch ? 1 : 0;
  // Divides exactly even for 1-bit lines, whose pixel count is a multiple of 8: 2464 pixels make
  // 308 bytes.
  setup.lineBytes = pixels * bits / 8;
  return setup;
}

// The field may fill its whole size without a terminator, so the search for one stops at size.
// Only trailing spaces are dropped; a blank field gives an empty string.
std::string RecordText(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace trx9::client
