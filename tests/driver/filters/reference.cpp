// SPDX-License-Identifier: MIT
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace trx9::ref {

// Computes the filter stage's results with plain loops, as the expected values for the production
// filters. Stage takes one block through pack, line difference, cut, resize and transform, in that
// order, and gives each active step a new output buffer. Delay rings, skip counts, page counters
// and halftone rows live in Side between calls, so blocks must arrive in page order and a new page
// needs a fresh Side. Failures are reported as false with an error number.
void Fill(uint8_t* destination, uint32_t length, uint32_t width, uint8_t mode, const uint8_t* padding) {
  bool planar = mode == 3 || mode == 4 || mode > 5;
  for (uint32_t i = 0; i < length; ++i) {
    // A width of 0 falls to the single-value branch, which avoids dividing by zero.
    if (planar && width != 0) {
      // Each line holds three runs of width bytes. With width 10, byte 25 lies in the third run
      // and gets padding[2], and byte 30 starts the next line.
      uint32_t inLine = i % (3 * width);
      destination[i] = padding[inLine / width];
    } else {
      destination[i] = padding[0];
    }
  }
}

// Turns a line of three channel runs into pixels. The buffers must not overlap, since later source
// bytes are still needed after the first writes. Other modes than 4 write nothing, and Stage copes
// with that itself.
void Pack(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t lines, uint8_t mode) {
  if (mode != 4) return;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* s = source + y * 3 * width;
    uint8_t* d = destination + y * 3 * width;
    for (uint32_t x = 0; x < width; ++x) {
      // With width 10, pixel 3 is put together from bytes 3, 13 and 23 of the line.
      d[3 * x + 0] = s[x];
      d[3 * x + 1] = s[width + x];
      d[3 * x + 2] = s[2 * width + x];
    }
  }
}

// Splits one ring buffer between the channels: the first keeps 2d lines, the second d lines and
// the third none, as it is the last to see a given row of the paper. For d = 1 and width 10 these
// are bytes 0 to 19 and 20 to 29.
LineDiffState MakeLineDiff(uint32_t width, uint8_t d) {
  LineDiffState s;
  s.width = width;
  s.delay[0] = 0, s.delay[1] = d, s.delay[2] = static_cast<uint8_t>(2 * d);
  int64_t w = width;
  s.ringStart[0] = 0, s.ringEnd[0] = 2 * d * w, s.writePos[0] = 0;
  s.ringStart[1] = 2 * d * w, s.ringEnd[1] = 3 * d * w, s.writePos[1] = 2 * d * w;
  // -1 marks the channel without a ring, which is passed straight through.
  s.ringStart[2] = s.ringEnd[2] = s.writePos[2] = -1;
  s.ring.assign(3 * d * w, 0);
  return s;
}

// Lines the channels up again: output row y joins channel 0 of line y, channel 1 of line y + d and
// channel 2 of line y + 2d. The first 2d lines of a page only fill the rings and give no output;
// after that each line in gives one out.
uint32_t LineDifference(const uint8_t* source, uint8_t* destination, LineDiffState& s, uint32_t lines) {
  if (source == nullptr || destination == nullptr || lines == 0 || s.width == 0) return 0;
  uint32_t out = 0;
  const uint32_t w = s.width;
  auto advance = [&](int c) {
    s.writePos[c] += w;
    // Testing for equality is enough, because each ring holds a whole number of lines.
    if (s.writePos[c] == s.ringEnd[c]) s.writePos[c] = s.ringStart[c];
  };
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* in = source + y * 3 * w;
    if (s.primed == 0) {
      for (int c = 0; c < 3; ++c) {
        if (s.delay[c] == 0) {
          if (s.ringStart[c] < 0) continue;
          for (uint32_t x = 0; x < w; ++x) s.ring[s.writePos[c] + x] = in[3 * x + c];
          advance(c);
        } else {
          --s.delay[c];
        }
      }
      if (s.delay[0] == 0 && s.delay[1] == 0 && s.delay[2] == 0) s.primed = 1;
      continue;
    }
    uint8_t* o = destination + out * 3 * w;
    for (int c = 0; c < 3; ++c) {
      if (s.ringStart[c] < 0) {
        for (uint32_t x = 0; x < w; ++x) o[3 * x + c] = in[3 * x + c];
        continue;
      }
      for (uint32_t x = 0; x < w; ++x) {
        // The oldest line is read before the new one replaces it in the same place; the other
        // order would lose it.
        o[3 * x + c] = s.ring[s.writePos[c] + x];
        s.ring[s.writePos[c] + x] = in[3 * x + c];
      }
      advance(c);
    }
    ++out;
  }
  return out;
}

// Crops each line and drops cutLines lines of the page. Without a ring those are the first lines.
// With one, every row comes out cutLines lines late, so the last ones are left in the ring and
// never come out.
uint32_t CutImage(const uint8_t* source, uint8_t* destination, uint32_t left, uint32_t right, uint32_t width,
                  uint32_t lines, uint8_t bits, CutState& s) {
  if (width == 0 || lines == 0 || source == nullptr || destination == nullptr) return 0;
  uint32_t inLine = bits * width / 8;
  // For 10 pixels of 24 bits with one cut on each side: 30 bytes in, 24 out, starting at byte 3.
  uint32_t outLine = inLine - (right + left) * bits / 8;
  uint32_t start = left * bits / 8;
  if (s.bufferSize == 0) {
    uint32_t n, skip;
    // The skip can span blocks: with 5 lines to skip and blocks of 3, the first call returns 0 and
    // leaves 2, and the second skips those and returns 1.
    if (s.skipLine < lines) {
      n = lines - s.skipLine;
      skip = s.skipLine;
      s.skipLine = 0;
    } else {
      n = 0;
      skip = lines;
      s.skipLine -= lines;
    }
    for (uint32_t i = 0; i < n; ++i) {
      std::memcpy(destination + i * outLine, source + (skip + i) * inLine + start, outLine);
    }
    return n;
  }
  uint32_t out = 0;
  for (uint32_t y = 0; y < lines; ++y) {
    // Output starts once cutLines lines are stored. It goes before the store below, because in an
    // exactly full ring both use the same place.
    if (s.skipLine == 0) {
      // The ring is sized for uncropped lines, so its end may not hold a whole row. Both offsets
      // go back to 0 at the same point: with 150 bytes and rows of 24, after six rows.
      if (s.offsetOut + outLine > s.bufferSize) s.offsetOut = 0;
      std::memcpy(destination + out * outLine, s.ring.data() + s.offsetOut, outLine);
      s.offsetOut += outLine;
      ++out;
    }
    if (s.offsetIn + outLine > s.bufferSize) s.offsetIn = 0;
    std::memcpy(s.ring.data() + s.offsetIn, source + y * inLine + start, outLine);
    s.offsetIn += outLine;
    if (s.skipLine != 0) --s.skipLine;
  }
  return out;
}

// Averages the source area under each destination pixel, with fractional weights at the borders.
// It can only shrink; a larger width or height fails.
bool AreaResize(const uint8_t* source, uint8_t* destination, uint32_t sw, uint32_t sl, uint32_t dw,
                uint32_t dl, uint8_t bits, uint32_t* error) {
  if (!(dw <= sw && dl <= sl)) {
    *error = 151;
    return false;
  }
  *error = 0;
  // An empty image succeeds without writing anything, and the scale factors below never divide by
  // zero.
  if (sw == 0 || sl == 0 || dw == 0 || dl == 0) return true;
  // 16 and 48 bits: little-endian 16-bit samples; otherwise byte samples.
  const uint32_t ss = bits == 16 || bits == 48 ? 2 : 1;
  // 24 and 48 bits both give three samples, 8 and 16 give one.
  const uint32_t b = bits / 8 / ss;  // samples a pixel
  const double top = ss == 2 ? 65535 : 255;
  auto sample = [&](const uint8_t* p) { return ss == 2 ? (p[0] | p[1] << 8) : p[0]; };
  const double sx = static_cast<double>(sw) / dw;
  const double sy = static_cast<double>(sl) / dl;
  std::vector<double> acc(size_t{dw} * b, 0.0);
  uint32_t emitted = 0;
  auto emit = [&] {
    // Only as many lines as the destination holds.
    if (emitted < dl) {
      for (size_t e = 0; e < acc.size(); ++e) {
        // Dividing by the area under a pixel turns the weighted sum into a mean; the cast then
        // cuts the fraction off instead of rounding.
        double v = acc[e] * (1 / (sx * sy));
        const uint32_t out = v > top ? static_cast<uint32_t>(top) : v < 0 ? 0 : static_cast<uint32_t>(v);
        uint8_t* d = destination + (emitted * acc.size() + e) * ss;
        if (ss == 2) {
          d[0] = static_cast<uint8_t>(out);
          d[1] = static_cast<uint8_t>(out >> 8);
        } else {
          d[0] = static_cast<uint8_t>(out);
        }
      }
    }
    ++emitted;
    std::fill(acc.begin(), acc.end(), 0.0);
  };
  // Horizontal rule for one source line with vertical weight wyw. Contributions that would
  // go past the last destination pixel have nowhere to go.
  auto line = [&](const uint8_t* src, double wyw) {
    // wx is how much of the current destination pixel is still uncovered, in source pixels. From
    // 10 to 4 pixels sx is 2.5: source pixels 0 and 1 count fully towards pixel 0, and pixel 2 is
    // shared, half to pixel 0 and half to pixel 1.
    double wx = sx;
    uint32_t j = 0;
    for (uint32_t x = 0; x < sw; ++x) {
      for (uint32_t c = 0; c < b; ++c) {
        if (j < dw) acc[j * b + c] += sample(src + (x * b + c) * ss) * std::min(wx, 1.0) * wyw;
      }
      wx -= 1;
      if (wx <= 0) {
        ++j;
        if (wx < 0) {
          for (uint32_t c = 0; c < b; ++c) {
            if (j < dw) acc[j * b + c] += sample(src + (x * b + c) * ss) * -wx * wyw;
          }
        }
        wx += sx;
      }
    }
  };
  double wy = sy;
  for (uint32_t y = 0; y < sl; ++y) {
    const uint8_t* src = source + size_t{y} * sw * b * ss;
    // The same rule applies downwards. A line that straddles two rows is added to the first, the
    // row is emitted, and the rest of its weight opens the next.
    line(src, std::min(wy, 1.0));
    wy -= 1;
    if (wy <= 0) {
      emit();
      if (wy < 0) line(src, -wy);
      wy += sy;
    }
  }
  // Rounding in the sums can leave wy just above 0 after the last line, so the final row is
  // emitted here.
  if (emitted < dl) emit();
  return true;
}

// Takes one source pixel for each destination pixel, so it can enlarge as well as shrink. It
// copies whole bytes and fails for depths that are not a multiple of 8.
bool NearestResize(const uint8_t* source, uint8_t* destination, uint32_t sw, uint32_t sl, uint32_t dw,
                   uint32_t dl, uint8_t bits, uint32_t* error) {
  if (bits % 8 != 0) {
    *error = 123;
    return false;
  }
  *error = 0;
  const uint32_t b = bits / 8;
  for (uint32_t y = 0; y < dl; ++y) {
    for (uint32_t x = 0; x < dw; ++x) {
      // Rounds down: from 10 pixels to 4 it takes 0, 2, 5 and 7. The 64-bit product keeps large
      // images from overflowing.
      uint64_t sx = uint64_t{x} * sw / dw, sy = uint64_t{y} * sl / dl;
      for (uint32_t c = 0; c < b; ++c) {
        destination[(uint64_t{y} * dw + x) * b + c] = source[(sy * sw + sx) * b + c];
      }
    }
  }
  return true;
}

namespace {

uint32_t Get16(const uint8_t* p) {
  return p[0] | p[1] << 8;
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Grey value of a colour pixel in the source's sample size (samples R, G, B).
uint32_t GreyOf(uint32_t r, uint32_t g, uint32_t b, uint8_t f) {
  // The weights add up to 256, so equal channels keep their value: 255 stays 255.
  if (f == 0) return (54 * r + 183 * g + 19 * b) / 256;
  if (f == 1) return r;
  if (f == 3) return b;
  return g;
}

// The limits run from 16 to 218, so a grey below 16 clears its bit at every position and one of
// 218 or more never does.
constexpr uint8_t kMatrix[4][4] = {
    {124, 97, 56, 137}, {83, 43, 178, 110}, {29, 164, 205, 70}, {151, 191, 218, 16}};

// Rows start out all ones and the callers clear single bits, so the unused bits at the end of a
// row stay 1.
void SetAllOnes(uint8_t* d, uint32_t width, uint32_t lines) {
  std::memset(d, 0xFF, (width + 7) / 8 * lines);
}
void Clear(uint8_t* d, uint32_t width, uint32_t x, uint32_t y) {
  // The leftmost pixel is the top bit: x = 10 clears 0x20 in the second byte of the row.
  d[y * ((width + 7) / 8) + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
}

void Threshold(const uint8_t* g, uint8_t* d, uint32_t width, uint32_t lines, uint8_t threshold) {
  SetAllOnes(d, width, lines);
  for (uint32_t y = 0; y < lines; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // A grey equal to the threshold keeps its bit set.
      if (g[y * width + x] < threshold) Clear(d, width, x, y);
    }
  }
}

void Dither(const uint8_t* g, uint8_t* d, uint32_t width, uint32_t lines, Mode1State& m) {
  SetAllOnes(d, width, lines);
  for (uint32_t y = 0; y < lines; ++y) {
    // The line counter carries the pattern over from the previous block: after a first block of 3
    // lines the next starts at matrix row 3.
    uint32_t r = (m.lineCounter + y) % 8;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t c = x % 8;
      if (g[y * width + x] < kMatrix[r % 4][c % 4]) Clear(d, width, x, y);
    }
  }
  m.lineCounter += lines;
}

// Carries the rounding error of neighbouring pixels into each decision. The two error rows stay in
// the state, so a block continues from the last line of the one before.
void Diffuse(const uint8_t* g, uint8_t* d, uint32_t width, uint32_t lines, Mode1State& m) {
  SetAllOnes(d, width, lines);
  // A counter of 0 means a new page, which must not inherit errors from the last one.
  if (m.lineCounter == 0) {
    m.rows[0].assign(width, 0);
    m.rows[1].assign(width, 0);
  }
  for (uint32_t y = 0; y < lines; ++y) {
    // The opposite parity to the production code's: which row is which is not visible.
    std::vector<int16_t>& prev = m.rows[(m.lineCounter + y) % 2];
    std::vector<int16_t>& cur = m.rows[(m.lineCounter + y + 1) % 2];
    const uint8_t* line = g + y * width;
    // The last line of a block has no line below it and uses itself instead. The result therefore
    // depends on how the page is split, and a comparison needs the same blocks on both sides.
    const uint8_t* below = y + 1 < lines ? line + width : line;
    for (uint32_t x = 0; x < width; ++x) {
      bool last = x + 1 == width;
      int a = line[x];
      int b = last ? a : line[x + 1];
      int c = below[x];
      int dd = last ? c : below[x + 1];
      int left = x > 0 ? cur[x - 1] : 0;
      int aboveLeft = x > 0 ? prev[x - 1] : 0;
      int above = last ? aboveLeft : prev[x];
      int aboveRight = last ? aboveLeft : prev[x + 1];
      int e = (7 * left + 5 * above + 3 * aboveRight + 1 * aboveLeft) / 16;
      // A strong edge around the pixel drops the carried error. With 100 and 140 side by side on
      // both lines the sum is 80, above 70, so e is 0.
      if (std::abs(a - c) + std::abs(a - b) + std::abs(dd - c) + std::abs(dd - b) > 70) e = 0;
      int v = a + e;
      int stored;
      if (v > 255) {
        stored = 0;
      } else if (v >= 128) {
        // 200 counts as white and leaves 200 - 255 = -55 for its neighbours; 100 is cleared to
        // black and leaves 100. Sums outside 0 to 255 leave nothing.
        stored = v - 255;
      } else if (v >= 0) {
        stored = v;
        Clear(d, width, x, y);
      } else {
        stored = 0;
        Clear(d, width, x, y);
      }
      cur[x] = static_cast<int16_t>(stored);
    }
  }
  m.lineCounter += lines;
}

}  // namespace

bool Transform(const uint8_t* source, uint8_t* destination, uint8_t* scratch, uint32_t width, uint32_t lines,
               uint8_t srcMode, uint8_t dstMode, uint8_t srcBits, uint8_t dstBits, uint8_t f,
               uint8_t threshold, Mode1State* m, uint32_t* error) {
  if (source == nullptr || destination == nullptr || scratch == nullptr) {
    *error = 123;
    return false;
  }
  *error = 0;
  if (width == 0 || lines == 0) return true;
  // Packs mode and depth into one number: 4024 is mode 4 with 24 bits, 1001 is mode 1 with one
  // bit, and plain 1 is mode 0 with one bit.
  const uint32_t from = srcMode * 1000 + srcBits, to = dstMode * 1000 + dstBits;
  const uint32_t n = width * lines;
  const uint8_t* s = source;
  uint8_t* d = destination;
  auto greyOf24 = [&](uint32_t i) { return GreyOf(s[3 * i], s[3 * i + 1], s[3 * i + 2], f); };
  auto grey16Of48 = [&](uint32_t i) {
    return GreyOf(Get16(s + 6 * i), Get16(s + 6 * i + 2), Get16(s + 6 * i + 4), f);
  };
  auto halftone = [&](const uint8_t* grey, bool diffuse) {
    // Halftoning needs state that lasts across blocks, so a missing one is a failure.
    if (m == nullptr) return false;
    diffuse ? Diffuse(grey, d, width, lines, *m) : Dither(grey, d, width, lines, *m);
    return true;
  };
  bool ok = true;
  if (from == 4024 && to == 2008) {
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(greyOf24(i));
  } else if (from == 4024 && to == 2016) {
    for (uint32_t i = 0; i < n; ++i) {
      // The weighted sum is stored undivided, which keeps the fraction the 8-bit grey loses. A
      // single channel has no fraction and is just scaled by 256.
      Put16(d + 2 * i, f == 0 ? 54 * s[3 * i] + 183 * s[3 * i + 1] + 19 * s[3 * i + 2] : greyOf24(i) * 256);
    }
  } else if (from == 4024 && (to == 1 || to == 1001)) {
    for (uint32_t i = 0; i < n; ++i) scratch[i] = static_cast<uint8_t>(greyOf24(i));
    if (to == 1) {
      Threshold(scratch, d, width, lines, threshold);
    } else {
      // 24-bit colour is always diffused whatever the state's flag says, while 48-bit colour and
      // 16-bit grey follow the flag.
      ok = halftone(scratch, true);
    }
  } else if (from == 4024 && to == 4048) {
    // Scaling by 256 takes 255 to 65280, not 65535, and the way back just takes the high byte.
    for (uint32_t i = 0; i < 3 * n; ++i) Put16(d + 2 * i, s[i] * 256);
  } else if (from == 4048 && to == 4024) {
    for (uint32_t i = 0; i < 3 * n; ++i) d[i] = static_cast<uint8_t>(Get16(s + 2 * i) >> 8);
  } else if (from == 4048 && to == 2016) {
    for (uint32_t i = 0; i < n; ++i) Put16(d + 2 * i, grey16Of48(i));
  } else if (from == 4048 && to == 2008) {
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(grey16Of48(i) >> 8);
  } else if (from == 4048 && (to == 1 || to == 1001)) {
    for (uint32_t i = 0; i < n; ++i) scratch[i] = static_cast<uint8_t>(grey16Of48(i) >> 8);
    if (to == 1) {
      Threshold(scratch, d, width, lines, threshold);
    } else {
      ok = halftone(scratch, m != nullptr && m->diffusion);
    }
  } else if (from == 2016 && to == 2008) {
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(Get16(s + 2 * i) >> 8);
  } else if (from == 2016 && to == 4024) {
    for (uint32_t i = 0; i < n; ++i)
      d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = static_cast<uint8_t>(Get16(s + 2 * i) >> 8);
  } else if (from == 2016 && to == 4048) {
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) Put16(d + 6 * i + 2 * c, Get16(s + 2 * i));
    }
  } else if (from == 2016 && (to == 1 || to == 1001)) {
    for (uint32_t i = 0; i < n; ++i) scratch[i] = static_cast<uint8_t>(Get16(s + 2 * i) >> 8);
    if (to == 1) {
      Threshold(scratch, d, width, lines, threshold);
    } else {
      ok = halftone(scratch, m != nullptr && m->diffusion);
    }
  } else if (from == 2008 && to == 2016) {
    for (uint32_t i = 0; i < n; ++i) Put16(d + 2 * i, s[i] * 256);
  } else if (from == 2008 && to == 4024) {
    for (uint32_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
  } else if (from == 2008 && to == 4048) {
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) Put16(d + 6 * i + 2 * c, s[i] * 256);
    }
  } else if (from == 2008 && to == 1) {
    Threshold(s, d, width, lines, threshold);
  } else if (from == 2008 && to == 1001) {
    // 8-bit grey always gets the ordered pattern, never diffusion.
    ok = halftone(s, false);
  } else {
    ok = false;
  }
  // Reached for a pair of formats without a rule and for a halftone without state.
  if (!ok) *error = 123;
  return ok;
}

bool Stage(Side& side, const Block& k, Bytes input, uint32_t lines, Bytes* output, uint32_t* linesOut,
           uint32_t* error) {
  *error = 0;
  Bytes cur = std::move(input);
  // New buffers are filled with 0xCD and have 64 bytes to spare, so the output vector is longer
  // than its valid rows; linesOut tells how many count.
  auto fresh = [](size_t bytes) { return Bytes(bytes + 64, 0xCD); };
  if (side.steps & 0x02) {
    Bytes out = fresh(cur.size());
    Pack(cur.data(), out.data(), k.srcWidth, lines, k.srcMode);
    if (k.srcMode != 4) out = cur;  // the destination is untouched: what the buffer held
    cur = std::move(out);
  }
  if (side.steps & 0x04) {
    Bytes out = fresh(cur.size());
    lines = LineDifference(cur.data(), out.data(), side.lineDiff, lines);
    cur = std::move(out);
  }
  if (side.steps & 0x08) {
    Bytes out = fresh(cur.size());
    // Counts the lines that enter the cut, which leaves the number still to come after this block.
    side.cutRemaining -= lines;
    lines =
        CutImage(cur.data(), out.data(), side.cutLeft, side.cutRight, k.srcWidth, lines, k.srcBits, side.cut);
    int64_t m = side.missingLines;
    // Rows are counted from the end of the page here. The data-in stage's own padding still covers
    // the last padStart rows, so only those between padStart and m need padding again.
    int64_t padStart = m < side.cutLines ? 0 : m - 2 * int64_t{side.lineDiffAmount} - side.cutLines;
    int64_t after = side.cutRemaining;
    int64_t before = after + lines;
    // With 18 rows, m = 6 and d = 1, padStart is 4. A block that goes from 12 rows left to 4
    // overlaps the zone: rowStart is 12 - 6 = 6 and n is 6 - 4 = 2, so its rows 6 and 7 are
    // padded.
    if (!side.q7eop && after < m && before > padStart) {
      int64_t rowStart, top;
      if (before > m) {
        rowStart = before - m;
        top = m;
      } else {
        rowStart = 0;
        top = before;
      }
      int64_t n = top - std::max(padStart, after);
      uint32_t cropped = k.srcWidth - side.cutLeft - side.cutRight;
      uint32_t outLine = k.srcBits * k.srcWidth / 8 - (side.cutLeft + side.cutRight) * k.srcBits / 8;
      uint8_t* rows = out.data() + rowStart * outLine;
      const uint32_t length = static_cast<uint32_t>(n * outLine);
      if (k.srcMode == 4 && (k.srcBits == 24 || k.srcBits == 48)) {
        // Padding pixels: the cut output is pixel-interleaved.
        const uint32_t sample = k.srcBits / 24;
        // At 48 bits a sample has two bytes and both get the same padding value.
        for (uint32_t i = 0; i < length; ++i) rows[i] = side.pad[(i / sample) % 3];
      } else {
        Fill(rows, length, cropped, k.srcMode, side.pad);
      }
    }
    cur = std::move(out);
  }
  if (side.steps & 0x10) {
    uint32_t w = k.srcWidth - side.cutRight - side.cutLeft;
    int64_t srcAfter = int64_t{side.resizeSrcRemaining} - lines;
    // Works from the position in the page and not from the block's size, so rounding never adds
    // up. With 26 lines going to 13, a first block of 6 leaves 20, which map to 10, so 3 rows come
    // out. The last block leaves 0 and so delivers all that remain.
    int64_t destAfter =
        static_cast<int64_t>(std::trunc(static_cast<double>(srcAfter) * k.destLength / side.resizeSrcTotal));
    uint32_t outLines = static_cast<uint32_t>(int64_t{k.remainingLine} - destAfter);
    side.resizeSrcRemaining -= lines;
    Bytes out = fresh(size_t{outLines} * k.destWidth * k.srcBits / 8);
    bool ok = side.nearest
                  ? NearestResize(cur.data(), out.data(), w, lines, k.destWidth, outLines, k.srcBits, error)
                  : AreaResize(cur.data(), out.data(), w, lines, k.destWidth, outLines, k.srcBits, error);
    if (!ok) return false;
    lines = outLines;
    cur = std::move(out);
  }
  if (side.steps & 0x20) {
    size_t outBytes = k.destBits == 1 ? (k.destWidth + 7) / 8 * size_t{lines}
                                      : size_t{lines} * k.destWidth * k.destBits / 8;
    Bytes out = fresh(outBytes);
    // One grey byte a pixel, for the conversions to one bit that go through 8-bit grey.
    Bytes scratch = fresh(size_t{lines} * k.destWidth);
    // By now the rows are destWidth pixels wide, so without a resize the caller's destWidth must
    // equal the cropped width.
    if (!Transform(cur.data(), out.data(), scratch.data(), k.destWidth, lines, k.srcMode, k.destMode,
                   k.srcBits, k.destBits, side.colorFilter, side.threshold, &side.mode1, error)) {
      return false;
    }
    cur = std::move(out);
  }
  *output = std::move(cur);
  *linesOut = lines;
  return true;
}

}  // namespace trx9::ref
