#include "engine/filters/halftone.h"

#include <cstring>

#include "engine/filters/simd_level.h"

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
