#include "KelvarinPlatform/Linux/Bt709Converter.h"

#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvarin::platform {

namespace {

// BT.709: Kr = 0.2126, Kb = 0.0722. Video range scales luma by 219/255 and chroma by 224/255.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1 - kKr - kKb;
constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0;

constexpr int kShift = 16;
// Chroma works on sums of four pixels: two more bits of shift.
constexpr int kChromaShift = kShift + 2;

std::int32_t fixedPoint(double value, int shift = kShift) { return static_cast<std::int32_t>(std::lround(value * (1 << shift))); }

// The matrix in fixed point, for one input gain.
struct Coefficients {
  std::int32_t yR, yG, yB, yOffset;
  std::int32_t uR, uG, uB, vR, vG, vB, chromaOffset;

  Coefficients(double gain, double offset) {
    yR = fixedPoint(gain * kKr * kLumaScale);
    yG = fixedPoint(gain * kKg * kLumaScale);
    yB = fixedPoint(gain * kKb * kLumaScale);
    // Rounds to nearest; the input offset moves every level alike, so it only shifts luma.
    yOffset = fixedPoint(16 + gain * offset * kLumaScale + 0.5);
    uR = fixedPoint(gain * -kKr / (2 * (1 - kKb)) * kChromaScale);
    uB = fixedPoint(gain * 0.5 * kChromaScale);
    uG = -uR - uB;  // each chroma row sums to zero, so grey comes out at exactly 128
    vR = fixedPoint(gain * 0.5 * kChromaScale);
    vB = fixedPoint(gain * -kKb / (2 * (1 - kKr)) * kChromaScale);
    vG = -vR - vB;
    chromaOffset = fixedPoint(128 + 0.5, kChromaShift);
  }
};

inline std::uint32_t pixelAt(const std::uint8_t* row, int x) {
  std::uint32_t p;
  std::memcpy(&p, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof p);
  return p;
}
inline std::int32_t blue(std::uint32_t p) { return static_cast<std::int32_t>(p & 0xFF); }
inline std::int32_t green(std::uint32_t p) { return static_cast<std::int32_t>((p >> 8) & 0xFF); }
inline std::int32_t red(std::uint32_t p) { return static_cast<std::int32_t>((p >> 16) & 0xFF); }

inline std::uint8_t clampToByte(std::int32_t value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

inline std::uint8_t lumaOf(const Coefficients& k, std::uint32_t p) {
  return clampToByte((k.yR * red(p) + k.yG * green(p) + k.yB * blue(p) + k.yOffset) >> kShift);
}

inline void chromaOf(const Coefficients& k, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                     std::uint8_t* out) {
  // Blue and red side by side in 16-bit halves, green alone: the four pixels summed in two adds each.
  constexpr std::uint32_t kLowBytes = 0x00FF00FF;
  const std::uint32_t blueRed = (a & kLowBytes) + (b & kLowBytes) + (c & kLowBytes) + (d & kLowBytes);
  const std::uint32_t greenPad =
      ((a >> 8) & kLowBytes) + ((b >> 8) & kLowBytes) + ((c >> 8) & kLowBytes) + ((d >> 8) & kLowBytes);
  const auto bl = static_cast<std::int32_t>(blueRed & 0xFFFF);
  const auto r = static_cast<std::int32_t>(blueRed >> 16);
  const auto g = static_cast<std::int32_t>(greenPad & 0xFFFF);
  out[0] = clampToByte((k.uR * r + k.uG * g + k.uB * bl + k.chromaOffset) >> kChromaShift);
  out[1] = clampToByte((k.vR * r + k.vG * g + k.vB * bl + k.chromaOffset) >> kChromaShift);
}

// Two rows of luma and their row of interleaved Cb Cr in one pass over the source, so every pixel is
// read once. An odd width's last column is left to the caller.
__attribute__((target_clones("avx2", "default"))) void rowPair(const Coefficients k, const std::uint8_t* __restrict top,
                                                              const std::uint8_t* __restrict bottom, int pairs,
                                                              std::uint8_t* __restrict lumaTop,
                                                              std::uint8_t* __restrict lumaBottom,
                                                              std::uint8_t* __restrict chroma) {
  for (int x = 0; x < pairs; ++x) {
    const std::uint32_t a = pixelAt(top, 2 * x), b = pixelAt(top, 2 * x + 1);
    const std::uint32_t c = pixelAt(bottom, 2 * x), d = pixelAt(bottom, 2 * x + 1);
    lumaTop[2 * x] = lumaOf(k, a);
    lumaTop[2 * x + 1] = lumaOf(k, b);
    lumaBottom[2 * x] = lumaOf(k, c);
    lumaBottom[2 * x + 1] = lumaOf(k, d);
    chromaOf(k, a, b, c, d, chroma + 2 * x);
  }
}

#if defined(__x86_64__)

// The same matrix for 16-bit lanes: coefficients in Q15, luma offset in Q15, chroma offset in Q17
// (chroma sums four pixels).
struct LaneCoefficients {
  std::int16_t yR, yG, yB, uR, uG, uB, vR, vG, vB;
  std::int32_t yOffset, chromaOffset;

  LaneCoefficients(double gain, double offset) {
    constexpr int shift = 15;
    const auto q15 = [](double value) { return static_cast<std::int16_t>(fixedPoint(value, shift)); };
    yR = q15(gain * kKr * kLumaScale);
    yG = q15(gain * kKg * kLumaScale);
    yB = q15(gain * kKb * kLumaScale);
    yOffset = fixedPoint(16 + gain * offset * kLumaScale + 0.5, shift);
    uR = q15(gain * -kKr / (2 * (1 - kKb)) * kChromaScale);
    uB = q15(gain * 0.5 * kChromaScale);
    uG = static_cast<std::int16_t>(-uR - uB);
    vR = q15(gain * 0.5 * kChromaScale);
    vB = q15(gain * -kKb / (2 * (1 - kKr)) * kChromaScale);
    vG = static_cast<std::int16_t>(-vR - vB);
    chromaOffset = fixedPoint(128 + 0.5, shift + 2);
  }
};

#define KELVARIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Packing works within each 128-bit half; this puts the four-byte groups back in pixel order.
KELVARIN_AVX2 __m128i packedInOrder(__m256i low, __m256i high) {
  const __m256i words = _mm256_packs_epi32(low, high);
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// Sixteen pixels widened to 16-bit B, G, R, pad words, in four groups: 0–1|4–5, 2–3|6–7, 8–9|12–13,
// 10–11|14–15 (the two 128-bit halves of each vector).
struct Widened {
  __m256i group[4];
};

KELVARIN_AVX2 Widened widened(const std::uint8_t* pixels) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 32));
  return {{_mm256_unpacklo_epi8(a, zero), _mm256_unpackhi_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
           _mm256_unpackhi_epi8(b, zero)}};
}

// The weighted sum of each of the sixteen pixels, in pixel order: 0–7 in `first`, 8–15 in `second`.
struct Weighted {
  __m256i first, second;
};

KELVARIN_AVX2 Weighted weighted(const Widened& w, __m256i weights) {
  return {_mm256_hadd_epi32(_mm256_madd_epi16(w.group[0], weights), _mm256_madd_epi16(w.group[1], weights)),
          _mm256_hadd_epi32(_mm256_madd_epi16(w.group[2], weights), _mm256_madd_epi16(w.group[3], weights))};
}

KELVARIN_AVX2 void lumaRow(const Widened& w, __m256i weights, __m256i offset, std::uint8_t* out) {
  const Weighted y = weighted(w, weights);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   packedInOrder(_mm256_srai_epi32(_mm256_add_epi32(y.first, offset), 15),
                                 _mm256_srai_epi32(_mm256_add_epi32(y.second, offset), 15)));
}

// The eight chroma samples of sixteen columns of two rows (given summed), in the order 0 1 4 5 | 2 3 6 7.
KELVARIN_AVX2 __m256i chromaSamples(const Widened& sums, __m256i weights, __m256i offset) {
  const Weighted c = weighted(sums, weights);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(c.first, c.second), offset), 17);
}

KELVARIN_AVX2 __m256i repeated(std::int16_t b, std::int16_t g, std::int16_t r) {
  return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
}

// Sixteen pixels of two rows per step: each row's luma and the 2 × 2 chroma sums by multiply-add into
// 32 bits, then packed back to bytes. Returns the pixel pairs done; the rest is left to the scalar loop.
__attribute__((target("avx2"))) int rowPairAvx2(const LaneCoefficients& k, const std::uint8_t* top,
                                                const std::uint8_t* bottom, int pairs, std::uint8_t* lumaTop,
                                                std::uint8_t* lumaBottom, std::uint8_t* chroma) {
  const __m256i lumaWeights = repeated(k.yB, k.yG, k.yR);
  const __m256i cbWeights = repeated(k.uB, k.uG, k.uR);
  const __m256i crWeights = repeated(k.vB, k.vG, k.vR);
  const __m256i lumaOffset = _mm256_set1_epi32(k.yOffset);
  const __m256i chromaOffset = _mm256_set1_epi32(k.chromaOffset);
  const int steps = pairs / 8;
  for (int i = 0; i < steps; ++i) {
    const Widened upper = widened(top + 64 * i), lower = widened(bottom + 64 * i);
    lumaRow(upper, lumaWeights, lumaOffset, lumaTop + 16 * i);
    lumaRow(lower, lumaWeights, lumaOffset, lumaBottom + 16 * i);
    Widened sums;
    for (int j = 0; j < 4; ++j) sums.group[j] = _mm256_add_epi16(upper.group[j], lower.group[j]);
    const __m256i cb = chromaSamples(sums, cbWeights, chromaOffset);
    const __m256i cr = chromaSamples(sums, crWeights, chromaOffset);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + 16 * i),
                     packedInOrder(_mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr)));
  }
  return steps * 8;
}

#undef KELVARIN_AVX2

#endif

}  // namespace

void convertBGRXToNV12(const std::uint8_t* source, int sourceStride, int width, int height, std::uint8_t* luma,
                       int lumaStride, std::uint8_t* chroma, int chromaStride, double inputGain, double inputOffset) {
  if (width <= 0 || height <= 0) return;
  const Coefficients k(inputGain, inputOffset);
  const int pairs = width / 2;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const LaneCoefficients lanes(inputGain, inputOffset);
#endif
  thread_local std::vector<std::uint8_t> spareRow;  // the luma of a repeated last row goes nowhere
  for (int y = 0; y < height; y += 2) {
    const bool lastAlone = y + 1 == height;
    const std::uint8_t* top = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
    const std::uint8_t* bottom = lastAlone ? top : top + sourceStride;
    std::uint8_t* lumaTop = luma + static_cast<std::ptrdiff_t>(y) * lumaStride;
    std::uint8_t* lumaBottom = lumaTop + lumaStride;
    if (lastAlone) {
      spareRow.resize(static_cast<std::size_t>(width));
      lumaBottom = spareRow.data();
    }
    std::uint8_t* chromaRow = chroma + static_cast<std::ptrdiff_t>(y / 2) * chromaStride;
    int done = 0;
#if defined(__x86_64__)
    if (avx2) done = rowPairAvx2(lanes, top, bottom, pairs, lumaTop, lumaBottom, chromaRow);
#endif
    rowPair(k, top + 8 * done, bottom + 8 * done, pairs - done, lumaTop + 2 * done, lumaBottom + 2 * done,
            chromaRow + 2 * done);
    if (width % 2 != 0) {
      const int last = width - 1;
      const std::uint32_t a = pixelAt(top, last), c = pixelAt(bottom, last);
      lumaTop[last] = lumaOf(k, a);
      lumaBottom[last] = lumaOf(k, c);
      chromaOf(k, a, a, c, c, chromaRow + 2 * pairs);
    }
  }
}

}  // namespace kelvarin::platform
