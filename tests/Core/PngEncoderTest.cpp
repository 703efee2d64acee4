#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <random>
#include <vector>

#include "KelvarinCore/PngEncoder.h"

namespace kelvarin {
namespace {

// libpng's own reader, as an independent check of what was written.
std::vector<std::uint8_t> decodeRGBA(const Bytes& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return rgba;
}

TEST(PngEncoderTest, RoundTripsExactlyAndRepeatably) {
  std::mt19937 random(7);
  // A cursor-sized picture with translucent pixels, and a larger one of noise that does not compress.
  for (const auto& [width, height] : {std::pair{24, 24}, std::pair{1, 1}, std::pair{640, 97}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (auto& byte : rgba) byte = static_cast<std::uint8_t>(random());
    const auto png = encodePNG(rgba, width, height);
    ASSERT_TRUE(png);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GT(png->size(), sizeof signature);
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
    int decodedWidth = 0, decodedHeight = 0;
    EXPECT_EQ(decodeRGBA(*png, decodedWidth, decodedHeight), rgba);
    EXPECT_EQ(decodedWidth, width);
    EXPECT_EQ(decodedHeight, height);
    EXPECT_EQ(encodePNG(rgba, width, height), png);
  }
}

TEST(PngEncoderTest, RefusesImpossibleSizes) {
  const std::vector<std::uint8_t> rgba(16 * 16 * 4, 0xFF);
  EXPECT_FALSE(encodePNG(rgba, 0, 16));
  EXPECT_FALSE(encodePNG(rgba, 16, -1));
  EXPECT_FALSE(encodePNG(rgba, 16, 17));  // one row short
  EXPECT_FALSE(encodePNG(rgba, 1 << 30, 1));
  EXPECT_TRUE(encodePNG(rgba, 16, 16));
}

}  // namespace
}  // namespace kelvarin
