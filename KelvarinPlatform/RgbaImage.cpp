/*
 * Resamples RGBA pictures with integer arithmetic into a newly allocated picture, leaving the
 * source untouched. The square variant only forwards its size as both sides, so it shares the same
 * checks and rounding.
 */
#include "KelvarinPlatform/RgbaImage.h"

#include <algorithm>

namespace kelvarin::platform {

RgbaImage scaled(const RgbaImage& source, int width, int height) {
  if (width <= 0 || height <= 0) return RgbaImage{std::max(width, 0), std::max(height, 0), {}};
  RgbaImage result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
  // A source with too few bytes for its stated size is never read; the result stays fully
  // transparent at the requested size.
  if (source.width <= 0 || source.height <= 0 ||
      source.pixels.size() < static_cast<std::size_t>(source.width) * source.height * 4) {
    return result;
  }
  // Each target pixel averages the source pixels it covers (weighted by alpha, so transparent pixels
  // lend no colour); a smaller source is enlarged by taking the nearest pixel.
  for (int y = 0; y < height; ++y) {
    const int y0 = static_cast<int>(static_cast<std::int64_t>(y) * source.height / height);
    // Shrinking 5 rows to 2 gives ranges 0–1 and 2–4, without gap or overlap. When enlarging, the
    // maximum keeps one row in the range, so count cannot be zero.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * source.height / height));
    for (int x = 0; x < width; ++x) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(x) * source.width / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(x + 1) * source.width / width));
      std::uint64_t r = 0, g = 0, b = 0, a = 0, count = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = &source.pixels[(static_cast<std::size_t>(sy) * source.width + sx) * 4];
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
          ++count;
        }
      }
      std::uint8_t* out = &result.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // With zero total alpha the division is skipped and colour stays 0.
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(r / a);
        out[1] = static_cast<std::uint8_t>(g / a);
        out[2] = static_cast<std::uint8_t>(b / a);
      }
      // Transparent pixels count here: alphas 255 and 0 average to 127.
      out[3] = static_cast<std::uint8_t>(a / count);
    }
  }
  return result;
}

RgbaImage scaledSquare(const RgbaImage& source, int size) { return scaled(source, size, size); }

}  // namespace kelvarin::platform
