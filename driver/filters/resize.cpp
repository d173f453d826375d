// SPDX-License-Identifier: MIT
// The resize step: area averaging (reduction) and nearest neighbour.
//
// Area averaging is defined by its double-precision arithmetic, rounding and all: every
// accumulator element receives fl(fl(sample × wx) × wy) terms in source order, and the
// result is truncated. The fast paths keep exactly that sequence of operations per element
// and only change how the elements are walked (the single-precision walk below computes
// otherwise only where it can show the result is the same): each source line is first split
// into "slot streams" (slot r of destination pixel j is the r-th source pixel that adds to
// j), then the streams are added element-wise, vectorised across destination pixels.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "diag/status.h"
#include "filters/filters.h"
#include "filters/rgb_shuffle.h"
#include "filters/simd_level.h"

#if TRX9_X86
#include <immintrin.h>
// GCC 12 seeds the results of some AVX-512 intrinsics with _mm*_undefined_*() and then
// warns about them at -O3.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace trx9::filters {

namespace {

// ---- stream extraction: out[j·b + c] = in[(k·j + r)·b + c] for j < n -------------------

void ExtractScalar(const uint8_t* in, uint8_t* out, size_t n, uint32_t b, uint32_t k, uint32_t r) {
  const uint8_t* p = in + size_t{r} * b;
  const size_t step = size_t{k} * b;
  switch (b) {
    case 1:
      for (size_t j = 0; j < n; ++j) out[j] = p[j * step];
      return;
    case 3:
      for (size_t j = 0; j < n; ++j, p += step, out += 3) out[0] = p[0], out[1] = p[1], out[2] = p[2];
      return;
    default:
      for (size_t j = 0; j < n; ++j, p += step, out += b) std::memcpy(out, p, b);
  }
}

#if TRX9_X86
// Even and odd bytes of 64 bytes.
TRX9_TARGET_AVX2 inline void SplitEvenOdd(__m256i a, __m256i b, __m256i* even, __m256i* odd) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  *even =
      _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xD8);
  *odd =
      _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 0xD8);
}

// Both slot streams of a 2:1 reduction (either may be null).
TRX9_TARGET_AVX2 void ExtractPairsAvx2(const uint8_t* in, uint8_t* s0, uint8_t* s1, size_t n, uint32_t b) {
  size_t j = 0;
  if (b == 1) {
    for (; j + 32 <= n; j += 32) {
      __m256i e, o;
      SplitEvenOdd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j + 32)), &e, &o);
      if (s0) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0 + j), e);
      if (s1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1 + j), o);
    }
  } else if (b == 3) {
    // 64 source pixels: planes, even and odd pixels of each plane, back to pixels.
    for (; j + 32 <= n; j += 32) {
      const uint8_t* p = in + 6 * j;
      __m256i r0, g0, b0, r1, g1, b1;
      filters::x86::Split96(p, r0, g0, b0);
      filters::x86::Split96(p + 96, r1, g1, b1);
      __m256i re, ro, ge, go, be, bo;
      SplitEvenOdd(r0, r1, &re, &ro);
      SplitEvenOdd(g0, g1, &ge, &go);
      SplitEvenOdd(b0, b1, &be, &bo);
      if (s0) filters::x86::Merge96(re, ge, be, s0 + 3 * j);
      if (s1) filters::x86::Merge96(ro, go, bo, s1 + 3 * j);
    }
  }
  if (s0) ExtractScalar(in + 2 * j * b, s0 + j * b, n - j, b, 2, 0);
  if (s1) ExtractScalar(in + 2 * j * b, s1 + j * b, n - j, b, 2, 1);
}
#endif

#if TRX9_X86
// The first pixel of each pair, 64 output bytes per step: one byte permute over 128 source
// bytes. For three-byte pixels the permute's source window follows the output (three phases).
struct EvenPixels {
  alignas(64) uint8_t grey[64];
  alignas(64) uint8_t colour[3][64];
  constexpr EvenPixels() : grey{}, colour{} {
    for (int t = 0; t < 64; ++t) grey[t] = static_cast<uint8_t>(2 * t);
    for (int phase = 0; phase < 3; ++phase) {
      const int first = 64 * phase, base = 6 * (first / 3) + first % 3;
      for (int t = 0; t < 64; ++t) {
        const int q = first + t;
        colour[phase][t] = static_cast<uint8_t>(6 * (q / 3) + q % 3 - base);
      }
    }
  }
};
constexpr EvenPixels kEvenPixels{};

TRX9_TARGET_AVX512 void ExtractEvenAvx512(const uint8_t* in, uint8_t* out, size_t n, uint32_t b) {
  const size_t outBytes = n * b, inBytes = 2 * n * b;
  size_t q = 0;
  if (b == 1) {
    const __m512i idx = _mm512_load_si512(kEvenPixels.grey);
    for (; q + 64 <= outBytes; q += 64) {
      __m512i lo = _mm512_loadu_si512(in + 2 * q), hi = _mm512_loadu_si512(in + 2 * q + 64);
      _mm512_storeu_si512(out + q, _mm512_permutex2var_epi8(lo, idx, hi));
    }
  } else {
    for (size_t m = 0;; ++m, q += 64) {
      const size_t base = 6 * (q / 3) + q % 3;
      if (q + 64 > outBytes || base + 128 > inBytes) break;
      const __m512i idx = _mm512_load_si512(kEvenPixels.colour[m % 3]);
      __m512i lo = _mm512_loadu_si512(in + base), hi = _mm512_loadu_si512(in + base + 64);
      _mm512_storeu_si512(out + q, _mm512_permutex2var_epi8(lo, idx, hi));
    }
  }
  const size_t done = q / b;  // the scalar tail redoes a pixel the last step wrote in part
  const size_t from = done * b;
  ExtractScalar(in + 2 * from, out + from, n - done, b, 2, 0);
}
#endif

void Extract(const uint8_t* in, uint8_t* out, size_t n, uint32_t b, uint32_t k, uint32_t r) {
#if TRX9_X86
  if (k == 2 && r == 0 && (b == 1 || b == 3) && simd::Active() >= simd::Level::kAvx512) {
    return ExtractEvenAvx512(in, out, n, b);
  }
  if (k == 2 && (b == 1 || b == 3) && simd::Active() >= simd::Level::kAvx2) {
    return ExtractPairsAvx2(in, r == 0 ? out : nullptr, r == 1 ? out : nullptr, n, b);
  }
#endif
  ExtractScalar(in, out, n, b, k, r);
}

// ---- accumulation and emission ----------------------------------------------------------

// acc[e] += fl(fl(s_r[e] × w_r[e]) × v), slot by slot; w null means every weight is 1.
void AccumulateScalar(double* acc, const uint8_t* const* s, const double* const* w, uint32_t slots, size_t n,
                      double v) {
  for (size_t e = 0; e < n; ++e) {
    double a = acc[e];
    for (uint32_t r = 0; r < slots; ++r) {
      double t = w ? static_cast<double>(s[r][e]) * w[r][e] : static_cast<double>(s[r][e]);
      a += t * v;
    }
    acc[e] = a;
  }
}

// out[e] = 255 above 255, 0 below 0, else trunc(acc[e] × scale); the accumulator is cleared.
void EmitScalar(double* acc, uint8_t* out, size_t n, double scale, bool write) {
  for (size_t e = 0; e < n; ++e) {
    double value = acc[e] * scale;
    if (write) out[e] = value > 255.0 ? 255 : value < 0.0 ? 0 : static_cast<uint8_t>(value);
    acc[e] = 0.0;
  }
}

#if TRX9_X86
TRX9_TARGET_AVX2 inline void Load8(const uint8_t* p, __m256d& lo, __m256d& hi) {
  __m256i i32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(i32));
  hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(i32, 1));
}

TRX9_TARGET_AVX2 void AccumulateAvx2(double* acc, const uint8_t* const* s, const double* const* w,
                                     uint32_t slots, size_t n, double v) {
  const __m256d vv = _mm256_set1_pd(v);
  const bool unit = v == 1.0;  // s × 1 is s: the multiply changes nothing
  size_t e = 0;
  for (; e + 8 <= n; e += 8) {
    __m256d a0 = _mm256_loadu_pd(acc + e), a1 = _mm256_loadu_pd(acc + e + 4);
    for (uint32_t r = 0; r < slots; ++r) {
      __m256d t0, t1;
      Load8(s[r] + e, t0, t1);
      if (w) {
        t0 = _mm256_mul_pd(t0, _mm256_loadu_pd(w[r] + e));
        t1 = _mm256_mul_pd(t1, _mm256_loadu_pd(w[r] + e + 4));
      }
      if (!unit) {
        t0 = _mm256_mul_pd(t0, vv);
        t1 = _mm256_mul_pd(t1, vv);
      }
      a0 = _mm256_add_pd(a0, t0);
      a1 = _mm256_add_pd(a1, t1);
    }
    _mm256_storeu_pd(acc + e, a0);
    _mm256_storeu_pd(acc + e + 4, a1);
  }
  if (e < n) {
    const uint8_t* ts[8];
    const double* tw[8];
    for (uint32_t r = 0; r < slots; ++r) ts[r] = s[r] + e, tw[r] = w ? w[r] + e : nullptr;
    AccumulateScalar(acc + e, ts, w ? tw : nullptr, slots, n - e, v);
  }
}

TRX9_TARGET_AVX2 void EmitAvx2(double* acc, uint8_t* out, size_t n, double scale, bool write) {
  const __m256d vs = _mm256_set1_pd(scale), zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
  size_t e = 0;
  for (; e + 8 <= n; e += 8) {
    __m256d v0 = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(acc + e), vs), zero), top);
    __m256d v1 = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(acc + e + 4), vs), zero), top);
    if (write) {
      __m128i i16 = _mm_packs_epi32(_mm256_cvttpd_epi32(v0), _mm256_cvttpd_epi32(v1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + e), _mm_packus_epi16(i16, i16));
    }
    _mm256_storeu_pd(acc + e, zero);
    _mm256_storeu_pd(acc + e + 4, zero);
  }
  EmitScalar(acc + e, out + e, n - e, scale, write);
}

TRX9_TARGET_AVX512 void EmitAvx512(double* acc, uint8_t* out, size_t n, double scale, bool write) {
  const __m512d vs = _mm512_set1_pd(scale), zero = _mm512_setzero_pd(), top = _mm512_set1_pd(255.0);
  size_t e = 0;
  for (; e + 16 <= n; e += 16) {
    __m512d v0 = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(_mm512_loadu_pd(acc + e), vs), zero), top);
    __m512d v1 = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(_mm512_loadu_pd(acc + e + 8), vs), zero), top);
    if (write) {
      __m512i i32 =
          _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(v0)), _mm512_cvttpd_epi32(v1), 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + e), _mm512_cvtepi32_epi8(i32));
    }
    _mm512_storeu_pd(acc + e, zero);
    _mm512_storeu_pd(acc + e + 8, zero);
  }
  EmitScalar(acc + e, out + e, n - e, scale, write);
}
#endif

void Accumulate(double* acc, const uint8_t* const* s, const double* const* w, uint32_t slots, size_t n,
                double v) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return AccumulateAvx2(acc, s, w, slots, n, v);
#endif
  AccumulateScalar(acc, s, w, slots, n, v);
}

void Emit(double* acc, uint8_t* out, size_t n, double scale, bool write) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx512) return EmitAvx512(acc, out, n, scale, write);
  if (simd::Active() >= simd::Level::kAvx2) return EmitAvx2(acc, out, n, scale, write);
#endif
  EmitScalar(acc, out, n, scale, write);
}

// ---- the 2:1 walk --------------------------------------------------------------------------
//
// When every destination pixel takes two whole source pixels, a destination line is a run
// of source lines added in order, then emitted; a line shared with the next destination
// line also starts the next accumulator. A run is done in one pass, the sum kept in
// registers: per element the same additions in the same order, without storing between.

constexpr int kMaxRun = 4;

struct PairRun {
  const double* accIn = nullptr;  // the accumulator so far; null: empty
  const uint8_t* lines[kMaxRun] = {};
  double v[kMaxRun] = {};
  int count = 0;
  double* accOut = nullptr;  // where the sum goes when it is not emitted (null: dropped)
  uint8_t* out = nullptr;    // the emitted line, or null
  double scale = 0;
  double* spill = nullptr;  // the last line's share u of the next destination line, or null
  double u = 0;
};

inline uint8_t Clamp8(double value) {
  return value > 255.0 ? 255 : value < 0.0 ? 0 : static_cast<uint8_t>(value);
}

void PairRunScalar(const PairRun& r, size_t from, size_t n) {
  for (size_t j = from; j < n; ++j) {
    double a = r.accIn ? r.accIn[j] : 0.0;
    double s0 = 0, s1 = 0;
    for (int i = 0; i < r.count; ++i) {
      s0 = r.lines[i][2 * j], s1 = r.lines[i][2 * j + 1];
      a = a + s0 * r.v[i] + s1 * r.v[i];
    }
    if (r.spill) r.spill[j] = s0 * r.u + s1 * r.u;
    if (r.out) {
      r.out[j] = Clamp8(a * r.scale);
    } else if (r.accOut) {
      r.accOut[j] = a;
    }
  }
}

#if TRX9_X86
// Byte 0 of qword i takes source byte 2i + first: one byte of each pixel pair, widened.
struct PairSpread {
  alignas(64) uint8_t index[4][64];  // even 0-7, odd 0-7, even 8-15, odd 8-15
  constexpr PairSpread() : index{} {
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 8; ++i) index[t][8 * i] = static_cast<uint8_t>(2 * i + (t & 1) + 16 * (t >> 1));
    }
  }
};
constexpr PairSpread kPairSpread{};

TRX9_TARGET_AVX512 void PairRunAvx512(const PairRun& r, size_t n) {
  const __m512d scale = _mm512_set1_pd(r.scale), zero = _mm512_setzero_pd(), top = _mm512_set1_pd(255.0);
  const __m512d u = _mm512_set1_pd(r.u);
  const __mmask64 low = 0x0101010101010101;
  const __m512i ie0 = _mm512_load_si512(kPairSpread.index[0]), io0 = _mm512_load_si512(kPairSpread.index[1]);
  const __m512i ie1 = _mm512_load_si512(kPairSpread.index[2]), io1 = _mm512_load_si512(kPairSpread.index[3]);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m512d a0 = r.accIn ? _mm512_loadu_pd(r.accIn + j) : zero;
    __m512d a1 = r.accIn ? _mm512_loadu_pd(r.accIn + j + 8) : zero;
    __m512d e0 = zero, e1 = zero, o0 = zero, o1 = zero;
    for (int i = 0; i < r.count; ++i) {
      const __m512i src =
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.lines[i] + 2 * j)));
      e0 = _mm512_cvtepi64_pd(_mm512_maskz_permutexvar_epi8(low, ie0, src));
      o0 = _mm512_cvtepi64_pd(_mm512_maskz_permutexvar_epi8(low, io0, src));
      e1 = _mm512_cvtepi64_pd(_mm512_maskz_permutexvar_epi8(low, ie1, src));
      o1 = _mm512_cvtepi64_pd(_mm512_maskz_permutexvar_epi8(low, io1, src));
      if (r.v[i] != 1.0) {  // s × 1 is s
        const __m512d v = _mm512_set1_pd(r.v[i]);
        a0 = _mm512_add_pd(_mm512_add_pd(a0, _mm512_mul_pd(e0, v)), _mm512_mul_pd(o0, v));
        a1 = _mm512_add_pd(_mm512_add_pd(a1, _mm512_mul_pd(e1, v)), _mm512_mul_pd(o1, v));
      } else {
        a0 = _mm512_add_pd(_mm512_add_pd(a0, e0), o0);
        a1 = _mm512_add_pd(_mm512_add_pd(a1, e1), o1);
      }
    }
    if (r.spill) {
      _mm512_storeu_pd(r.spill + j, _mm512_add_pd(_mm512_mul_pd(e0, u), _mm512_mul_pd(o0, u)));
      _mm512_storeu_pd(r.spill + j + 8, _mm512_add_pd(_mm512_mul_pd(e1, u), _mm512_mul_pd(o1, u)));
    }
    if (r.out) {
      __m512d v0 = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(a0, scale), zero), top);
      __m512d v1 = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(a1, scale), zero), top);
      __m512i i32 =
          _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(v0)), _mm512_cvttpd_epi32(v1), 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + j), _mm512_cvtepi32_epi8(i32));
    } else if (r.accOut) {
      _mm512_storeu_pd(r.accOut + j, a0);
      _mm512_storeu_pd(r.accOut + j + 8, a1);
    }
  }
  PairRunScalar(r, j, n);
}

TRX9_TARGET_AVX2 void PairRunAvx2(const PairRun& r, size_t n) {
  const __m256d scale = _mm256_set1_pd(r.scale), zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
  const __m256d u = _mm256_set1_pd(r.u);
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256d a0 = r.accIn ? _mm256_loadu_pd(r.accIn + j) : zero;
    __m256d a1 = r.accIn ? _mm256_loadu_pd(r.accIn + j + 4) : zero;
    __m256d e0 = zero, e1 = zero, o0 = zero, o1 = zero;
    for (int i = 0; i < r.count; ++i) {
      __m128i eo =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.lines[i] + 2 * j)), split);
      __m256i e32 = _mm256_cvtepu8_epi32(eo), o32 = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(eo, eo));
      e0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(e32));
      e1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(e32, 1));
      o0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(o32));
      o1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(o32, 1));
      if (r.v[i] != 1.0) {
        const __m256d v = _mm256_set1_pd(r.v[i]);
        a0 = _mm256_add_pd(_mm256_add_pd(a0, _mm256_mul_pd(e0, v)), _mm256_mul_pd(o0, v));
        a1 = _mm256_add_pd(_mm256_add_pd(a1, _mm256_mul_pd(e1, v)), _mm256_mul_pd(o1, v));
      } else {
        a0 = _mm256_add_pd(_mm256_add_pd(a0, e0), o0);
        a1 = _mm256_add_pd(_mm256_add_pd(a1, e1), o1);
      }
    }
    if (r.spill) {
      _mm256_storeu_pd(r.spill + j, _mm256_add_pd(_mm256_mul_pd(e0, u), _mm256_mul_pd(o0, u)));
      _mm256_storeu_pd(r.spill + j + 4, _mm256_add_pd(_mm256_mul_pd(e1, u), _mm256_mul_pd(o1, u)));
    }
    if (r.out) {
      __m256d v0 = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(a0, scale), zero), top);
      __m256d v1 = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(a1, scale), zero), top);
      __m128i i16 = _mm_packs_epi32(_mm256_cvttpd_epi32(v0), _mm256_cvttpd_epi32(v1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r.out + j), _mm_packus_epi16(i16, i16));
    } else if (r.accOut) {
      _mm256_storeu_pd(r.accOut + j, a0);
      _mm256_storeu_pd(r.accOut + j + 4, a1);
    }
  }
  PairRunScalar(r, j, n);
}
#endif

void RunPairs(const PairRun& r, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx512) return PairRunAvx512(r, n);
  if (simd::Active() >= simd::Level::kAvx2) return PairRunAvx2(r, n);
#endif
  PairRunScalar(r, 0, n);
}

// ---- exactly 2:1 both ways --------------------------------------------------------------
// Every weight is 1 and the scale 1/4 (a power of two), so the definition's double arithmetic
// sums four integers exactly and truncates a quarter of them: (a + b + c + d) >> 2, bit for bit.

void HalveRowsScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* out, size_t n) {
  for (size_t j = 0; j < n; ++j)
    out[j] = static_cast<uint8_t>((r0[2 * j] + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1]) >> 2);
}

#if TRX9_X86
// Neighbours summed into 16 bits (at most 510), the two lines added, a quarter taken.
TRX9_TARGET_AVX2 inline __m256i HalvedPairs(const uint8_t* a, const uint8_t* b) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(x, ones), _mm256_maddubs_epi16(y, ones)), 2);
}

TRX9_TARGET_AVX2 void HalveRowsAvx2(const uint8_t* r0, const uint8_t* r1, uint8_t* out, size_t n) {
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m256i lo = HalvedPairs(r0 + 2 * j, r1 + 2 * j);
    const __m256i hi = HalvedPairs(r0 + 2 * j + 32, r1 + 2 * j + 32);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
  }
  HalveRowsScalar(r0 + 2 * j, r1 + 2 * j, out + j, n - j);
}
#endif

void HalveRows(const uint8_t* r0, const uint8_t* r1, uint8_t* out, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return HalveRowsAvx2(r0, r1, out, n);
#endif
  HalveRowsScalar(r0, r1, out, n);
}

// ---- 2:1 across, any ratio down: single precision, checked -------------------------------
//
// With two whole source pixels per destination pixel (weights 1 across) and a vertical ratio
// that is not 2, a destination element is trunc(y), y = scale × S, S the sum over its n lines
// of fl(s0·v) and fl(s1·v) added in order in double precision. In single precision, the pair
// sums s0 + s1 exact, each weight times the scale rounded once and one rounding per fused
// multiply-add, every term non-negative, the result is within (n + 2)·2^-24 of y relative,
// under (n + 2)·2^-16 as y is at most 255 (and a hair); the double sequence is within 10^-11
// of y. Where the single-precision result is more than (n + 4)·2^-16 away from every integer,
// the double sequence truncates to the same integer. The other elements (averages on an
// integer: blank paper, even ramps) take that sequence itself, an area of one value once per
// destination line and value, the rest eight at a time.

constexpr int kMaxEntries = 8;

// The source lines of one destination line, in the order they add, with their weights.
struct LineEntries {
  const uint8_t* line[kMaxEntries];
  double v[kMaxEntries];
  int count = 0;
};

#if TRX9_X86
// The definition's sequence for one element: line i adds sample(i, 0) and sample(i, 1), its
// pixel pair, with the line's weight.
template <typename Sample>
inline uint8_t ExactSequence(const LineEntries& en, double scale, Sample sample) {
  double a = 0.0;
  for (int i = 0; i < en.count; ++i) {
    a = a + static_cast<double>(sample(i, 0)) * en.v[i];
    a = a + static_cast<double>(sample(i, 1)) * en.v[i];
  }
  return Clamp8(a * scale);
}

// Element e of a line takes its pixel pair from byte 2e - e mod b (c = e mod b is its channel).
inline size_t PairStart(size_t e, uint32_t b) {
  return 2 * e - e % b;
}

// The element whose pixel pair starts at byte `at`; an element all of whose samples are `c`
// takes the value memo holds for c (-1: not known yet).
inline uint8_t CheckedElement(const LineEntries& en, size_t at, uint32_t b, double scale, int16_t* memo) {
  const uint8_t c = en.line[0][at];
  bool flat = true;
  for (int i = 0; i < en.count && flat; ++i) flat = en.line[i][at] == c && en.line[i][at + b] == c;
  if (!flat) return ExactSequence(en, scale, [&](int i, int k) { return en.line[i][at + k * b]; });
  if (memo[c] < 0) memo[c] = ExactSequence(en, scale, [c](int, int) { return c; });
  return static_cast<uint8_t>(memo[c]);
}

// Dword k of a 16-element window takes the window's two samples of element k as its bytes 0
// and 2 (counted from the window's first pair start), so that one multiply-add of words adds
// them; one table per channel phase (the first element's e mod 3) for colour, one for grey.
struct PairGather {
  alignas(64) uint8_t index[4][64];  // colour phases 0, 1, 2, grey
  constexpr PairGather() : index{} {
    for (int p = 0; p < 4; ++p) {
      const int b = p == 3 ? 1 : 3, phase = p == 3 ? 0 : p;
      for (int k = 0; k < 16; ++k) {
        const int e = phase + k, start = 2 * e - e % b - phase;
        index[p][4 * k] = static_cast<uint8_t>(start);
        index[p][4 * k + 2] = static_cast<uint8_t>(start + b);
      }
    }
  }
};
constexpr PairGather kPairGather{};

// Sixteen elements from x on, N source lines, B bytes a pixel; `phase` picks the gather
// table (colour: x mod 3; grey: 3, unused).
template <int N, int B>
struct SingleRow {
  const uint8_t* line[N];
  __m512 vf[N];  // the weights with the scale in them
  __m512d vd[N];
  __m512 near;
  __m512d sd;
  double scale;
  int16_t memo[256];
  const LineEntries* en;
  const uint8_t* ahead;  // the next destination line's new source lines, fetched on the way

  // Dword k: the two samples of element x + k, in bytes 0 and 2.
  TRX9_TARGET_AVX512 __m512i Pairs(int i, size_t at, int phase) const {
    // The window's last sample is byte 31 (grey) or 33 (colour): nothing past it is read.
    const __m512i src = _mm512_maskz_loadu_epi8((__mmask64{1} << (B == 1 ? 32 : 34)) - 1, line[i] + at);
    const __m512i gather = _mm512_load_si512(kPairGather.index[phase]);
    return _mm512_maskz_permutexvar_epi8(0x5555555555555555, gather, src);
  }

  // Writes the single-precision result; returns the elements it cannot vouch for.
  TRX9_TARGET_AVX512 __mmask16 Sixteen(uint8_t* out, size_t x, int phase) {
    const __m512i ones = _mm512_set1_epi16(1);
    const size_t at = 2 * x - (B == 3 ? phase : 0);  // PairStart, x mod 3 being the phase
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 2 * at), _MM_HINT_T0);
    __m512 y = _mm512_setzero_ps();
    for (int i = 0; i < N; ++i) {
      const __m512i p = _mm512_madd_epi16(Pairs(i, at, phase), ones);
      y = _mm512_fmadd_ps(_mm512_cvtepi32_ps(p), vf[i], y);
    }
    // y is at most 255 and a hair: the truncation needs no clamp. off: y's distance to the
    // nearest integer.
    const __m512 off = _mm512_abs_ps(_mm512_reduce_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(y)));
    return _mm512_cmp_ps_mask(off, near, _CMP_LE_OQ);
  }

  // The elements of `ambiguous` again, by the definition's sequence: an area of one value at
  // once, any other element collected and done with others in Drain.
  TRX9_TARGET_AVX512 void Fix(uint8_t* out, size_t x, int phase, __mmask16 ambiguous) {
    const size_t at = 2 * x - (B == 3 ? phase : 0);
    __m512i pairs[N];
    for (int i = 0; i < N; ++i) pairs[i] = Pairs(i, at, phase);
    if (ambiguous == 0xFFFF) {
      // Blank paper: every sample one value, the same result everywhere.
      const __m512i first = _mm512_set1_epi32(line[0][at] * 0x10001);
      bool flat = true;
      for (int i = 0; i < N; ++i) flat = flat && _mm512_cmpeq_epi32_mask(pairs[i], first) == 0xFFFF;
      if (flat) {
        const uint8_t value = CheckedElement(*en, at, B, scale, memo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_set1_epi8(static_cast<char>(value)));
        return;
      }
    }
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm512_storeu_si512(
        held.at + held.count,
        _mm512_maskz_compress_epi32(ambiguous, _mm512_add_epi32(lanes, _mm512_set1_epi32(int(x)))));
    for (int i = 0; i < N; ++i) {
      _mm512_storeu_si512(held.pairs[i] + held.count, _mm512_maskz_compress_epi32(ambiguous, pairs[i]));
    }
    held.count += __builtin_popcount(ambiguous);
    if (held.count >= kHeld) Drain(out);
  }

  // The collected elements in double precision, eight at a time.
  TRX9_TARGET_AVX512 void Drain(uint8_t* out) {
    const __m256i low = _mm256_set1_epi32(0xFF);
    for (int k = 0; k < held.count; k += 8) {
      __m512d a = _mm512_setzero_pd();
      const int left = held.count - k;
      const __mmask8 valid = left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1);
      for (int i = 0; i < N; ++i) {
        const __m256i p = _mm256_maskz_loadu_epi32(valid, held.pairs[i] + k);
        const __m512d s0 = _mm512_cvtepi32_pd(_mm256_and_si256(p, low));
        const __m512d s1 = _mm512_cvtepi32_pd(_mm256_srli_epi32(p, 16));
        a = _mm512_add_pd(a, _mm512_mul_pd(s0, vd[i]));
        a = _mm512_add_pd(a, _mm512_mul_pd(s1, vd[i]));
      }
      const __m512d v =
          _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(a, sd), _mm512_setzero_pd()), _mm512_set1_pd(255.0));
      alignas(16) uint8_t value[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(value), _mm512_cvtepi64_epi8(_mm512_cvttpd_epi64(v)));
      for (int j = 0; j < std::min(left, 8); ++j) out[held.at[k + j]] = value[j];
    }
    held.count = 0;
  }

  // Elements waiting for Drain: where each goes and its sample pairs per line (as Pairs).
  static constexpr int kHeld = 64;
  struct Held {
    uint32_t at[kHeld + 16];
    uint32_t pairs[N][kHeld + 16];
    int count = 0;
  } held;
};

// One destination line: n elements (dstWidth × b). Colour goes 48 elements a step, so that
// each of its three gather tables stays in one place. The elements single precision cannot
// vouch for are noted on the way and fixed in a pass of their own, kept out of the fast loop.
template <int N, int B>
TRX9_TARGET_AVX512 void SingleLineN(const LineEntries& en, uint8_t* out, size_t n, double scale,
                                    const uint8_t* ahead) {
  SingleRow<N, B> r;
  for (int i = 0; i < N; ++i) {
    r.line[i] = en.line[i];
    r.vf[i] = _mm512_set1_ps(static_cast<float>(en.v[i] * scale));
    r.vd[i] = _mm512_set1_pd(en.v[i]);
  }
  r.near = _mm512_set1_ps((N + 4) / 65536.0f);
  r.sd = _mm512_set1_pd(scale);
  r.scale = scale;
  r.en = &en;
  r.ahead = ahead;
  std::memset(r.memo, 0xFF, sizeof r.memo);
  struct Pending {
    uint32_t x;
    uint16_t mask;
  };
  constexpr int kPending = 32;
  Pending pending[kPending + 3];
  int count = 0;
  auto note = [&](size_t x, __mmask16 mask) {
    pending[count] = {static_cast<uint32_t>(x), mask};
    count += mask != 0;
  };
  auto fix = [&] {
    for (int i = 0; i < count; ++i) r.Fix(out, pending[i].x, B == 3 ? pending[i].x % 3 : 3, pending[i].mask);
    count = 0;
  };
  constexpr size_t kStep = B == 3 ? 48 : 16;
  size_t e = 0;
  for (; e + kStep <= n; e += kStep) {
    if (B == 3) {
      note(e, r.Sixteen(out, e, 0));
      note(e + 16, r.Sixteen(out, e + 16, 1));
      note(e + 32, r.Sixteen(out, e + 32, 2));
    } else {
      note(e, r.Sixteen(out, e, 3));
    }
    if (count >= kPending) fix();
  }
  fix();
  r.Drain(out);
  for (; e < n; ++e) out[e] = CheckedElement(en, PairStart(e, B), B, scale, r.memo);
}

template <int B>
TRX9_TARGET_AVX512 void SingleLineAvx512(const LineEntries& en, uint8_t* out, size_t n, double scale,
                                         const uint8_t* ahead) {
  switch (en.count) {
    case 1:
      return SingleLineN<1, B>(en, out, n, scale, ahead);
    case 2:
      return SingleLineN<2, B>(en, out, n, scale, ahead);
    case 3:
      return SingleLineN<3, B>(en, out, n, scale, ahead);
    case 4:
      return SingleLineN<4, B>(en, out, n, scale, ahead);
    case 5:
      return SingleLineN<5, B>(en, out, n, scale, ahead);
    case 6:
      return SingleLineN<6, B>(en, out, n, scale, ahead);
    case 7:
      return SingleLineN<7, B>(en, out, n, scale, ahead);
    default:
      return SingleLineN<8, B>(en, out, n, scale, ahead);
  }
}

// The vertical walk of the definition, a destination line at a time (as AreaPairs walks it).
TRX9_TARGET_AVX512 void AreaPairsSingle(const uint8_t* source, uint8_t* destination, uint32_t srcWidth,
                                        uint32_t srcLines, uint32_t dstWidth, uint32_t dstLines, uint32_t b,
                                        double sy, double scale) {
  const size_t srcLine = size_t{srcWidth} * b, dstLine = size_t{dstWidth} * b;
  LineEntries en;
  uint32_t emitted = 0;
  auto emit = [&] {
    if (emitted == dstLines) return;
    uint8_t* out = destination + emitted++ * dstLine;
    if (en.count == 0) return void(std::memset(out, 0, dstLine));
    const uint8_t* ahead = en.line[en.count - 1] + srcLine;
    if (b == 1) return SingleLineAvx512<1>(en, out, dstLine, scale, ahead);
    SingleLineAvx512<3>(en, out, dstLine, scale, ahead);
  };
  double wy = sy;
  for (uint32_t y = 0; y < srcLines; ++y) {
    const uint8_t* line = source + size_t{y} * srcLine;
    en.line[en.count] = line, en.v[en.count++] = std::min(wy, 1.0);
    wy -= 1;
    if (wy <= 0) {
      emit();
      en.count = 0;
      if (wy < 0) en.line[0] = line, en.v[0] = -wy, en.count = 1;
      wy += sy;
    }
  }
  if (emitted < dstLines) emit();
}
#endif

// ---- the horizontal plan ----------------------------------------------------------------

constexpr uint32_t kMaxSlots = 8;

// Per-thread work area of AreaResize: kept between calls so that blocks allocate nothing.
// Pixels are handled one channel (plane) at a time; the plan is per plane.
struct AreaWork {
  uint32_t srcWidth = 0, dstWidth = 0;  // plan key
  bool planned = false;
  // k when every destination pixel takes k whole source pixels (weights 1), else 0.
  uint32_t uniform = 0;
  uint32_t slots = 0;
  std::vector<uint32_t> source;  // [slot][dst pixel] source pixel, for the general plan
  std::vector<double> weight;    // [slot][dst pixel] weight, for the general plan
  std::vector<uint8_t> streams;  // [slot][dst pixel]
  std::vector<uint8_t> planes;   // the source line, channel by channel
  std::vector<uint8_t> rows;     // an emitted line, channel by channel
  std::vector<double> acc;       // channel by channel
};

thread_local AreaWork t_area;

// Runs the horizontal weight recurrence once and records, per destination pixel, which
// source pixels add to it with which weight, in the order they add. False when a pixel
// would take more slots than the fast walk handles.
bool Plan(AreaWork& w, uint32_t srcWidth, uint32_t dstWidth, double sx) {
  std::vector<uint32_t> count(dstWidth, 0);
  uint32_t slots = 0;
  {
    double wx = sx;
    uint32_t j = 0;
    for (uint32_t x = 0; x < srcWidth; ++x) {
      if (j < dstWidth) slots = std::max(slots, ++count[j]);
      wx -= 1;
      if (wx <= 0) {
        ++j;
        if (wx < 0 && j < dstWidth) slots = std::max(slots, ++count[j]);
        wx += sx;
      }
    }
  }
  if (slots == 0 || slots > kMaxSlots) return false;
  // Unused slots keep weight 0: they add +0, which leaves every (non-negative) sum as it is.
  w.source.assign(size_t{slots} * dstWidth, 0);
  w.weight.assign(size_t{slots} * dstWidth, 0.0);
  std::fill(count.begin(), count.end(), 0);
  bool uniform = srcWidth == slots * dstWidth;
  double wx = sx;
  uint32_t j = 0;
  for (uint32_t x = 0; x < srcWidth; ++x) {
    if (j < dstWidth) {
      uint32_t r = count[j]++;
      double weight = std::min(wx, 1.0);
      w.source[size_t{r} * dstWidth + j] = x;
      w.weight[size_t{r} * dstWidth + j] = weight;
      uniform = uniform && weight == 1.0 && x == slots * j + r;
    }
    wx -= 1;
    if (wx <= 0) {
      ++j;
      // Past the last destination pixel there is nothing to add to.
      if (wx < 0 && j < dstWidth) {
        uint32_t r = count[j]++;
        w.source[size_t{r} * dstWidth + j] = x;
        w.weight[size_t{r} * dstWidth + j] = -wx;
        uniform = false;
      }
      wx += sx;
    }
  }
  w.slots = slots;
  w.uniform = uniform ? slots : 0;
  w.streams.assign(size_t{slots} * dstWidth, 0);
  return true;
}

// One plane of one source line into its accumulator with vertical weight v.
void AddPlane(AreaWork& w, double* acc, const uint8_t* plane, uint32_t dstWidth, double v) {
  if (w.uniform == 1) return Accumulate(acc, &plane, nullptr, 1, dstWidth, v);
  const uint8_t* streams[kMaxSlots];
  const double* weights[kMaxSlots];
  for (uint32_t r = 0; r < w.slots; ++r) {
    uint8_t* out = w.streams.data() + size_t{r} * dstWidth;
    streams[r] = out;
    weights[r] = w.weight.data() + size_t{r} * dstWidth;
    if (w.uniform != 0) {
      Extract(plane, out, dstWidth, 1, w.uniform, r);
      continue;
    }
    const uint32_t* src = w.source.data() + size_t{r} * dstWidth;
    for (uint32_t j = 0; j < dstWidth; ++j) out[j] = plane[src[j]];
  }
  Accumulate(acc, streams, w.uniform ? nullptr : weights, w.slots, dstWidth, v);
}

// One source line into the accumulator with vertical weight v (the horizontal rule of the
// definition, walking the source pixels in order), for plans too wide for the slot walk.
void AddPlaneDirect(double* acc, const uint8_t* plane, uint32_t srcWidth, uint32_t dstWidth, double sx,
                    double v) {
  double wx = sx;
  uint32_t j = 0;
  for (uint32_t x = 0; x < srcWidth; ++x) {
    if (j < dstWidth) acc[j] += static_cast<double>(plane[x]) * std::min(wx, 1.0) * v;
    wx -= 1;
    if (wx <= 0) {
      ++j;
      if (wx < 0 && j < dstWidth) acc[j] += static_cast<double>(plane[x]) * -wx * v;
      wx += sx;
    }
  }
}

// Splits a source line into its channels' planes (b > 1).
void SplitChannels(const uint8_t* in, uint8_t* planes, uint32_t width, uint32_t b) {
  if (b == 3) return filters::Deinterleave3(in, planes, planes + width, planes + 2 * size_t{width}, width);
  for (uint32_t c = 0; c < b; ++c) {
    for (uint32_t x = 0; x < width; ++x) planes[size_t{c} * width + x] = in[size_t{x} * b + c];
  }
}

void MergeChannels(const uint8_t* rows, uint8_t* out, uint32_t width, uint32_t b) {
  if (b == 3) return filters::Interleave3(rows, rows + width, rows + 2 * size_t{width}, out, width);
  for (uint32_t c = 0; c < b; ++c) {
    for (uint32_t j = 0; j < width; ++j) out[size_t{j} * b + c] = rows[size_t{c} * width + j];
  }
}

// srcWidth = 2 dstWidth and srcLines = 2 dstLines: each channel as a plane of its own.
void AreaHalve(AreaWork& w, const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t dstWidth,
               uint32_t dstLines, uint32_t b) {
  const size_t srcLine = size_t{srcWidth} * b, dstLine = size_t{dstWidth} * b;
  for (uint32_t y = 0; y < dstLines; ++y) {
    const uint8_t* r0 = source + size_t{2} * y * srcLine;
    uint8_t* out = destination + size_t{y} * dstLine;
    if (b == 1) {
      HalveRows(r0, r0 + srcLine, out, dstWidth);
      continue;
    }
    uint8_t* planes = w.planes.data();
    SplitChannels(r0, planes, srcWidth, b);
    SplitChannels(r0 + srcLine, planes + srcLine, srcWidth, b);
    for (uint32_t c = 0; c < b; ++c) {
      const uint8_t* p0 = planes + size_t{c} * srcWidth;
      HalveRows(p0, p0 + srcLine, w.rows.data() + size_t{c} * dstWidth, dstWidth);
    }
    MergeChannels(w.rows.data(), out, dstWidth, b);
  }
}

// The 2:1 walk (see PairRun): the vertical rule of the definition, a run of lines at a time.
void AreaPairs(AreaWork& w, const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
               uint32_t dstWidth, uint32_t dstLines, uint32_t b, double sy, double scale) {
  const size_t srcLine = size_t{srcWidth} * b, dstLine = size_t{dstWidth} * b;
  double* acc = w.acc.data();
  bool empty = true;  // the accumulator holds nothing yet
  uint32_t emitted = 0;
  double wy = sy;
  uint32_t y = 0;
  while (y < srcLines) {
    PairRun run;
    const uint8_t* in[kMaxRun];
    bool emit = false;
    for (;;) {
      run.v[run.count] = std::min(wy, 1.0);
      in[run.count++] = source + y++ * srcLine;
      wy -= 1;
      if (wy <= 0) {
        emit = true;
        if (wy < 0) run.u = -wy;
        wy += sy;
        break;
      }
      if (run.count == kMaxRun || y == srcLines) break;
    }
    for (int i = 0; b > 1 && i < run.count; ++i)
      SplitChannels(in[i], w.planes.data() + i * srcLine, srcWidth, b);
    // The next run's lines start on their way from memory while this one is summed.
    const uint8_t* ahead = source + size_t{y} * srcLine;
    const size_t aheadBytes = size_t{std::min<uint32_t>(srcLines - y, kMaxRun)} * srcLine;
    for (size_t at = 0; at < aheadBytes; at += 64) __builtin_prefetch(ahead + at, 0, 2);
    const bool write = emit && emitted < dstLines;
    uint8_t* out = destination + emitted * dstLine;
    for (uint32_t c = 0; c < b; ++c) {
      double* a = acc + size_t{c} * dstWidth;
      PairRun r = run;
      for (int i = 0; i < run.count; ++i) {
        r.lines[i] = b == 1 ? in[i] : w.planes.data() + i * srcLine + size_t{c} * srcWidth;
      }
      r.accIn = empty ? nullptr : a;
      r.accOut = emit ? nullptr : a;
      r.out = write ? (b == 1 ? out : w.rows.data() + size_t{c} * dstWidth) : nullptr;
      r.scale = scale;
      r.spill = emit && run.u > 0 ? a : nullptr;
      RunPairs(r, dstWidth);
    }
    if (write) {
      if (b > 1) MergeChannels(w.rows.data(), out, dstWidth, b);
      ++emitted;
    }
    empty = emit && run.u == 0;
  }
  if (emitted < dstLines) {
    if (empty) std::fill(acc, acc + dstLine, 0.0);
    uint8_t* out = destination + emitted * dstLine;
    uint8_t* rows = b == 1 ? out : w.rows.data();
    for (uint32_t c = 0; c < b; ++c)
      Emit(acc + size_t{c} * dstWidth, rows + size_t{c} * dstWidth, dstWidth, scale, true);
    if (b > 1) MergeChannels(rows, out, dstWidth, b);
  }
}

// 16-bit samples, little-endian as the 16- and 48-bit formats hold them, averaged as samples: the byte
// paths above would average their high and low bytes apart. Same weights and rounding as
// the byte paths, clamped to 65535. `channels` samples a pixel (1 grey, 3 colour).
bool AreaResizeSamples(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                       uint32_t dstWidth, uint32_t dstLines, uint32_t channels, uint32_t* error) {
  const double sx = static_cast<double>(srcWidth) / dstWidth;
  const double sy = static_cast<double>(srcLines) / dstLines;
  const double scale = 1.0 / (sx * sy);
  const size_t srcLine = size_t{srcWidth} * channels * 2, accSize = size_t{dstWidth} * channels;
  thread_local std::vector<double> t_acc;
  try {
    if (t_acc.size() < accSize) t_acc.resize(accSize);
  } catch (const std::bad_alloc&) {
    t_acc = {};
    if (error) *error = status::kOutOfMemory;
    return false;
  }
  double* acc = t_acc.data();
  std::fill(acc, acc + accSize, 0.0);
  uint32_t emitted = 0;
  auto emit = [&] {
    if (emitted < dstLines) {
      uint8_t* out = destination + emitted * accSize * 2;
      for (size_t e = 0; e < accSize; ++e) {
        const double value = acc[e] * scale;
        const uint16_t v = value > 65535.0 ? 65535 : value < 0.0 ? 0 : static_cast<uint16_t>(value);
        out[2 * e] = static_cast<uint8_t>(v);
        out[2 * e + 1] = static_cast<uint8_t>(v >> 8);
      }
      ++emitted;
    }
    std::fill(acc, acc + accSize, 0.0);
  };
  auto add = [&](const uint8_t* line, double wy) {
    double wx = sx;
    uint32_t j = 0;
    // Pixel x adds to destination pixel j with weight min(wx, 1), and what is left of it
    // (−wx) to the next one.
    auto put = [&](const uint8_t* p, uint32_t to, double weight) {
      for (uint32_t c = 0; c < channels; ++c) {
        const double sample = p[2 * c] | (p[2 * c + 1] << 8);
        acc[size_t{to} * channels + c] += sample * weight * wy;
      }
    };
    for (uint32_t x = 0; x < srcWidth; ++x) {
      const uint8_t* p = line + size_t{x} * channels * 2;
      if (j < dstWidth) put(p, j, std::min(wx, 1.0));
      wx -= 1;
      if (wx <= 0) {
        ++j;
        if (wx < 0 && j < dstWidth) put(p, j, -wx);
        wx += sx;
      }
    }
  };
  double wy = sy;
  for (uint32_t y = 0; y < srcLines; ++y) {
    const uint8_t* line = source + y * srcLine;
    add(line, std::min(wy, 1.0));
    wy -= 1;
    if (wy <= 0) {
      emit();
      if (wy < 0) add(line, -wy);
      wy += sy;
    }
  }
  if (emitted < dstLines) emit();
  return true;
}

}  // namespace

bool AreaResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error) {
  auto fail = [&](uint32_t code) {
    if (error) *error = code;
    return false;
  };
  if (dstWidth > srcWidth || dstLines > srcLines) return fail(status::kBadParameter);
  if (error) *error = 0;
  const uint32_t b = bits / 8;
  if (srcWidth == 0 || srcLines == 0 || dstWidth == 0 || dstLines == 0 || b == 0) return true;
  if (source == nullptr || destination == nullptr) return fail(status::kDeviceFailure);
  if (bits == 16 || bits == 48)
    return AreaResizeSamples(source, destination, srcWidth, srcLines, dstWidth, dstLines, b / 2, error);

  const double sx = static_cast<double>(srcWidth) / dstWidth;
  const double sy = static_cast<double>(srcLines) / dstLines;
  const double scale = 1.0 / (sx * sy);
  const size_t srcLine = size_t{srcWidth} * b, dstLine = size_t{dstWidth} * b;

  AreaWork& w = t_area;
  try {
    if (!w.planned || w.srcWidth != srcWidth || w.dstWidth != dstWidth) {
      w.planned = false;
      w.slots = 0;
      w.planned = Plan(w, srcWidth, dstWidth, sx);
      w.srcWidth = srcWidth, w.dstWidth = dstWidth;
    }
    if (w.acc.size() < 2 * dstLine) w.acc.resize(2 * dstLine);
    if (b > 1 && w.planes.size() < kMaxRun * srcLine) w.planes.resize(kMaxRun * srcLine);
    if (b > 1 && w.rows.size() < dstLine) w.rows.resize(dstLine);
  } catch (const std::bad_alloc&) {
    w = AreaWork{};
    return fail(status::kOutOfMemory);
  }
  if (w.planned && w.uniform == 2 && srcLines == 2 * dstLines)
    return AreaHalve(w, source, destination, srcWidth, dstWidth, dstLines, b), true;
#if TRX9_X86
  if (w.planned && w.uniform == 2 && (b == 1 || b == 3) && sy <= kMaxEntries - 2 &&
      simd::Active() >= simd::Level::kAvx512) {
    AreaPairsSingle(source, destination, srcWidth, srcLines, dstWidth, dstLines, b, sy, scale);
    return true;
  }
#endif
  if (w.planned && w.uniform == 2)
    return AreaPairs(w, source, destination, srcWidth, srcLines, dstWidth, dstLines, b, sy, scale), true;

  // Two accumulators: a source line that ends one destination line starts the next.
  double* acc = w.acc.data();
  double* next = acc + dstLine;
  std::fill(acc, acc + 2 * dstLine, 0.0);

  // The channels of a pixel never mix: each is averaged as a plane of its own.
  const uint8_t* line = nullptr;
  auto split = [&](const uint8_t* in) {
    line = in;
    if (b == 1) return;
    uint8_t* planes = w.planes.data();
    if (b == 3)
      return filters::Deinterleave3(in, planes, planes + srcWidth, planes + 2 * size_t{srcWidth}, srcWidth);
    for (uint32_t c = 0; c < b; ++c) {
      for (uint32_t x = 0; x < srcWidth; ++x) planes[size_t{c} * srcWidth + x] = in[size_t{x} * b + c];
    }
  };
  auto plane = [&](uint32_t c) { return b == 1 ? line : w.planes.data() + size_t{c} * srcWidth; };
  auto add = [&](double* into, double v) {
    for (uint32_t c = 0; c < b; ++c) {
      double* a = into + size_t{c} * dstWidth;
      if (w.planned) {
        AddPlane(w, a, plane(c), dstWidth, v);
      } else {
        AddPlaneDirect(a, plane(c), srcWidth, dstWidth, sx, v);
      }
    }
  };
  // The line's share v of the current destination line and u of the next, in one pass when
  // the 2:1 walk allows it; `next` is empty on entry.
  auto addSplit = [&](double v, double u) {
    add(acc, v);
    add(next, u);
  };
  uint32_t emitted = 0;
  auto emit = [&] {
    const bool write = emitted < dstLines;
    uint8_t* out = destination + emitted * dstLine;
    uint8_t* rows = b == 1 ? out : w.rows.data();
    for (uint32_t c = 0; c < b; ++c)
      Emit(acc + size_t{c} * dstWidth, rows + size_t{c} * dstWidth, dstWidth, scale, write);
    if (!write) return;
    ++emitted;
    if (b == 3) {
      filters::Interleave3(rows, rows + dstWidth, rows + 2 * size_t{dstWidth}, out, dstWidth);
    } else if (b > 1) {
      for (uint32_t c = 0; c < b; ++c) {
        for (uint32_t j = 0; j < dstWidth; ++j) out[size_t{j} * b + c] = rows[size_t{c} * dstWidth + j];
      }
    }
  };
  double wy = sy;
  for (uint32_t y = 0; y < srcLines; ++y) {
    split(source + y * srcLine);
    const double v = std::min(wy, 1.0);
    wy -= 1;
    if (wy < 0) {
      addSplit(v, -wy);
      emit();  // clears acc, which becomes the next line's empty accumulator
      std::swap(acc, next);
      wy += sy;
    } else {
      add(acc, v);
      if (wy <= 0) {
        emit();
        wy += sy;
      }
    }
  }
  if (emitted < dstLines) emit();
  return true;
}

bool NearestResize(const uint8_t* source, uint8_t* destination, uint32_t srcWidth, uint32_t srcLines,
                   uint32_t dstWidth, uint32_t dstLines, uint8_t bits, uint32_t* error) {
  if (bits % 8 != 0) {
    if (error) *error = status::kDeviceFailure;
    return false;
  }
  if (error) *error = 0;
  const uint32_t b = bits / 8;
  if (srcWidth == 0 || srcLines == 0 || dstWidth == 0 || dstLines == 0 || b == 0) return true;
  if (source == nullptr || destination == nullptr) {
    if (error) *error = status::kDeviceFailure;
    return false;
  }
  const size_t srcLine = size_t{srcWidth} * b, dstLine = size_t{dstWidth} * b;
  const uint32_t k = srcWidth % dstWidth == 0 ? srcWidth / dstWidth : 0;
  uint64_t previous = UINT64_MAX;
  for (uint32_t y = 0; y < dstLines; ++y) {
    const uint64_t sy = uint64_t{y} * srcLines / dstLines;
    uint8_t* out = destination + y * dstLine;
    if (sy == previous) {
      std::memcpy(out, out - dstLine, dstLine);  // an enlarged line repeats
      continue;
    }
    previous = sy;
    const uint8_t* in = source + sy * srcLine;
    // The lines skipped in between break the processor's own read-ahead: fetch the next
    // kept line while this one is copied.
    if (y + 1 < dstLines) {
      const uint8_t* next = source + uint64_t{y + 1} * srcLines / dstLines * srcLine;
      for (size_t at = 0; at < srcLine; at += 64) __builtin_prefetch(next + at, 0, 2);
    }
    if (k == 1) {
      std::memcpy(out, in, dstLine);
    } else if (k != 0) {
      Extract(in, out, dstWidth, b, k, 0);
    } else {
      // trunc(x × srcWidth / dstWidth), stepped without a division per pixel.
      uint64_t q = 0, rem = 0;
      const uint64_t whole = srcWidth / dstWidth, part = srcWidth % dstWidth;
      for (uint32_t x = 0; x < dstWidth; ++x) {
        const uint8_t* p = in + q * b;
        uint8_t* o = out + size_t{x} * b;
        if (b == 1) {
          *o = *p;
        } else if (b == 3) {
          o[0] = p[0], o[1] = p[1], o[2] = p[2];
        } else {
          std::memcpy(o, p, b);
        }
        q += whole;
        rem += part;
        if (rem >= dstWidth) rem -= dstWidth, ++q;
      }
    }
  }
  return true;
}

}  // namespace trx9::filters
