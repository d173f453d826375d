// The resize step: area averaging (reduction) and nearest neighbour.
//
// Area averaging is defined by its double-precision arithmetic, rounding and all: every
// accumulator element receives fl(fl(sample × wx) × wy) terms in source order, and the
// result is truncated. The fast paths keep exactly that sequence of operations per element
// and only change how the elements are walked: each source line is first split into "slot
// streams" (slot r of destination pixel j is the r-th source pixel that adds to j), then
// the streams are added element-wise, vectorised across destination pixels.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "diag/status.h"
#include "engine/filters/filters.h"
#include "engine/filters/rgb_shuffle.h"
#include "engine/filters/simd_level.h"

#if TRX9_X86
#include <immintrin.h>
#endif

namespace trx9 {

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

void Extract(const uint8_t* in, uint8_t* out, size_t n, uint32_t b, uint32_t k, uint32_t r) {
#if TRX9_X86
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
  if (simd::Active() >= simd::Level::kAvx2) return EmitAvx2(acc, out, n, scale, write);
#endif
  EmitScalar(acc, out, n, scale, write);
}

// ---- the horizontal plan ----------------------------------------------------------------

constexpr uint32_t kMaxSlots = 8;

// Per-thread work area of AreaResize: kept between calls so that blocks allocate nothing.
struct AreaWork {
  // Plan key.
  uint32_t srcWidth = 0, dstWidth = 0, bytes = 0;
  bool planned = false;
  // k when every destination pixel takes k whole source pixels (weights 1), else 0.
  uint32_t uniform = 0;
  uint32_t slots = 0;
  std::vector<uint32_t> source;  // [slot][dst pixel] source pixel, for the general plan
  std::vector<double> weight;    // [slot][element] weight, for the general plan
  std::vector<uint8_t> streams;  // [slot][element]
  std::vector<double> acc;
};

thread_local AreaWork t_area;

// Runs the horizontal weight recurrence once and records, per destination pixel, which
// source pixels add to it with which weight, in the order they add. False when a pixel
// would take more slots than the fast walk handles.
bool Plan(AreaWork& w, uint32_t srcWidth, uint32_t dstWidth, uint32_t b, double sx) {
  std::vector<uint32_t> count(dstWidth, 0);
  std::vector<uint32_t> src;
  std::vector<double> wt;
  // First pass: the largest slot count.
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
  src.assign(size_t{slots} * dstWidth, 0);
  wt.assign(size_t{slots} * dstWidth, 0.0);
  std::fill(count.begin(), count.end(), 0);
  bool uniform = srcWidth == slots * dstWidth;
  double wx = sx;
  uint32_t j = 0;
  for (uint32_t x = 0; x < srcWidth; ++x) {
    if (j < dstWidth) {
      uint32_t r = count[j]++;
      double weight = std::min(wx, 1.0);
      src[size_t{r} * dstWidth + j] = x;
      wt[size_t{r} * dstWidth + j] = weight;
      uniform = uniform && weight == 1.0 && x == slots * j + r;
    }
    wx -= 1;
    if (wx <= 0) {
      ++j;
      // Past the last destination pixel there is nothing to add to.
      if (wx < 0 && j < dstWidth) {
        uint32_t r = count[j]++;
        src[size_t{r} * dstWidth + j] = x;
        wt[size_t{r} * dstWidth + j] = -wx;
        uniform = false;
      }
      wx += sx;
    }
  }
  w.slots = slots;
  w.uniform = uniform ? slots : 0;
  const size_t elements = size_t{dstWidth} * b;
  if (!uniform) {
    // Unused slots keep weight 0: they add +0, which leaves every (non-negative) sum as it is.
    w.source = std::move(src);
    w.weight.assign(size_t{slots} * elements, 0.0);
    for (uint32_t r = 0; r < slots; ++r) {
      for (uint32_t p = 0; p < dstWidth; ++p) {
        double weight = wt[size_t{r} * dstWidth + p];
        for (uint32_t c = 0; c < b; ++c) w.weight[r * elements + size_t{p} * b + c] = weight;
      }
    }
  }
  w.streams.assign(size_t{slots} * elements, 0);
  return true;
}

// The slot streams of one source line.
void BuildStreams(AreaWork& w, const uint8_t* line, uint32_t dstWidth, uint32_t b) {
  const size_t elements = size_t{dstWidth} * b;
#if TRX9_X86
  if (w.uniform == 2 && (b == 1 || b == 3) && simd::Active() >= simd::Level::kAvx2) {
    return ExtractPairsAvx2(line, w.streams.data(), w.streams.data() + elements, dstWidth, b);
  }
#endif
  for (uint32_t r = 0; r < w.slots; ++r) {
    uint8_t* out = w.streams.data() + r * elements;
    if (w.uniform != 0) {
      Extract(line, out, dstWidth, b, w.uniform, r);
      continue;
    }
    const uint32_t* src = w.source.data() + size_t{r} * dstWidth;
    for (uint32_t j = 0; j < dstWidth; ++j) {
      const uint8_t* p = line + size_t{src[j]} * b;
      for (uint32_t c = 0; c < b; ++c) out[size_t{j} * b + c] = p[c];
    }
  }
}

// One source line into the accumulator with vertical weight v (the horizontal rule of the
// definition, walking the source pixels in order).
void AddLineDirect(double* acc, const uint8_t* line, uint32_t srcWidth, uint32_t dstWidth, uint32_t b,
                   double sx, double v) {
  double wx = sx;
  uint32_t j = 0;
  for (uint32_t x = 0; x < srcWidth; ++x) {
    const uint8_t* p = line + size_t{x} * b;
    if (j < dstWidth) {
      for (uint32_t c = 0; c < b; ++c)
        acc[size_t{j} * b + c] += static_cast<double>(p[c]) * std::min(wx, 1.0) * v;
    }
    wx -= 1;
    if (wx <= 0) {
      ++j;
      if (wx < 0 && j < dstWidth) {
        for (uint32_t c = 0; c < b; ++c) acc[size_t{j} * b + c] += static_cast<double>(p[c]) * -wx * v;
      }
      wx += sx;
    }
  }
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

  const double sx = static_cast<double>(srcWidth) / dstWidth;
  const double sy = static_cast<double>(srcLines) / dstLines;
  const double scale = 1.0 / (sx * sy);
  const size_t elements = size_t{dstWidth} * b;
  const size_t srcLine = size_t{srcWidth} * b;

  AreaWork& w = t_area;
  bool planned;
  try {
    if (!w.planned || w.srcWidth != srcWidth || w.dstWidth != dstWidth || w.bytes != b) {
      w.planned = false;
      w.srcWidth = srcWidth, w.dstWidth = dstWidth, w.bytes = b;
      w.slots = 0;
      w.planned = Plan(w, srcWidth, dstWidth, b, sx);
      w.srcWidth = w.planned ? srcWidth : 0;
    }
    planned = w.planned;
    if (w.acc.size() < elements) w.acc.resize(elements);
  } catch (const std::bad_alloc&) {
    w = AreaWork{};
    return fail(status::kOutOfMemory);
  }
  double* acc = w.acc.data();
  std::fill(acc, acc + elements, 0.0);

  const uint8_t* streams[kMaxSlots];
  const double* weights[kMaxSlots];
  for (uint32_t r = 0; r < w.slots; ++r) {
    streams[r] = w.streams.data() + r * elements;
    weights[r] = w.uniform ? nullptr : w.weight.data() + r * elements;
  }
  auto addLine = [&](const uint8_t* line, bool fresh, double v) {
    if (!planned) return AddLineDirect(acc, line, srcWidth, dstWidth, b, sx, v);
    if (fresh) BuildStreams(w, line, dstWidth, b);
    Accumulate(acc, streams, w.uniform ? nullptr : weights, w.slots, elements, v);
  };

  uint32_t emitted = 0;
  auto emit = [&] {
    Emit(acc, destination + emitted * elements, elements, scale, emitted < dstLines);
    if (emitted < dstLines) ++emitted;
  };
  double wy = sy;
  for (uint32_t y = 0; y < srcLines; ++y) {
    const uint8_t* line = source + y * srcLine;
    addLine(line, true, std::min(wy, 1.0));
    wy -= 1;
    if (wy <= 0) {
      emit();
      if (wy < 0) addLine(line, false, -wy);
      wy += sy;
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

}  // namespace trx9
