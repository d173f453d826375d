// SPDX-License-Identifier: MIT
// How the firmware turns paper into image data: the in-process rendering API. Given one side
// of a sheet and the scan window (with the gamma tables and colour matrix the host sent),
// SideRenderer produces the device lines exactly as READ 0x00 delivers them, before any bus
// framing. Tests of the driver's engine use it to derive the image they expect.
//
// A device line, for the window's resolution, area, mode and bit depth:
//  - pixel x of line y covers the paper area centred on (XStart + (x + 0.5) × 1200 / XRes,
//    YStart + (y + 0.5) × 1200 / YRes) in 1/1200 inch, XRes × YRes in size (the sensor cell
//    sees the mean colour of that area); off the sheet it sees the feed path's background;
//  - pixels per line = line size (PixelNum + HiByteLineWidth) × 8 / bits per pixel;
//  - the colour matrix mixes red, green and blue first (wire form: sign bit 12, two integer
//    bits, ten fraction bits);
//  - colour (ImageComp 5): red, green, blue, each through its own tone curve, 8 or 16 bits
//    per channel (16 bits big-endian); pixel-interleaved R G B, or line-planar (all red, then
//    all green, then all blue) on devices with the line-planar capability (INQUIRY 94 bit 6);
//  - grey (ImageComp 2): one channel chosen by Color (1 red, 2 green, 3 blue; 6 and 0 a mix
//    (R + 2G + B) / 4), through that channel's tone curve (green's for the mix), 8 or 16 bits;
//  - line art (ImageComp 0): the toned grey against Threshold, halftone (ImageComp 1): against
//    an 8 × 8 ordered dither; one bit per pixel, most significant bit first, 1 where the
//    toned value is at least the threshold (a host that wants 1 for ink sends the curve
//    inverted);
//  - RIF inverts the result (every sample, or every bit);
//  - a tone curve the host has not sent is straight.
// Sensor geometry adds two delays in device lines (SensorGeometry): a colour row lag d (the
// green row sees paper row y at line y + d, blue at y + 2d), and a side lag (the rear sensor
// sees the sheet that many lines after the front one).
//
// Thread-bound: one renderer serves one side of one scan (it keeps the paper rows it rendered
// last, so the lagging colour rows are rendered once); its PaperSide may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "colour_state.h"
#include "paper.h"
#include "protocol/window_description.h"

namespace trx9::sim {

using protocol::WindowDescription;

// The feed path behind the sheet: an even light grey (with a faint texture across).
Rgb BackgroundAt(uint32_t pixel);

struct SensorGeometry {
  uint32_t colourRowLag = 0;
  uint32_t sideLag = 0;
};

// The window as the firmware reads it.
struct ScanFormat {
  uint32_t xRes = 0, yRes = 0;
  uint32_t channels = 1;        // 3 for colour
  uint32_t bitsPerChannel = 8;  // 1 for line art and halftone
  uint32_t pixels = 0;          // per line
  uint32_t lineBytes = 0;
  uint32_t sideLines = 0;  // lines of one side: LineNum, halved for duplex (ADFMode 2)
  bool linePlanar = false;

  // Empty (pixels 0) when the window cannot be scanned: zero resolution, a bit depth other
  // than 1, 8 or 16, or a line size that is not a whole number of pixels.
  static ScanFormat Of(const WindowDescription& window, bool linePlanar);
  bool Valid() const { return pixels != 0; }
};

class SideRenderer {
 public:
  SideRenderer(const WindowDescription& window, const ColourState& colour, bool linePlanar,
               SensorGeometry geometry, std::shared_ptr<const PaperSide> paper, PaperSize size);

  const ScanFormat& Format() const { return format_; }
  uint32_t LineBytes() const { return format_.lineBytes; }
  uint32_t Lines() const { return format_.sideLines; }
  // Device lines until the end of the sheet has passed every sensor row; at or beyond Lines()
  // the sheet is at least as long as the window and the side ends without an end of page.
  uint32_t PaperLines() const { return paperLines_; }
  // Line `line` (any index; past the sheet it shows the background) into `out` (LineBytes()).
  void Line(uint32_t line, uint8_t* out) const;
  // Lines [first, first + count) one after the other.
  std::vector<uint8_t> Lines(uint32_t first, uint32_t count) const;

 private:
  // The RGB the sensor's colour rows see at paper row `row` (may lie off the sheet); valid
  // until a row 2 × colourRowLag + 1 rows away is asked for.
  const Rgb* PaperRow(int64_t row) const;
  void RenderPaperRow(int64_t row, Rgb* out) const;
  uint16_t Sample(const Rgb& rgb, uint32_t channel) const;  // 16-bit, after matrix and curve
  uint16_t GreySample(const Rgb& rgb) const;
  // The samples of one line, toned (colour: 3 per pixel, R G B; grey: 1).
  void ColourSamples(const Rgb* r, const Rgb* g, const Rgb* b, uint16_t* out) const;
  void GreySamples(const Rgb* row, uint16_t* out) const;
  uint32_t GreyFilter() const;  // the channel grey sees: 0-2, or 3 for the mix

  WindowDescription window_;
  ColourState colour_;
  ScanFormat format_;
  SensorGeometry geometry_;
  std::shared_ptr<const PaperSide> paper_;
  PaperSize size_;
  uint32_t paperLines_ = 0;
  std::array<std::array<int32_t, 3>, 3> matrix_{};  // × 1024
  // Tables that spare the arithmetic per sample. With a matrix that only scales each channel
  // (the usual one), a sample is a function of one byte: tone_ (and mixPart_ for the grey mix).
  bool diagonal_ = true;
  std::array<std::array<uint16_t, 256>, 3> tone_{};
  std::array<std::array<uint8_t, 256>, 3> mixPart_{};   // clamp(m_cc × v / 1024), grey mix only
  std::array<std::array<int32_t, 256>, 9> products_{};  // matrix entry × byte, any matrix
  std::array<uint16_t, 256> mixTone_{};                 // mixed grey byte → toned 16-bit sample
  std::array<std::array<uint8_t, 256>, 3> tone8_{};     // tone_ inverted as RIF asks, high byte
  std::array<uint8_t, 256> mixTone8_{};
  bool straight8_ = false;  // tone8_ gives every byte back: straight curves, no inversion
  struct CachedRow {
    int64_t row = INT64_MIN;
    std::vector<Rgb> rgb;
  };
  mutable std::vector<CachedRow> rows_;  // by row modulo their number
  mutable std::vector<uint16_t> samples_;
};

}  // namespace trx9::sim
