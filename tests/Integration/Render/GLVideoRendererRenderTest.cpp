// Real OpenGL (Mesa llvmpipe through a surfaceless EGL context): what the renderer's shaders write,
// read back from offscreen targets and compared with CPU references of the same formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/EGLHeadlessContext.h"
#include "KelvarinPlatform/Linux/GLOffscreenSurface.h"
#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"

namespace kelvarin {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

// Each test feeds a synthetic picture through the renderer into an offscreen target and compares
// the floats read back with values worked out on the CPU. The fixture shares one OpenGL context
// across the suite and gives each test a new device and renderer, while `render` covers the usual
// path of attach, enqueue, tick and read back. The helpers above the fixture build the pictures
// and the colour references, and `CpuTexture` recomputes the up-scaling filter. Tests of the
// viewport and of shader compilation drive the renderer or a device directly.
constexpr float kByteTolerance = 2.0f / 255.0f;

// SMPTE ST 2084 inverse EOTF: nits to the non-linear signal.
double nitsToPQ(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double y = std::pow(nits / 10000.0, m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
// Undoes `nitsToPQ`. The clamps keep the fractional powers away from negative bases, which would
// give NaN, and the 1e-6 floor keeps the divisor above zero; signals over 1 count as 10 000 nits.
double pqToNits(double e) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / std::max(c2 - c3 * p, 1e-6), 1 / m1) * 10000;
}
// What the shader makes of a neutral P010 luma code, whose 16-bit sample it reads as it comes.
double p010NeutralNits(int code) {
  const double y = static_cast<double>(code << 6) / 65535.0;
  return pqToNits((y - 64.0 / 1023.0) * 1023.0 / 876.0);
}
double linearToSRGB(double c) {
  c = std::max(c, 0.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

PixelBuffer solidNV12(int width, int height, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  PixelBuffer buffer = PixelBuffer::allocate(PixelFormat::NV12, width, height);
  // Rows are stepped by the stride, which may exceed the width, so padding bytes are left
  // untouched.
  for (int row = 0; row < buffer.plane(0).height; ++row) std::memset(buffer.plane(0).data + row * buffer.plane(0).stride, y, static_cast<std::size_t>(width));
  for (int row = 0; row < buffer.plane(1).height; ++row) {
    std::uint8_t* line = buffer.plane(1).data + row * buffer.plane(1).stride;
    // The chroma plane's width counts Cb/Cr pairs, hence two bytes written per step.
    for (int x = 0; x < buffer.plane(1).width; ++x) {
      line[2 * x] = cb;
      line[2 * x + 1] = cr;
    }
  }
  return buffer;
}

// A P010 picture: 10-bit codes in the high bits of 16-bit little-endian samples.
PixelBuffer solidP010(int width, int height, int y, int cb, int cr) {
  PixelBuffer buffer = PixelBuffer::allocate(PixelFormat::P010, width, height);
  // The largest 10-bit code, 1023, shifts to 65472 and still fits in 16 bits.
  const auto sample = [](int code) { return static_cast<std::uint16_t>(code << 6); };
  for (int row = 0; row < buffer.plane(0).height; ++row) {
    auto* line = reinterpret_cast<std::uint16_t*>(buffer.plane(0).data + row * buffer.plane(0).stride);
    std::fill_n(line, width, sample(y));
  }
  for (int row = 0; row < buffer.plane(1).height; ++row) {
    auto* line = reinterpret_cast<std::uint16_t*>(buffer.plane(1).data + row * buffer.plane(1).stride);
    for (int x = 0; x < buffer.plane(1).width; ++x) {
      line[2 * x] = sample(cb);
      line[2 * x + 1] = sample(cr);
    }
  }
  return buffer;
}

// A BGRA picture whose blue, green and red bytes come from `value(x, y, channel)`.
PixelBuffer patternBGRA(int width, int height, const std::function<std::uint8_t(int, int, int)>& value) {
  PixelBuffer buffer = PixelBuffer::allocate(PixelFormat::BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* line = buffer.plane(0).data + y * buffer.plane(0).stride;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) line[4 * x + c] = value(x, y, c);
      line[4 * x + 3] = 255;
    }
  }
  return buffer;
}

class GLVideoRendererRenderTest : public ::testing::Test {
 protected:
  // A failed assertion here only leaves this function, so `SetUp` checks the pointer again before
  // each test uses it.
  static void SetUpTestSuite() {
    std::string error;
    context_ = platform::EGLHeadlessContext::create(error).release();
    ASSERT_NE(context_, nullptr) << "no headless OpenGL 3.3 core context: " << error;
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  // The context is made current before the device exists, because the device's OpenGL calls need a
  // current context.
  void SetUp() override {
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(context_->makeCurrent());
    device = std::make_shared<platform::GLVideoRenderDevice>();
    renderer = GLVideoRenderer::create(device, mainQueue);
  }
  // The renderer goes before the device it was created with, and both go while the suite's context
  // is still alive.
  void TearDown() override {
    renderer.reset();
    device.reset();
  }

  // Draws `frame` once into a fresh target of the given size and returns its RGBA floats.
  std::vector<float> render(PixelBuffer frame, int width, int height, bool hdr) {
    auto target = std::make_shared<platform::GLOffscreenSurface>(*device, width, height);
    renderer->attach(target, 60, hdr);
    renderer->enqueue(std::move(frame));
    target->tick();
    EXPECT_EQ(target->presentedFrames(), 1);
    return target->readPixels();
  }

  static inline platform::EGLHeadlessContext* context_ = nullptr;
  MainQueue mainQueue;
  std::shared_ptr<platform::GLVideoRenderDevice> device;
  std::shared_ptr<GLVideoRenderer> renderer;
};

// Steps over four floats per pixel and leaves alpha unchecked. An empty read-back is refused
// first, since the loop would otherwise pass without comparing anything. The assertions end only
// this helper, at the first wrong channel; the calling test carries on.
void expectEveryPixel(const std::vector<float>& pixels, std::array<float, 3> rgb, float tolerance) {
  ASSERT_FALSE(pixels.empty());
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) ASSERT_NEAR(pixels[i + c], rgb[c], tolerance) << "pixel " << i / 4 << " channel " << c;
  }
}

TEST_F(GLVideoRendererRenderTest, NV12VideoBlackAndWhiteInSDRAndEDR) {
  // Chroma 128 is 128/255, a hair above the 0.5 the conversion subtracts: the tint stays below 1/255.
  for (const bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "EDR" : "SDR");
    // Limited-range luma 16 maps to 0 and 235 to (235 - 16) / 219 = 1. Both values are the same in
    // sRGB and in linear light, so one expectation serves both modes.
    expectEveryPixel(render(solidNV12(4, 4, 16, 128, 128), 4, 4, hdr), {0, 0, 0}, 1.0f / 255.0f);
    expectEveryPixel(render(solidNV12(4, 4, 235, 128, 128), 4, 4, hdr), {1, 1, 1}, 1.0f / 255.0f);
  }
  // A saturated BT.709 red: Y 63, Cb 102, Cr 240 is (1, 0, 0) within 8-bit rounding.
  expectEveryPixel(render(solidNV12(4, 4, 63, 102, 240), 4, 4, false), {1, 0, 0}, 4.0f / 255.0f);
}

TEST_F(GLVideoRendererRenderTest, P010At203NitsIsReferenceWhite) {
  // 203 nits is a PQ signal of about 0.581, so the code is 64 + 0.581 * 876, rounded to 573.
  const int code203 = static_cast<int>(std::lround(64 + nitsToPQ(203) * 876));
  const double p3 = p010NeutralNits(code203) / 203.0;  // neutral: the BT.2020 → P3 rows sum to 1
  // The SDR path compresses x to x / (1 + x) before sRGB encoding: reference white goes from 1 to
  // 0.5, which encodes to about 0.735.
  const double sdr = linearToSRGB(p3 / (1 + p3));

  const auto edr = render(solidP010(4, 4, code203, 512, 512), 4, 4, true);
  // The wide check pins the result to the absolute level; the narrow one below it pins the result
  // to the CPU formula, including the rounding of the code.
  expectEveryPixel(edr, {1, 1, 1}, 0.02f);
  expectEveryPixel(edr, {float(p3), float(p3), float(p3)}, 2e-3f);

  const auto tonemapped = render(solidP010(4, 4, code203, 512, 512), 4, 4, false);
  expectEveryPixel(tonemapped, {0.735f, 0.735f, 0.735f}, 0.01f);
  expectEveryPixel(tonemapped, {float(sdr), float(sdr), float(sdr)}, kByteTolerance);

  // Peak PQ white (10 000 nits, about 49.3 × reference white) is kept far above 1 in the float target.
  const float peakExpected = static_cast<float>(p010NeutralNits(940) / 203.0);
  // Checks the CPU reference itself against 10 000 / 203 = 49.26 before the shader is judged by
  // it.
  EXPECT_NEAR(peakExpected, 49.3f, 0.6f);
  const auto peak = render(solidP010(4, 4, 940, 512, 512), 4, 4, true);
  expectEveryPixel(peak, {peakExpected, peakExpected, peakExpected}, 0.1f);
}

// Each target pixel covers a 3×3 source block, and the mean is taken over the stored byte values
// without converting to linear light. For the first block's blue the bytes are 0, 3, 6, 125, 128,
// 131, 250, 253 and 0: their mean is 99.6, while the centre texel alone is 128, so a renderer that
// merely picked one sample would fail.
TEST_F(GLVideoRendererRenderTest, ThreeToOneDownScaleIsTheAreaAverage) {
  constexpr int kSource = 12;
  constexpr int kTarget = 4;
  const auto value = [](int x, int y, int c) {
    return static_cast<std::uint8_t>(((x * 37 + y * 91 + c * 53) * 7) % 256);
  };
  const auto pixels = render(patternBGRA(kSource, kSource, value), kTarget, kTarget, false);
  for (int ty = 0; ty < kTarget; ++ty) {
    for (int tx = 0; tx < kTarget; ++tx) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) sum += value(tx * 3 + i, ty * 3 + j, c);
        }
        // BGRA bytes: channel 0 is blue, which the target holds as its third component.
        const float expected = static_cast<float>(sum / 9.0 / 255.0);
        const float actual = pixels[static_cast<std::size_t>((ty * kTarget + tx) * 4 + (2 - c))];
        EXPECT_NEAR(actual, expected, kByteTolerance) << tx << "," << ty << " channel " << c;
      }
    }
  }
}

// CPU reference of the nine-tap Catmull-Rom over a clamp-to-edge bilinear sampler.
class CpuTexture {
 public:
  CpuTexture(int width, int height, std::function<double(int, int)> texel)
      : width_(width), height_(height), texel_(std::move(texel)) {}
  double bilinear(double u, double v) const {
    // Texel centres lie at half-integers, so 0.5 is taken off to make whole numbers fall on
    // centres; `at` repeats the border texels for neighbours outside the picture.
    const double x = u * width_ - 0.5;
    const double y = v * height_ - 0.5;
    const double x0 = std::floor(x);
    const double y0 = std::floor(y);
    const double fx = x - x0;
    const double fy = y - y0;
    const auto at = [&](double xi, double yi) {
      return texel_(std::clamp(static_cast<int>(xi), 0, width_ - 1), std::clamp(static_cast<int>(yi), 0, height_ - 1));
    };
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
  }
  // Catmull-Rom needs four taps per axis. The two middle ones are merged into a single bilinear
  // fetch placed between them, which gives 3×3 fetches instead of 4×4. The outer fetches land on
  // texel centres and return those texels unblended.
  double catmullRom(double u, double v) const {
    const std::array<double, 2> size{double(width_), double(height_)};
    const std::array<double, 2> uv{u, v};
    std::array<std::array<double, 3>, 2> position{};
    std::array<std::array<double, 3>, 2> weight{};
    for (int a = 0; a < 2; ++a) {
      const double p = uv[a] * size[a];
      const double t1 = std::floor(p - 0.5) + 0.5;
      // `f` is the distance past the nearest texel centre at or below the sample. With f = 0.25
      // the weights are -0.0703, 0.8672, 0.2266 and -0.0234, which sum to 1.
      const double f = p - t1;
      const double w0 = f * (-0.5 + f * (1 - 0.5 * f));
      const double w1 = 1 + f * f * (-2.5 + 1.5 * f);
      const double w2 = f * (0.5 + f * (2 - 1.5 * f));
      const double w3 = f * f * (-0.5 + 0.5 * f);
      // For f = 0.25 the merged tap sits 0.2266 / 1.0938 = 0.207 past `t1`. The divisor equals 1 +
      // 0.5 * f * (1 - f), so it is at least 1.
      position[a] = {(t1 - 1) / size[a], (t1 + w2 / (w1 + w2)) / size[a], (t1 + 2) / size[a]};
      weight[a] = {w0, w1 + w2, w3};
    }
    double sum = 0;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) sum += bilinear(position[0][i], position[1][j]) * weight[0][i] * weight[1][j];
    }
    return sum;
  }

 private:
  int width_;
  int height_;
  std::function<double(int, int)> texel_;
};

TEST_F(GLVideoRendererRenderTest, TwoTimesUpScaleIsCatmullRom) {
  constexpr int kSource = 4;
  constexpr int kTarget = 8;  // ratio 0.5
  const auto value = [](int x, int y, int c) {
    static constexpr std::uint8_t grid[4][4] = {{20, 200, 40, 180}, {220, 30, 160, 60}, {90, 250, 10, 140}, {120, 70, 230, 50}};
    // Green reads the grid as written and the other channels read it transposed, so swapped axes
    // or channels show up. Red equals blue here, which is why the loop below compares two
    // channels.
    return static_cast<std::uint8_t>(c == 1 ? grid[y][x] : grid[x][y]);
  };
  const auto pixels = render(patternBGRA(kSource, kSource, value), kTarget, kTarget, false);
  double largestBilinearGap = 0;
  for (int c = 0; c < 2; ++c) {
    const CpuTexture texture(kSource, kSource, [&](int x, int y) { return value(x, y, c) / 255.0; });
    for (int ty = 0; ty < kTarget; ++ty) {
      for (int tx = 0; tx < kTarget; ++tx) {
        // Samples at the target pixel's centre: tx = 1 gives u = 0.1875, or 0.75 source texels,
        // hence f = 0.25 in the filter.
        const double u = (tx + 0.5) / kTarget;
        const double v = (ty + 0.5) / kTarget;
        // The negative outer weights can push the sum below 0 or above 1 near strong edges, so the
        // reference is clamped.
        const double expected = std::clamp(texture.catmullRom(u, v), 0.0, 1.0);
        const float actual = pixels[static_cast<std::size_t>((ty * kTarget + tx) * 4 + (2 - c))];
        EXPECT_NEAR(actual, expected, kByteTolerance) << tx << "," << ty << " channel " << c;
        largestBilinearGap = std::max(largestBilinearGap, std::abs(texture.bilinear(u, v) - expected));
      }
    }
  }
  EXPECT_GT(largestBilinearGap, 0.05) << "the pattern must tell Catmull-Rom from bilinear";
}

TEST_F(GLVideoRendererRenderTest, ViewportPlacesTheSourceRectangle) {
  // Left half black, right half white; showing only the right half fills the target with white.
  const auto value = [](int x, int, int) { return static_cast<std::uint8_t>(x < 4 ? 0 : 255); };
  auto target = std::make_shared<platform::GLOffscreenSurface>(*device, 4, 4);
  renderer->attach(target, 60, false);
  // The first rectangle selects the source's right half in fractions of the picture; the second
  // covers the whole target. Source columns 4 to 7 fall one to one on the four target columns, so
  // any black bleeding in from column 3 would break the narrow tolerance.
  renderer->setViewport({{0.5, 0, 0.5, 1}, {0, 0, 1, 1}}, target);
  renderer->enqueue(patternBGRA(8, 8, value));
  target->tick();
  expectEveryPixel(target->readPixels(), {1, 1, 1}, 1e-3f);
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

TEST_F(GLVideoRendererRenderTest, RealCompilerAndLinkerErrorsAreReported) {
  platform::GLVideoRenderDevice broken;
  ASSERT_TRUE(broken.makeCommandQueue());
  // `compileLibrary` returns an error text on failure and nothing on success, so the later
  // `ASSERT_FALSE` means that the real shaders compiled. The same device is used for both, which
  // also shows that a failed compilation does not block the next one.
  const auto error = broken.compileLibrary("void kelvarin_vertex() { undeclared_thing = 1; }");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("undeclared_thing"), std::string::npos) << *error;
  EXPECT_FALSE(broken.hasFunction("kelvarin_vertex"));

  ASSERT_FALSE(broken.compileLibrary(GLVideoRenderer::shaderSource()));
  EXPECT_TRUE(broken.hasFunction("kelvarin_fragment_p010_sdr"));
  // A bare prefix of an existing function's name must not count as a match.
  EXPECT_FALSE(broken.hasFunction("kelvarin_fragment_p010"));
  const auto missing = broken.makePipeline("kelvarin_vertex", "kelvarin_fragment_missing",
                                           platform::SurfacePixelFormat::bgra8Unorm, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_FALSE(std::get<std::string>(missing).empty());
}

}  // namespace
}  // namespace kelvarin
