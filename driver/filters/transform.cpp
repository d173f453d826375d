// SPDX-License-Identifier: MIT
// The transform step: mode and bit depth conversion, then threshold or halftone for the
// one-bit modes. 16-bit samples are little-endian.
#include <cstring>

#include "diag/status.h"
#include "filters/filters.h"
#include "filters/halftone.h"
#include "filters/rgb_shuffle.h"
#include "filters/simd_level.h"

#if TRX9_X86
#include <immintrin.h>
#endif

namespace trx9::filters {

namespace {

// Converts images between colour, grey and one-bit formats, line by line. Transform folds each
// mode and bit count into one key, rejects unsupported pairs before writing any pixels, and lets
// ConvertLine choose the conversion. For one-bit output ConvertLine produces 8-bit grey in the
// scratch buffer, and a second pass over the whole image thresholds, dithers or diffuses it; 8-bit
// grey sources skip the first pass. Transform ignores ConvertLine's result, so a pair added to
// Known needs a matching branch there.
constexpr uint32_t Key(uint32_t mode, uint32_t bits) {
  return mode * 1000 + bits;
}
// Mode and bit count reach Key as uint8_t values, so the count stays below 1000 and two different
// pairs cannot share a key: mode 4 with 24 bits is 4024.
constexpr uint32_t kLineArt = Key(0, 1), kHalftone = Key(1, 1), kGrey8 = Key(2, 8), kGrey16 = Key(2, 16),
                   kRgb24 = Key(4, 24), kRgb48 = Key(4, 48);

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Which sample a colour filter picks: 1 red, 3 blue, anything else but 0 green.
int Channel(uint8_t filter) {
  return filter == 1 ? 0 : filter == 3 ? 2 : 1;
}

// ---- per-line conversions (n pixels) ------------------------------------------------------

void Grey8FromRgb24Scalar(const uint8_t* s, uint8_t* d, size_t n, uint8_t f) {
  if (f == 0) {
    // The weights add up to 256, so the shift brings the sum back to 0 to 255, rounding down: pure
    // red gives 54 * 255 = 13770, and 13770 >> 8 = 53.
    for (size_t x = 0; x < n; ++x, s += 3)
      d[x] = static_cast<uint8_t>((54 * s[0] + 183 * s[1] + 19 * s[2]) >> 8);
    return;
  }
  const int c = Channel(f);
  for (size_t x = 0; x < n; ++x) d[x] = s[3 * x + c];
}

void Grey16FromRgb24Scalar(const uint8_t* s, uint8_t* d, size_t n, uint8_t f) {
  const int c = Channel(f);
  for (size_t x = 0; x < n; ++x, s += 3, d += 2) {
    // No shift is needed for the weighted sum: with weights totalling 256 it is already on the
    // 16-bit scale. White gives 256 * 255 = 65280, the same as a single channel of 255 shifted
    // left by 8.
    Put16(d, f == 0 ? 54u * s[0] + 183u * s[1] + 19u * s[2] : uint32_t{s[c]} << 8);
  }
}

uint32_t Grey16Of48(const uint8_t* s, uint8_t f) {
  // The largest sum, 256 * 65535, fits easily in 32 bits, and the shift returns it to the 16-bit
  // range.
  if (f == 0) return (54u * Get16(s) + 183u * Get16(s + 2) + 19u * Get16(s + 4)) >> 8;
  return Get16(s + 2 * Channel(f));
}

// Byte `at` of every `step`-byte group (the high byte of 16-bit samples: step 2, at 1).
void PickBytesScalar(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t x = 0; x < n; ++x) d[x] = s[2 * x + 1];
}

// v becomes the 16-bit sample v × 256.
void WidenScalar(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t x = 0; x < n; ++x) d[2 * x] = 0, d[2 * x + 1] = s[x];
}

#if TRX9_X86
TRX9_TARGET_AVX2 void Grey8FromRgb24Avx2(const uint8_t* s, uint8_t* d, size_t n, uint8_t f) {
  size_t x = 0;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wr = _mm256_set1_epi16(54), wg = _mm256_set1_epi16(183), wb = _mm256_set1_epi16(19);
  const int c = Channel(f);
  for (; x + 32 <= n; x += 32) {
    __m256i r, g, b;
    filters::x86::Split96(s + 3 * x, r, g, b);
    __m256i out;
    if (f == 0) {
      // 54 + 183 + 19 = 256: the sum of a pixel fits in 16 bits.
      __m256i lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(r, zero), wr),
                                                     _mm256_mullo_epi16(_mm256_unpacklo_epi8(g, zero), wg)),
                                    _mm256_mullo_epi16(_mm256_unpacklo_epi8(b, zero), wb));
      __m256i hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(r, zero), wr),
                                                     _mm256_mullo_epi16(_mm256_unpackhi_epi8(g, zero), wg)),
                                    _mm256_mullo_epi16(_mm256_unpackhi_epi8(b, zero), wb));
      // The shift must be a logical one, since sums above 32767 would look negative to an
      // arithmetic shift. Its results are at most 255, so the pack does not saturate. Unpack and
      // pack both work within 128-bit lanes, so the pixels come back in order without a permute.
      out = _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8));
    } else {
      out = c == 0 ? r : c == 2 ? b : g;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), out);
  }
  Grey8FromRgb24Scalar(s + 3 * x, d + x, n - x, f);
}

TRX9_TARGET_AVX2 void PickBytesAvx2(const uint8_t* s, uint8_t* d, size_t n) {
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i a = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x)), 8);
    __m256i b = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x + 32)), 8);
    // The pack works per lane and leaves the 8-byte quarters as a0, b0, a1, b1; 0xD8 selects
    // quarters 0, 2, 1, 3 and restores a0, a1, b0, b1.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
  }
  PickBytesScalar(s + 2 * x, d + x, n - x);
}

TRX9_TARGET_AVX2 void WidenAvx2(const uint8_t* s, uint8_t* d, size_t n) {
  size_t x = 0;
  const __m256i zero = _mm256_setzero_si256();
  for (; x + 32 <= n; x += 32) {
    // The unpacks below work per lane, so quarters 1 and 2 are swapped first: the low unpack then
    // sees source bytes 0 to 15 and the high one 16 to 31. With zero as first operand, each sample
    // lands in the high byte.
    __m256i v = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x), _mm256_unpacklo_epi8(zero, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x + 32), _mm256_unpackhi_epi8(zero, v));
  }
  WidenScalar(s + x, d + 2 * x, n - x);
}

// Whole cache lines a store: the step only moves bytes, so the store width is what bounds it.
TRX9_TARGET_AVX512 void WidenAvx512(const uint8_t* s, uint8_t* d, size_t n) {
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
    // The zero extension runs across the whole register in order, so no permute is needed as in
    // the AVX2 path.
    _mm512_storeu_si512(d + 2 * x, _mm512_slli_epi16(_mm512_cvtepu8_epi16(v), 8));
  }
  WidenScalar(s + x, d + 2 * x, n - x);
}
#endif

void Grey8FromRgb24(const uint8_t* s, uint8_t* d, size_t n, uint8_t f) {
#if TRX9_X86
  // There is no AVX-512 version, so that level takes this path too.
  if (simd::Active() >= simd::Level::kAvx2) return Grey8FromRgb24Avx2(s, d, n, f);
#endif
  Grey8FromRgb24Scalar(s, d, n, f);
}

void PickBytes(const uint8_t* s, uint8_t* d, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return PickBytesAvx2(s, d, n);
#endif
  PickBytesScalar(s, d, n);
}

void Widen(const uint8_t* s, uint8_t* d, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx512) return WidenAvx512(s, d, n);
  if (simd::Active() >= simd::Level::kAvx2) return WidenAvx2(s, d, n);
#endif
  WidenScalar(s, d, n);
}

// ---- one line of each pair ------------------------------------------------------------------

// Converts one line to the destination's bytes; false for a pair without a conversion.
// Pairs whose destination is one bit per pixel produce 8-bit grey here.
bool ConvertLine(uint32_t from, uint32_t to, const uint8_t* s, uint8_t* d, size_t n, uint8_t f) {
  const bool bits = to == kLineArt || to == kHalftone;
  switch (from) {
    case kRgb24:
      if (to == kGrey8 || bits) return Grey8FromRgb24(s, d, n, f), true;
      if (to == kGrey16) return Grey16FromRgb24Scalar(s, d, n, f), true;
      // Widen and PickBytes count samples, not pixels, hence 3 * n for colour.
      if (to == kRgb48) return Widen(s, d, 3 * n), true;
      return false;
    case kRgb48:
      if (to == kRgb24) return PickBytes(s, d, 3 * n), true;
      if (to == kGrey16) {
        for (size_t x = 0; x < n; ++x) Put16(d + 2 * x, Grey16Of48(s + 6 * x, f));
        return true;
      }
      if (to == kGrey8 || bits) {
        // The weighting is done at 16 bits and only then cut to the high byte, so the low bytes of
        // the samples still count.
        for (size_t x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(Grey16Of48(s + 6 * x, f) >> 8);
        return true;
      }
      return false;
    case kGrey16:
      if (to == kGrey8 || bits) return PickBytes(s, d, n), true;
      if (to == kRgb24) {
        for (size_t x = 0; x < n; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[2 * x + 1];
        return true;
      }
      if (to == kRgb48) {
        for (size_t x = 0; x < n; ++x) {
          for (int c = 0; c < 3; ++c) d[6 * x + 2 * c] = s[2 * x], d[6 * x + 2 * c + 1] = s[2 * x + 1];
        }
        return true;
      }
      return false;
    case kGrey8:
      if (to == kGrey16) return Widen(s, d, n), true;
      // Passing the grey line as all three planes repeats each byte three times.
      if (to == kRgb24) return filters::Interleave3(s, s, s, d, n), true;
      if (to == kRgb48) {
        for (size_t x = 0; x < n; ++x) {
          for (int c = 0; c < 3; ++c) d[6 * x + 2 * c] = 0, d[6 * x + 2 * c + 1] = s[x];
        }
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Agrees with the pairs in ConvertLine except for 8-bit grey to one bit, which is accepted here
// but returns false there; Transform uses such a source directly and does not call ConvertLine for
// it. Equal formats and one-bit sources are refused.
bool Known(uint32_t from, uint32_t to) {
  switch (from) {
    case kRgb24:
    case kRgb48:
      return to == kGrey8 || to == kGrey16 || to == kLineArt || to == kHalftone ||
             to == (from == kRgb24 ? kRgb48 : kRgb24);
    case kGrey16:
      return to == kGrey8 || to == kRgb24 || to == kRgb48 || to == kLineArt || to == kHalftone;
    case kGrey8:
      return to == kGrey16 || to == kRgb24 || to == kRgb48 || to == kLineArt || to == kHalftone;
    default:
      return false;
  }
}

}  // namespace

bool Transform(const uint8_t* source, uint8_t* destination, uint8_t* scratch, uint32_t width, uint32_t lines,
               uint8_t srcMode, uint8_t dstMode, uint8_t srcBits, uint8_t dstBits, uint8_t colorFilter,
               uint8_t threshold, Mode1Param* mode1, uint32_t* error) {
  auto fail = [&] {
    if (error) *error = status::kDeviceFailure;
    return false;
  };
  // Scratch is required even for conversions that do not use it.
  if (source == nullptr || destination == nullptr || scratch == nullptr) return fail();
  if (error) *error = 0;
  // An empty image succeeds before the formats are looked at, so even an unsupported pair returns
  // true here.
  if (width == 0 || lines == 0) return true;
  const uint32_t from = Key(srcMode, srcBits), to = Key(dstMode, dstBits);
  if (!Known(from, to)) return fail();
  // Halftone keeps its state in the mode 1 record, sized for the caller's width.
  if (to == kHalftone && (mode1 == nullptr || mode1->Width < width)) return fail();

  // The bit counts are per pixel, and the sources Known accepts have whole bytes, so the division
  // is exact: 100 pixels at 24 bits take 300 bytes. Widening to size_t first keeps the product out
  // of 32-bit arithmetic.
  const size_t srcLine = size_t{width} * srcBits / 8;
  if (to != kLineArt && to != kHalftone) {
    const size_t dstLine = size_t{width} * dstBits / 8;
    for (uint32_t y = 0; y < lines; ++y) {
      ConvertLine(from, to, source + y * srcLine, destination + y * dstLine, width, colorFilter);
    }
    return true;
  }

  // One bit per pixel: 8-bit grey first (into the scratch buffer unless it already is).
  const uint8_t* grey = source;
  // Scratch must hold width * lines bytes, because all lines are converted before the one-bit step
  // starts.
  if (from != kGrey8) {
    for (uint32_t y = 0; y < lines; ++y) {
      ConvertLine(from, to, source + y * srcLine, scratch + y * size_t{width}, width, colorFilter);
    }
    grey = scratch;
  }
  // Line art is handled first because mode1 may be null for it; halftone has passed the null check
  // above. For halftone, 8-bit grey dithers and 24-bit colour diffuses whatever the record says,
  // while 16-bit grey and 48-bit colour follow mode1->Diffusion, diffusing when it is set.
  if (to == kLineArt) {
    filters::ThresholdGrey(grey, width, destination, width, lines, threshold);
  } else if (from == kGrey8 || (from != kRgb24 && !mode1->Diffusion)) {
    // Grey sources always dither; colour sources always diffuse.
    filters::DitherGrey(grey, width, destination, width, lines, *mode1);
  } else {
    filters::DiffuseGrey(grey, width, destination, width, lines, *mode1);
  }
  return true;
}

}  // namespace trx9::filters
