// The capture's conversion of desktop images to NV12: BT.709 in video range, as the stream is tagged, to
// within one step of the exact formula, at the captured size and scaled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "KelvarinPlatform/Linux/Bt709Converter.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/PixelBuffer.h"

namespace kelvarin {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

// Checks two conversions of packed B, G, R images to NV12 against a floating-point BT.709 formula.
// Tests paint an Image through set, run it through converted or a DesktopPixelConverter, and read
// samples back with lumaAt, cbAt and crAt. Uniform colours are compared with fixed numbers, random
// pictures with the formula at every sample, and a scaled desktop at four points. The formula
// functions take doubles so that the unrounded mean of a chroma block can be passed in.
struct Rgb {
  int r, g, b;
};

// The formula itself, in real numbers.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
// Maps 0..255 onto 16..235. Pure red gives 16 + 219 × 0.2126 = 62.56, which rounds to the 63 in
// the table of primaries.
double exactLuma(double r, double g, double b) { return 16 + 219 * (kKr * r + kKg * g + kKb * b) / 255; }
// Blue minus luma, scaled so that pure blue reaches 128 + 112 = 240 and pure yellow 16. Equal r, g
// and b cancel out and leave 128.
double exactCb(double r, double g, double b) {
  return 128 + 224 * (b - (kKr * r + kKg * g + kKb * b)) / (2 * (1 - kKb)) / 255;
}
double exactCr(double r, double g, double b) {
  return 128 + 224 * (r - (kKr * r + kKg * g + kKb * b)) / (2 * (1 - kKr)) / 255;
}

// A desktop image: bytes B, G, R, padding.
struct Image {
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
  // The 12 extra bytes per row make the stride differ from width × 4, so a converter that ignores
  // the stride reads shifted pixels and 0xEE filler. The initialiser of bytes uses stride, so
  // stride must stay declared before it.
  Image(int w, int h) : width(w), height(h), stride(w * 4 + 12), bytes(static_cast<std::size_t>(stride) * h, 0xEE) {}
  // There is no bounds check: x equal to width would land unnoticed in the row's filler.
  void set(int x, int y, Rgb c) {
    std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
    p[0] = static_cast<std::uint8_t>(c.b);
    p[1] = static_cast<std::uint8_t>(c.g);
    p[2] = static_cast<std::uint8_t>(c.r);
    p[3] = 0x5A;  // padding: must not matter
  }
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
    return {p[2], p[1], p[0]};
  }
};

int lumaAt(const PixelBuffer& b, int x, int y) { return b.planes[0].data[y * b.planes[0].stride + x]; }
// Takes chroma coordinates, half the picture's. Cb and Cr alternate within a row, so Cr sits one
// byte after Cb.
int cbAt(const PixelBuffer& b, int cx, int cy) { return b.planes[1].data[cy * b.planes[1].stride + 2 * cx]; }
int crAt(const PixelBuffer& b, int cx, int cy) { return b.planes[1].data[cy * b.planes[1].stride + 2 * cx + 1]; }

PixelBuffer converted(const Image& image) {
  PixelBuffer out = PixelBuffer::allocate(PixelFormat::NV12, image.width, image.height);
  platform::convertBGRXToNV12(image.bytes.data(), image.stride, image.width, image.height, out.planes[0].data,
                              out.planes[0].stride, out.planes[1].data, out.planes[1].stride);
  return out;
}

TEST(Bt709ConverterTest, PrimariesAndGreysLandOnTheirVideoRangeValues) {
  const struct {
    Rgb colour;
    int y, cb, cr;
  } cases[] = {
      {{0, 0, 0}, 16, 128, 128},       {{255, 255, 255}, 235, 128, 128}, {{128, 128, 128}, 126, 128, 128},
      {{255, 0, 0}, 63, 102, 240},     {{0, 255, 0}, 173, 42, 26},       {{0, 0, 255}, 32, 240, 118},
      {{255, 255, 0}, 219, 16, 138},   {{0, 255, 255}, 188, 154, 16},    {{255, 0, 255}, 78, 214, 230},
  };
  for (const auto& c : cases) {
    Image image(4, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) image.set(x, y, c.colour);
    }
    const PixelBuffer out = converted(image);
    const std::string label = std::to_string(c.colour.r) + "," + std::to_string(c.colour.g) + "," +
                              std::to_string(c.colour.b);
    // The last pixel of the last row and the last chroma pair, so a wrong stride or an unwritten
    // row end shows up here.
    EXPECT_EQ(lumaAt(out, 3, 1), c.y) << label;
    EXPECT_EQ(cbAt(out, 1, 0), c.cb) << label;
    EXPECT_EQ(crAt(out, 1, 0), c.cr) << label;
  }
}

// Random pictures of sizes that cover the vector loops' tails and odd edges: every sample within one of
// the formula (chroma from the mean of its 2 × 2 block, the edge repeated).
TEST(Bt709ConverterTest, EverySampleIsWithinOneOfTheExactFormula) {
  const std::pair<int, int> sizes[] = {{2, 2}, {1, 1}, {7, 5}, {33, 17}, {64, 4}, {258, 31}, {1920, 8}};
  // The fixed seed makes a failure repeatable. One generator runs through all sizes, so inserting
  // a size changes the pictures of those after it.
  std::mt19937 random(709);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& [width, height] : sizes) {
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) image.set(x, y, {byte(random), byte(random), byte(random)});
    }
    const PixelBuffer out = converted(image);
    int worst = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Rgb p = image.at(x, y);
        worst = std::max(worst, static_cast<int>(std::abs(lumaAt(out, x, y) - std::lround(exactLuma(p.r, p.g, p.b)))));
      }
    }
    // Odd sizes round up: a 7 × 5 picture has 4 × 3 chroma samples.
    for (int cy = 0; cy < (height + 1) / 2; ++cy) {
      for (int cx = 0; cx < (width + 1) / 2; ++cx) {
        double r = 0, g = 0, b = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // At width 7 the last block covers columns 6 and 7; the clamp turns 7 into 6, so the
            // edge pixel counts twice.
            const Rgb p = image.at(std::min(2 * cx + dx, width - 1), std::min(2 * cy + dy, height - 1));
            r += p.r / 4.0;
            g += p.g / 4.0;
            b += p.b / 4.0;
          }
        }
        worst = std::max(worst, static_cast<int>(std::abs(cbAt(out, cx, cy) - std::lround(exactCb(r, g, b)))));
        worst = std::max(worst, static_cast<int>(std::abs(crAt(out, cx, cy) - std::lround(exactCr(r, g, b)))));
      }
    }
    EXPECT_LE(worst, 1) << width << "x" << height;
  }
}

// The scaled path: a 2560 × 1440 desktop of four coloured quarters into a 1920 × 1080 capture keeps each
// quarter's colour away from the seams.
TEST(DesktopPixelConverterTest, ScaledDesktopKeepsItsColoursAndLayout) {
  const Rgb quarters[] = {{200, 30, 40}, {20, 180, 60}, {30, 50, 220}, {240, 240, 240}};
  Image image(2560, 1440);
  for (int y = 0; y < image.height; ++y) {
    // Quarters are numbered left to right, then top to bottom, the same order as the centres
    // below.
    for (int x = 0; x < image.width; ++x) image.set(x, y, quarters[(y >= 720 ? 2 : 0) + (x >= 1280 ? 1 : 0)]);
  }
  PixelBuffer out = PixelBuffer::allocate(PixelFormat::NV12, 1920, 1080);
  platform::DesktopPixelConverter converter;
  ASSERT_TRUE(converter.convert(image.bytes.data(), image.stride, image.width, image.height, out));
  // Quarter centres in output coordinates: 480, 270 corresponds to 640, 360 on the desktop, far
  // from any blending at the seams.
  const std::pair<int, int> centres[] = {{480, 270}, {1440, 270}, {480, 810}, {1440, 810}};
  for (int q = 0; q < 4; ++q) {
    const auto [x, y] = centres[q];
    const Rgb c = quarters[q];
    // The expected value is not rounded here, so up to half a step of the tolerance goes to
    // rounding alone.
    EXPECT_NEAR(lumaAt(out, x, y), exactLuma(c.r, c.g, c.b), 1.0) << "quarter " << q;
    EXPECT_NEAR(cbAt(out, x / 2, y / 2), exactCb(c.r, c.g, c.b), 1.0) << "quarter " << q;
    EXPECT_NEAR(crAt(out, x / 2, y / 2), exactCr(c.r, c.g, c.b), 1.0) << "quarter " << q;
  }
  // The same size goes straight through the converter.
  Image small(64, 32);
  // The factors keep the gradient within a byte: at most 63 × 4 = 252 and 31 × 8 = 248.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) small.set(x, y, {x * 4, y * 8, 100});
  }
  PixelBuffer direct = PixelBuffer::allocate(PixelFormat::NV12, 64, 32);
  // Reuses the converter that has just scaled a larger picture, so anything it kept from that call
  // must not affect this one.
  ASSERT_TRUE(converter.convert(small.bytes.data(), small.stride, 64, 32, direct));
  const PixelBuffer expected = converted(small);
  for (int y = 0; y < 32; ++y) {
    // Exact equality, unlike the tolerances above, because both results should come from the same
    // conversion. ASSERT stops at the first differing pixel instead of reporting up to 2048.
    for (int x = 0; x < 64; ++x) ASSERT_EQ(lumaAt(direct, x, y), lumaAt(expected, x, y));
  }
}

}  // namespace
}  // namespace kelvarin
