#pragma once

#include <cstdint>
#include <vector>

namespace kelvarin::platform {

// A picture: `width` × `height` pixels of 8-bit RGBA, colour not premultiplied, rows packed.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace kelvarin::platform

namespace kelvarin::platform {

// `source` drawn into `width` × `height` pixels, stretched to fill them.
RgbaImage scaled(const RgbaImage& source, int width, int height);
// `source` drawn into a `size` × `size` square (stretched to fill it, as an icon's square pictures are).
RgbaImage scaledSquare(const RgbaImage& source, int size);

}  // namespace kelvarin::platform
