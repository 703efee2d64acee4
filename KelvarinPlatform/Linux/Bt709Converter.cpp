#include "KelvarinPlatform/Linux/Bt709Converter.h"

#include <cmath>
#include <cstring>
#include <vector>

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

}  // namespace

void convertBGRXToNV12(const std::uint8_t* source, int sourceStride, int width, int height, std::uint8_t* luma,
                       int lumaStride, std::uint8_t* chroma, int chromaStride, double inputGain, double inputOffset) {
  if (width <= 0 || height <= 0) return;
  const Coefficients k(inputGain, inputOffset);
  const int pairs = width / 2;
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
    rowPair(k, top, bottom, pairs, lumaTop, lumaBottom, chromaRow);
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
