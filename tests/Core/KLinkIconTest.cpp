#include "KelvarinCore/KLinkIcon.h"

#include <gtest/gtest.h>

namespace kelvarin {
namespace {

std::uint8_t channel(const platform::RgbaImage& image, int x, int y, int c) {
  return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + c];
}

std::uint8_t byte(float value) { return static_cast<std::uint8_t>(value * 255.0f + 0.5f); }

TEST(KLinkIconTest, DrawsBothStrokesFittedAndCentredOnTransparentOrOpaquePixels) {
  const auto clear = KLinkIcon::render(22, MacBrand::paper, std::nullopt);
  ASSERT_EQ(clear.width, 22);
  ASSERT_EQ(clear.pixels.size(), 22u * 22u * 4u);
  // An 18-pixel mark 2 pixels in: the top stroke's middle, box point (36, 12), is at (12.1, 5.4).
  EXPECT_EQ(channel(clear, 12, 5, 3), 255);
  EXPECT_EQ(channel(clear, 12, 5, 0), byte(MacBrand::paper.red));
  EXPECT_EQ(channel(clear, 0, 0, 3), 0);
  // The two hooks are the same shape turned half a turn: the picture is point-symmetric.
  int covered = 0;
  for (int y = 0; y < 22; ++y) {
    for (int x = 0; x < 22; ++x) {
      EXPECT_NEAR(channel(clear, x, y, 3), channel(clear, 21 - x, 21 - y, 3), 1) << x << "," << y;
      covered += channel(clear, x, y, 3) > 0;
    }
  }
  EXPECT_GT(covered, 60);

  const auto opaque = KLinkIcon::render(32, MacBrand::paper, MacBrand::panel);
  EXPECT_EQ(channel(opaque, 0, 0, 0), byte(MacBrand::panel.red));
  EXPECT_EQ(channel(opaque, 0, 0, 2), byte(MacBrand::panel.blue));
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) ASSERT_EQ(opaque.pixels[i], 255);

  EXPECT_TRUE(KLinkIcon::render(0, MacBrand::paper, std::nullopt).pixels.empty());
}

}  // namespace
}  // namespace kelvarin
