// SPDX-License-Identifier: MIT
#include "filters/rgb_shuffle.h"

#include <cstring>

namespace trx9::filters {

namespace {

// Converts between separate colour planes and interleaved three-byte pixels, copies lines, and
// trades a line's red and green with two ring buffers. The public functions at the end read the
// active level on each call and pick a path. The pixel routines chain downwards: the AVX-512 path
// takes 64 pixels at a time and hands the remainder to the AVX2 path, which takes 32 and hands the
// rest to the scalar loop, so n needs no particular multiple. The AVX-512 shuffles share one
// constant table, kVbmi.
void Interleave3Scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

void Deinterleave3Scalar(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
  uint8_t* planes[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    if (planes[c] == nullptr) continue;
    uint8_t* p = planes[c];
    for (size_t x = 0; x < n; ++x) p[x] = in[3 * x + c];
  }
}

#if TRX9_X86
TRX9_TARGET_AVX2 void Interleave3Avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out,
                                      size_t n) {
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    x86::Merge96(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + x)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)), out + 3 * x);
  }
  Interleave3Scalar(r + x, g + x, b + x, out + 3 * x, n - x);
}

TRX9_TARGET_AVX2 void Deinterleave3Avx2(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
  size_t x = 0;
  // Split96 yields all three planes at once, so one null plane leaves x at 0 and the scalar call
  // below does the whole line.
  if (r != nullptr && g != nullptr && b != nullptr) {
    for (; x + 32 <= n; x += 32) {
      __m256i vr, vg, vb;
      x86::Split96(in + 3 * x, vr, vg, vb);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + x), vr);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x), vg);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + x), vb);
    }
  }
  Deinterleave3Scalar(in + 3 * x, r ? r + x : nullptr, g ? g + x : nullptr, b ? b + x : nullptr, n - x);
}

// 64 pixels per step: each plane byte p sits at 3p + c of the 192 bytes, in the first two
// registers when below 128, else in the third.
struct Vbmi192 {
  alignas(64) uint8_t split[3][2][64];  // [plane][step]: two-source then one-source indices
  alignas(64) uint8_t merge[3][2][64];  // [output register][step]
  uint64_t splitThird[3];               // planes' bytes taken from the third register
  uint64_t mergeBlue[3];                // output bytes taken from the blue plane
  constexpr Vbmi192() : split{}, merge{}, splitThird{}, mergeBlue{} {
    for (int c = 0; c < 3; ++c) {
      for (int p = 0; p < 64; ++p) {
        int s = 3 * p + c;
        // A two-source index spans 0 to 127, with 64 and up meaning the second register. Plane 1,
        // byte 50 sits at 3 * 50 + 1 = 151, past that range, so step 0 holds a placeholder 0, step
        // 1 holds 151 - 128 = 23, and bit 50 of splitThird[1] makes the second step replace the
        // placeholder.
        split[c][0][p] = static_cast<uint8_t>(s < 128 ? s : 0);
        split[c][1][p] = static_cast<uint8_t>(s >= 128 ? s - 128 : 0);
        if (s >= 128) splitThird[c] |= uint64_t{1} << p;
      }
    }
    for (int v = 0; v < 3; ++v) {
      for (int q = 0; q < 64; ++q) {
        // Register 1, byte 0 is output byte 64: plane 64 % 3 = 1, pixel 21, so step 0 holds 64 +
        // 21 = 85, green's byte 21. Byte 1 is output byte 65, blue of the same pixel, so step 1
        // holds 21 and bit 1 of mergeBlue[1] is set.
        int o = 64 * v + q, plane = o % 3, pixel = o / 3;
        // Red and green from the two-source step (green indices 64 on), blue on its own.
        merge[v][0][q] = static_cast<uint8_t>(plane == 0 ? pixel : plane == 1 ? 64 + pixel : 0);
        merge[v][1][q] = static_cast<uint8_t>(plane == 2 ? pixel : 0);
        if (plane == 2) mergeBlue[v] |= uint64_t{1} << q;
      }
    }
  }
};
constexpr Vbmi192 kVbmi{};

TRX9_TARGET_AVX512 inline __m512i Load64(const uint8_t* p) {
  // This load needs a 64-byte aligned address. The rows of kVbmi qualify, being 64 bytes long in
  // arrays that are alignas(64).
  return _mm512_load_si512(p);
}

TRX9_TARGET_AVX512 void Interleave3Avx512(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out,
                                          size_t n) {
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    __m512i vr = _mm512_loadu_si512(r + x), vg = _mm512_loadu_si512(g + x), vb = _mm512_loadu_si512(b + x);
    for (int v = 0; v < 3; ++v) {
      __m512i rg = _mm512_permutex2var_epi8(vr, Load64(kVbmi.merge[v][0]), vg);
      __m512i o = _mm512_mask_permutexvar_epi8(rg, kVbmi.mergeBlue[v], Load64(kVbmi.merge[v][1]), vb);
      _mm512_storeu_si512(out + 3 * x + 64 * v, o);
    }
  }
  // With n = 100, 64 pixels are done above, 32 in the AVX2 path and 4 in the scalar loop.
  Interleave3Avx2(r + x, g + x, b + x, out + 3 * x, n - x);
}

TRX9_TARGET_AVX512 void Deinterleave3Avx512(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
  uint8_t* planes[3] = {r, g, b};
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    const uint8_t* p = in + 3 * x;
    __m512i a0 = _mm512_loadu_si512(p), a1 = _mm512_loadu_si512(p + 64), a2 = _mm512_loadu_si512(p + 128);
    for (int c = 0; c < 3; ++c) {
      // Each plane is extracted on its own here, so a null one does not push the others onto the
      // scalar path.
      if (planes[c] == nullptr) continue;
      __m512i t = _mm512_permutex2var_epi8(a0, Load64(kVbmi.split[c][0]), a1);
      t = _mm512_mask_permutexvar_epi8(t, kVbmi.splitThird[c], Load64(kVbmi.split[c][1]), a2);
      _mm512_storeu_si512(planes[c] + x, t);
    }
  }
  // A null plane has to stay null: null plus an offset of 64 would pass the later null tests and
  // be written through.
  Deinterleave3Avx2(in + 3 * x, r ? r + x : nullptr, g ? g + x : nullptr, b ? b + x : nullptr, n - x);
}
#endif

#if TRX9_X86
TRX9_TARGET_AVX512 void CopyLineAvx512(uint8_t* d, const uint8_t* s, size_t n) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    __m512i a = _mm512_loadu_si512(s + i), b = _mm512_loadu_si512(s + i + 64);
    __m512i c = _mm512_loadu_si512(s + i + 128), e = _mm512_loadu_si512(s + i + 192);
    _mm512_storeu_si512(d + i, a);
    _mm512_storeu_si512(d + i + 64, b);
    _mm512_storeu_si512(d + i + 128, c);
    _mm512_storeu_si512(d + i + 192, e);
  }
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(d + i, _mm512_loadu_si512(s + i));
  if (i < n) {
    // n - i is 1 to 63 here, which keeps the shift below 64, where it would be undefined. With 5
    // bytes left the shift is 59 and the low 5 bits remain set. The masked load and store touch no
    // byte past n.
    const __mmask64 m = ~uint64_t{0} >> (64 - (n - i));
    _mm512_mask_storeu_epi8(d + i, m, _mm512_maskz_loadu_epi8(m, s + i));
  }
}
#endif

void SwapRedGreenScalar(const uint8_t* in, uint8_t* out, uint8_t* ringR, uint8_t* ringG, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    // The rings are read before they take the new samples: rings holding 10 and 20 that meet the
    // pixel 200, 90, 7 put out 10, 20, 7 and keep 200 and 90. Since out[3x] is written before
    // in[3x] is read, out must not be the same buffer as in.
    out[3 * x] = ringR[x];
    out[3 * x + 1] = ringG[x];
    out[3 * x + 2] = in[3 * x + 2];
    ringR[x] = in[3 * x];
    ringG[x] = in[3 * x + 1];
  }
}

#if TRX9_X86
TRX9_TARGET_AVX2 void SwapRedGreenAvx2(const uint8_t* in, uint8_t* out, uint8_t* ringR, uint8_t* ringG,
                                       size_t n) {
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i r, g, b;
    x86::Split96(in + 3 * x, r, g, b);
    // The old ring bytes must be in registers before the stores below overwrite them, as Merge96
    // still needs them.
    __m256i oldR = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ringR + x));
    __m256i oldG = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ringG + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ringR + x), r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ringG + x), g);
    x86::Merge96(oldR, oldG, b, out + 3 * x);
  }
  SwapRedGreenScalar(in + 3 * x, out + 3 * x, ringR + x, ringG + x, n - x);
}

// The output keeps the input's blue bytes: each output register starts as the input
// register and takes red and green from the rings where they belong.
TRX9_TARGET_AVX512 void SwapRedGreenAvx512(const uint8_t* in, uint8_t* out, uint8_t* ringR, uint8_t* ringG,
                                           size_t n) {
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    const uint8_t* p = in + 3 * x;
    __m512i a[3] = {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128)};
    __m512i oldR = _mm512_loadu_si512(ringR + x), oldG = _mm512_loadu_si512(ringG + x);
    // Only red and green are extracted, because blue stays where it is in a[v].
    for (int c = 0; c < 2; ++c) {
      __m512i t = _mm512_permutex2var_epi8(a[0], Load64(kVbmi.split[c][0]), a[1]);
      t = _mm512_mask_permutexvar_epi8(t, kVbmi.splitThird[c], Load64(kVbmi.split[c][1]), a[2]);
      _mm512_storeu_si512((c == 0 ? ringR : ringG) + x, t);
    }
    for (int v = 0; v < 3; ++v) {
      __m512i rg = _mm512_permutex2var_epi8(oldR, Load64(kVbmi.merge[v][0]), oldG);
      // The inverted mask takes rg at the red and green positions and a[v] at the blue ones, which
      // drops the placeholder bytes in rg.
      _mm512_storeu_si512(out + 3 * x + 64 * v, _mm512_mask_blend_epi8(~kVbmi.mergeBlue[v], a[v], rg));
    }
  }
  SwapRedGreenAvx2(in + 3 * x, out + 3 * x, ringR + x, ringG + x, n - x);
}
#endif

}  // namespace

void SwapRedGreen(const uint8_t* in, uint8_t* out, uint8_t* ringR, uint8_t* ringG, size_t n) {
#if TRX9_X86
  // The widest level is tested first, because kAvx512 would satisfy the kAvx2 test too.
  if (simd::Active() >= simd::Level::kAvx512) return SwapRedGreenAvx512(in, out, ringR, ringG, n);
  if (simd::Active() >= simd::Level::kAvx2) return SwapRedGreenAvx2(in, out, ringR, ringG, n);
#endif
  SwapRedGreenScalar(in, out, ringR, ringG, n);
}

void CopyLine(uint8_t* destination, const uint8_t* source, size_t n) {
#if TRX9_X86
  // Longer copies, and copies at the lower levels, go to memcpy.
  if (n <= 16384 && simd::Active() >= simd::Level::kAvx512) return CopyLineAvx512(destination, source, n);
#endif
  std::memcpy(destination, source, n);
}

void Interleave3(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx512) return Interleave3Avx512(r, g, b, out, n);
  if (simd::Active() >= simd::Level::kAvx2) return Interleave3Avx2(r, g, b, out, n);
#endif
  Interleave3Scalar(r, g, b, out, n);
}

void Deinterleave3(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx512) return Deinterleave3Avx512(in, r, g, b, n);
  if (simd::Active() >= simd::Level::kAvx2) return Deinterleave3Avx2(in, r, g, b, n);
#endif
  Deinterleave3Scalar(in, r, g, b, n);
}

}  // namespace trx9::filters
