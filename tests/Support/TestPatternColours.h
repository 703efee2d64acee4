#pragma once

#include <array>

namespace kelvarin::testing {

struct Rgb {
  int r, g, b;
};

// The test pattern client's eight bars, left to right.
inline constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Y, Cb and Cr of a colour in BT.709, 8-bit video range.
inline std::array<double, 3> videoRangeYCbCr(const Rgb& c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

}  // namespace kelvarin::testing
