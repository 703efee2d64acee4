/*
 * Uses libpng's simplified two-step read, with the size check between the steps guarding the pixel
 * allocation.
 */
#include "KelvarinCore/PngDecoder.h"

#include <png.h>

namespace kelvarin {

std::optional<platform::RgbaImage> decodePNG(ByteView png, int maxSide) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  // Zero or a negative becomes 0, which refuses every picture; cast directly, -1 would be a huge
  // limit.
  const auto limit = static_cast<png_uint_32>(maxSide > 0 ? maxSide : 0);
  if (image.width == 0 || image.height == 0 || image.width > limit || image.height > limit) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must precede PNG_IMAGE_SIZE, which depends on it: 64 × 64 in RGBA takes 16,384 bytes.
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage decoded{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  decoded.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

}  // namespace kelvarin
