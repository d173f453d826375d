/*
 * Converts between three separate byte planes and packed three-byte pixels, in either direction.
 * The public functions take the AVX2 path when the active SIMD level allows it and the scalar loop
 * otherwise. The AVX2 loops handle 32 pixels, or 96 packed bytes, per round and pass what is left
 * to the same scalar loop, so n may be any count, zero included.
 */
#include "engine/filters/rgb_shuffle.h"

namespace trx9::filters {

namespace {

void Interleave3Scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

// A null plane is skipped, so a caller can extract just the channels it needs.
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
  // With n = 70 the loop covers 64 pixels and the scalar call writes the last 6 from out + 192.
  Interleave3Scalar(r + x, g + x, b + x, out + 3 * x, n - x);
}

TRX9_TARGET_AVX2 void Deinterleave3Avx2(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
  size_t x = 0;
  // Split96 yields three planes that are stored unconditionally, so a single null plane leaves x
  // at 0 and sends the whole run to the scalar loop.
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
#endif

}  // namespace

void Interleave3(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return Interleave3Avx2(r, g, b, out, n);
#endif
  Interleave3Scalar(r, g, b, out, n);
}

void Deinterleave3(const uint8_t* in, uint8_t* r, uint8_t* g, uint8_t* b, size_t n) {
#if TRX9_X86
  if (simd::Active() >= simd::Level::kAvx2) return Deinterleave3Avx2(in, r, g, b, n);
#endif
  Deinterleave3Scalar(in, r, g, b, n);
}

}  // namespace trx9::filters
