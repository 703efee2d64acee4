#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "KelvarinCore/PngEncoder.h"
#include "Support/PngDecoding.h"

namespace kelvarin {
namespace {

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
    const auto decoded = testing::decodePNG(*png);
    EXPECT_EQ(decoded.rgba, rgba);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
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
