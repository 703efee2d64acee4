#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin::testing {

// A PNG file's pixels as 8-bit RGBA rows, through libpng's own reader (an independent check of what our
// encoder wrote). Empty when the bytes are not a PNG.
struct DecodedPng {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // The pixel at (x, y) as 0xAARRGGBB.
  std::uint32_t argb(int x, int y) const {
    const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  std::vector<std::uint32_t> argbPixels() const {
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pixels.push_back(argb(x, y));
    }
    return pixels;
  }
};

inline DecodedPng decodePNG(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) return {};
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  return decoded;
}

}  // namespace kelvarin::testing
