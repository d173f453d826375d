// SPDX-License-Identifier: MIT
#include "filters/halftone.h"

#include <cstring>
#include <new>
#include <vector>

#include "filters/simd_level.h"

#if TRX9_X86
#include <immintrin.h>
#endif

namespace trx9::filters {

namespace {

constexpr uint8_t kCell[4][4] = {
    {124, 97, 56, 137}, {83, 43, 178, 110}, {29, 164, 205, 70}, {151, 191, 218, 16}};

// Sixteen bytes of one dither row: the cell's row repeated.
struct DitherRows {
  alignas(16) uint8_t row[8][16];
  constexpr DitherRows() : row{} {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 16; ++c) row[r][c] = kCell[r % 4][c % 4];
    }
  }
};
constexpr DitherRows kDither{};

// One line against per-pixel thresholds t[x % 16]: white where grey ≥ t.
void BitsScalar(const uint8_t* g, uint8_t* out, uint32_t width, const uint8_t* t16, uint32_t from) {
  uint32_t x = from;
  for (; x + 8 <= width; x += 8) {
    uint8_t byte = 0;
    for (uint32_t i = 0; i < 8; ++i) byte = static_cast<uint8_t>(byte << 1 | (g[x + i] >= t16[(x + i) % 16]));
    out[x / 8] = byte;
  }
  if (x < width) {
    uint8_t byte = 0xFF;  // the bits after the last pixel stay white
    for (uint32_t i = 0; x + i < width; ++i) {
      if (g[x + i] < t16[(x + i) % 16]) byte = static_cast<uint8_t>(byte & ~(0x80u >> i));
    }
    out[x / 8] = byte;
  }
}

#if TRX9_X86
TRX9_TARGET_AVX2 void BitsAvx2(const uint8_t* g, uint8_t* out, uint32_t width, const uint8_t* t16) {
  const __m256i t = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t16)));
  // Pixel 0 of each byte goes to its most significant bit: reverse each group of 8.
  const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
                                           3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x + 32));
    __m256i wa = _mm256_shuffle_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, t), a), reverse);
    __m256i wb = _mm256_shuffle_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(b, t), b), reverse);
    uint64_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(wa)) |
                    uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(wb))} << 32;
    std::memcpy(out + x / 8, &bits, 8);
  }
  for (; x + 32 <= width; x += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x));
    uint32_t bits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_shuffle_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, t), a), reverse)));
    std::memcpy(out + x / 8, &bits, 4);
  }
  BitsScalar(g, out, width, t16, x);
}
#endif

void Bits(const uint8_t* g, uint8_t* out, uint32_t width, const uint8_t* t16) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return BitsAvx2(g, out, width, t16);
#endif
  BitsScalar(g, out, width, t16, 0);
}

// ---- error diffusion ----------------------------------------------------------------------

// One line's walk along the diffusion. At a line's first pixel there is no left or
// above-left neighbour: both count as 0.
struct DiffuseLine {
  const uint8_t* g;      // this line
  const uint8_t* below;  // the next line of the block, or this line on the block's last line
  const int16_t* prev;   // the previous line's errors
  int16_t* cur;          // this line's errors
  uint8_t* out;
  int left;  // error stored for the previous pixel
  int aboveLeft;
  uint32_t bits;  // pending output bits, most significant first
};

inline int Abs(int v) {
  return v < 0 ? -v : v;
}

// Pixel x with a right-hand neighbour (x + 1 < width).
inline __attribute__((always_inline)) void Step(DiffuseLine& s, uint32_t x) {
  const int a = s.g[x], b = s.g[x + 1], c = s.below[x], d = s.below[x + 1];
  const int above = s.prev[x], aboveRight = s.prev[x + 1];
  int t = 7 * s.left + 5 * above + 3 * aboveRight + s.aboveLeft;
  int e = t / 16;                                                     // truncates toward zero
  if (Abs(a - c) + Abs(a - b) + Abs(d - c) + Abs(d - b) > 70) e = 0;  // no diffusion across edges
  const int v = a + e;
  int err = v >= 128 ? v - 255 : v;
  if (v > 255 || v < 0) err = 0;
  s.cur[x] = static_cast<int16_t>(err);
  s.left = err;
  s.aboveLeft = above;
  s.bits = s.bits << 1 | static_cast<uint32_t>(v >= 128);
  if ((x & 7) == 7) s.out[x >> 3] = static_cast<uint8_t>(s.bits);
}

// The last pixel of a line: b = a, d = c, and above and above-right are above-left.
inline void LastStep(DiffuseLine& s, uint32_t x) {
  const int a = s.g[x], c = s.below[x];
  int t = 7 * s.left + 9 * s.aboveLeft;
  int e = t / 16;
  if (2 * Abs(a - c) > 70) e = 0;
  const int v = a + e;
  int err = v >= 128 ? v - 255 : v;
  if (v > 255 || v < 0) err = 0;
  s.cur[x] = static_cast<int16_t>(err);
  s.left = err;
  s.bits = s.bits << 1 | static_cast<uint32_t>(v >= 128);
  const uint32_t used = (x & 7) + 1;
  // The bits after the last pixel stay white.
  s.out[x >> 3] = static_cast<uint8_t>(s.bits << (8 - used) | (0xFFu >> used));
}

inline void StepAny(DiffuseLine& s, uint32_t x, uint32_t width) {
  if (x + 1 < width) {
    Step(s, x);
  } else {
    LastStep(s, x);
  }
}

// N lines at once, each two pixels behind the one above: line k reads the row line k − 1
// writes only at pixels that line has passed, and writes its own row only where line k + 1
// has finished reading. The lines' dependency chains then overlap.
template <int N>
void DiffuseGroup(DiffuseLine* s, uint32_t width) {
  const uint64_t steps = uint64_t{width} + 2 * (N - 1);
  uint64_t step = 0;
  auto edge = [&](uint64_t at) {
    for (int k = 0; k < N; ++k) {
      int64_t x = static_cast<int64_t>(at) - 2 * k;
      if (x >= 0 && x < width) StepAny(s[k], static_cast<uint32_t>(x), width);
    }
  };
  // All lines inside [0, width − 1) from step 2(N − 1) to step width − 2.
  const uint64_t fullFrom = 2 * (N - 1), fullTo = width >= 1 ? uint64_t{width} - 1 : 0;
  for (; step < fullFrom && step < steps; ++step) edge(step);
  if (fullTo > fullFrom) {
    for (; step < fullTo; ++step) {
      for (int k = 0; k < N; ++k) Step(s[k], static_cast<uint32_t>(step - 2 * k));
    }
  }
  for (; step < steps; ++step) edge(step);
}

#if TRX9_X86
// Sixteen lines at once, one per 16-bit lane, each lane two pixels behind the one before
// (the same wavefront as above, in vector lanes). Lane k at step s works on pixel
// x = s − 2k of line k: its left neighbour's error is its own result of step s − 1, and
// the previous line's errors at x + 1, x and x − 1 are lane k − 1's results of steps
// s − 1, s − 2 and s − 3. Lane 0 reads them from the error row, lane 15 writes its line's
// errors back into it, thirty pixels behind. The lines are transposed into step order
// sixteen steps at a time.
constexpr int kLanes = 16;
constexpr size_t kPad = 48;  // before and after each padded row: the lanes' skew and a chunk

struct DiffuseWork {
  std::vector<uint8_t> grey, edge, white;  // kLanes padded rows each
  std::vector<int16_t> row;                // the error row, padded
  size_t stride = 0;
};
thread_local DiffuseWork t_diffuse;

TRX9_TARGET_AVX2 inline __m256i Widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 0xFF where the edge guard stops the diffusion at pixel x of a line.
TRX9_TARGET_AVX2 void EdgeRow(const uint8_t* a, const uint8_t* below, uint8_t* edge, uint32_t width) {
  const __m256i limit = _mm256_set1_epi16(70);
  uint32_t x = 0;
  for (; x + 17 <= width; x += 16) {
    __m256i va = Widen16(a + x), vb = Widen16(a + x + 1), vc = Widen16(below + x),
            vd = Widen16(below + x + 1);
    __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(va, vc)),
                                                    _mm256_abs_epi16(_mm256_sub_epi16(va, vb))),
                                   _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(vd, vc)),
                                                    _mm256_abs_epi16(_mm256_sub_epi16(vd, vb))));
    __m256i m = _mm256_cmpgt_epi16(sum, limit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(edge + x),
                     _mm_packs_epi16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1)));
  }
  for (; x < width; ++x) {
    const bool last = x + 1 == width;
    const int va = a[x], vb = last ? va : a[x + 1], vc = below[x], vd = last ? vc : below[x + 1];
    edge[x] = Abs(va - vc) + Abs(va - vb) + Abs(vd - vc) + Abs(vd - vb) > 70 ? 0xFF : 0;
  }
}

// r[j][i] = r[i][j] for a 16 × 16 byte block.
TRX9_TARGET_AVX2 inline void Transpose16(__m128i r[16]) {
  __m128i a[16], b[16], c[16];
  for (int p = 0; p < 8; ++p) {
    a[p] = _mm_unpacklo_epi8(r[2 * p], r[2 * p + 1]);
    a[p + 8] = _mm_unpackhi_epi8(r[2 * p], r[2 * p + 1]);
  }
  for (int h = 0; h < 16; h += 8) {
    for (int q = 0; q < 4; ++q) {
      b[h + q] = _mm_unpacklo_epi16(a[h + 2 * q], a[h + 2 * q + 1]);
      b[h + q + 4] = _mm_unpackhi_epi16(a[h + 2 * q], a[h + 2 * q + 1]);
    }
  }
  for (int g = 0; g < 16; g += 4) {
    c[g] = _mm_unpacklo_epi32(b[g], b[g + 1]);
    c[g + 1] = _mm_unpackhi_epi32(b[g], b[g + 1]);
    c[g + 2] = _mm_unpacklo_epi32(b[g + 2], b[g + 3]);
    c[g + 3] = _mm_unpackhi_epi32(b[g + 2], b[g + 3]);
  }
  // c[4g .. 4g + 3] hold columns 4g .. 4g + 3: two columns each, rows 0-7 and rows 8-15.
  for (int g = 0; g < 4; ++g) {
    const int j = 4 * g;
    r[j] = _mm_unpacklo_epi64(c[4 * g], c[4 * g + 2]);
    r[j + 1] = _mm_unpackhi_epi64(c[4 * g], c[4 * g + 2]);
    r[j + 2] = _mm_unpacklo_epi64(c[4 * g + 1], c[4 * g + 3]);
    r[j + 3] = _mm_unpackhi_epi64(c[4 * g + 1], c[4 * g + 3]);
  }
}

// Lanes up by one, lane 0 taking `first`.
TRX9_TARGET_AVX2 inline __m256i ShiftIn(__m256i v, int16_t first) {
  __m256i low = _mm256_permute2x128_si256(v, v, 0x08);  // [0 | low half]
  __m256i shifted = _mm256_alignr_epi8(v, low, 14);
  return _mm256_blend_epi32(_mm256_insert_epi16(shifted, first, 0), shifted, 0xFE);
}

// Sixteen lines starting at `grey` (the last one's neighbour below is `after`); the previous
// line's errors in `errors` on entry, the last line's on return.
TRX9_TARGET_AVX2 void Diffuse16(const uint8_t* grey, size_t stride, const uint8_t* after, uint8_t* out,
                                size_t ob, uint32_t width, int16_t* errors, DiffuseWork& w) {
  const size_t rs = w.stride;
  for (int k = 0; k < kLanes; ++k) {
    const uint8_t* line = grey + k * stride;
    const uint8_t* below = k + 1 < kLanes ? line + stride : after;
    uint8_t* g = w.grey.data() + k * rs + kPad;
    uint8_t* e = w.edge.data() + k * rs + kPad;
    std::memcpy(g, line, width);
    EdgeRow(line, below, e, width);
  }
  int16_t* row = w.row.data() + kPad;
  std::memcpy(row, errors, sizeof(int16_t) * width);

  const __m256i zero = _mm256_setzero_si256(), c127 = _mm256_set1_epi16(127), c255 = _mm256_set1_epi16(255),
                c15 = _mm256_set1_epi16(15);
  const __m256i laneX2 = _mm256_setr_epi16(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  __m256i e1 = zero, arPrev = ShiftIn(zero, row[0]), abPrev = zero;
  const int64_t steps = int64_t{width} + 2 * (kLanes - 1);
  for (int64_t s0 = 0; s0 < steps; s0 += 16) {
    __m128i a[16], m[16], white[16];
    for (int k = 0; k < kLanes; ++k) {
      a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.grey.data() + k * rs + kPad + s0 - 2 * k));
      m[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.edge.data() + k * rs + kPad + s0 - 2 * k));
    }
    Transpose16(a);
    Transpose16(m);
    for (int i = 0; i < 16; ++i) {
      const int64_t s = s0 + i;
      const __m256i va = _mm256_cvtepu8_epi16(a[i]);
      const __m256i vm = _mm256_cvtepi8_epi16(m[i]);
      const __m256i al = abPrev, ab = arPrev;
      __m256i ar = ShiftIn(e1, row[s + 1]);
      __m256i t;
      if (s + 1 < width) {
        // 7 left + 5 above + 3 above-right + above-left
        t = _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_slli_epi16(e1, 3), e1),
                                              _mm256_add_epi16(_mm256_slli_epi16(ar, 1), ar)),
                             _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(ab, 2), ab), al));
      } else {
        // A lane at its line's last pixel takes above-left for above and above-right.
        __m256i last = _mm256_cmpeq_epi16(laneX2, _mm256_set1_epi16(static_cast<int16_t>(s - (width - 1))));
        __m256i abx = _mm256_blendv_epi8(ab, al, last), arx = _mm256_blendv_epi8(ar, al, last);
        t = _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_slli_epi16(e1, 3), e1),
                                              _mm256_add_epi16(_mm256_slli_epi16(arx, 1), arx)),
                             _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(abx, 2), abx), al));
      }
      // t / 16, truncated toward zero; nothing across an edge.
      __m256i e = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_and_si256(_mm256_srai_epi16(t, 15), c15)), 4);
      const __m256i v = _mm256_add_epi16(va, _mm256_andnot_si256(vm, e));
      const __m256i hi = _mm256_cmpgt_epi16(v, c127);
      // White keeps min(v − 255, 0), black max(v, 0).
      const __m256i err = _mm256_blendv_epi8(_mm256_max_epi16(v, zero),
                                             _mm256_min_epi16(_mm256_sub_epi16(v, c255), zero), hi);
      white[i] = _mm_packs_epi16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
      row[s - 2 * (kLanes - 1)] = static_cast<int16_t>(_mm256_extract_epi16(err, 15));
      abPrev = ab;
      arPrev = ar;
      e1 = err;
    }
    Transpose16(white);
    for (int k = 0; k < kLanes; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w.white.data() + k * rs + kPad + s0 - 2 * k), white[k]);
    }
  }
  std::memcpy(errors, row, sizeof(int16_t) * width);
  alignas(16) static constexpr uint8_t kHalf[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  for (int k = 0; k < kLanes; ++k) BitsAvx2(w.white.data() + k * rs + kPad, out + k * ob, width, kHalf);
}

// Runs the sixteen-line groups of a block; returns the lines done.
uint32_t DiffuseGroupsAvx2(const uint8_t* grey, size_t stride, uint8_t* out, uint32_t width, uint32_t lines,
                           int16_t* errors) {
  if (lines < kLanes || width < 2) return 0;
  DiffuseWork& w = t_diffuse;
  const size_t rs = width + 2 * kPad;
  try {
    if (w.stride != rs) {
      w.stride = rs;
      w.grey.assign(kLanes * rs, 0);
      w.edge.assign(kLanes * rs, 0xFF);  // the padding counts as an edge: it takes no error
      w.white.assign(kLanes * rs, 0);
      w.row.assign(rs, 0);
    }
  } catch (const std::bad_alloc&) {
    w = DiffuseWork{};
    return 0;
  }
  const size_t ob = BitLineBytes(width);
  uint32_t y = 0;
  for (; y + kLanes <= lines; y += kLanes) {
    const uint8_t* first = grey + y * stride;
    const uint8_t* after = y + kLanes < lines ? first + kLanes * stride : first + (kLanes - 1) * stride;
    Diffuse16(first, stride, after, out + y * ob, ob, width, errors, w);
  }
  return y;
}
#endif

}  // namespace

void ThresholdGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                   uint8_t threshold) {
  alignas(16) uint8_t t16[16];
  std::memset(t16, threshold, sizeof t16);
  const size_t ob = BitLineBytes(width);
  for (uint32_t y = 0; y < lines; ++y) Bits(grey + y * greyStride, out + y * ob, width, t16);
}

void DitherGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                Mode1Param& mode1) {
  const size_t ob = BitLineBytes(width);
  for (uint32_t y = 0; y < lines; ++y) {
    Bits(grey + y * greyStride, out + y * ob, width, kDither.row[(mode1.LineCounter + y) % 8]);
  }
  mode1.LineCounter += lines;
}

void DiffuseGrey(const uint8_t* grey, size_t greyStride, uint8_t* out, uint32_t width, uint32_t lines,
                 Mode1Param& mode1) {
  int16_t* rows = Mode1ErrorRows(&mode1);
  if (mode1.LineCounter == 0) std::memset(rows, 0, sizeof(int16_t) * 2 * mode1.Width);
  const size_t ob = BitLineBytes(width);
  const uint32_t start = mode1.LineCounter;
  auto line = [&](uint32_t y) {
    DiffuseLine s;
    s.g = grey + y * greyStride;
    s.below = y + 1 < lines ? s.g + greyStride : s.g;
    s.prev = rows + ((start + y + 1) & 1) * size_t{mode1.Width};
    s.cur = rows + ((start + y) & 1) * size_t{mode1.Width};
    s.out = out + y * ob;
    s.left = 0;
    s.aboveLeft = 0;
    s.bits = 0;
    return s;
  };
  uint32_t y = 0;
#if TRX9_X86
  // The groups keep the previous line's errors in the row the next line expects them in:
  // sixteen lines later the parity is the same.
  if (simd::Active() >= simd::Level::kAvx2) {
    y = DiffuseGroupsAvx2(grey, greyStride, out, width, lines,
                          rows + ((start + 1) & 1) * size_t{mode1.Width});
  }
#endif
  constexpr int kLines = 4;
  for (; y + kLines <= lines; y += kLines) {
    DiffuseLine s[kLines] = {line(y), line(y + 1), line(y + 2), line(y + 3)};
    DiffuseGroup<kLines>(s, width);
  }
  for (; y < lines; ++y) {
    DiffuseLine s[1] = {line(y)};
    DiffuseGroup<1>(s, width);
  }
  mode1.LineCounter += lines;
}

}  // namespace trx9::filters
