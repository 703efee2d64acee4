// The client's SDL2 + OpenGL window on a private Xvfb display: extended-range frames are drawn into
// the float target and encoded for the 8-bit window by the final pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DesktopEnvironment.h"
#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"

namespace kelvarin {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

PixelBuffer greyNV12(std::uint8_t y) {
  PixelBuffer buffer = PixelBuffer::allocate(PixelFormat::NV12, kWidth, kHeight);
  for (int row = 0; row < kHeight; ++row) std::memset(buffer.plane(0).data + row * buffer.plane(0).stride, y, kWidth);
  for (int row = 0; row < buffer.plane(1).height; ++row) {
    std::memset(buffer.plane(1).data + row * buffer.plane(1).stride, 128, static_cast<std::size_t>(kWidth));
  }
  return buffer;
}

PixelBuffer brightP010() {
  PixelBuffer buffer = PixelBuffer::allocate(PixelFormat::P010, kWidth, kHeight);
  for (int p = 0; p < 2; ++p) {
    const auto& plane = buffer.plane(p);
    for (int row = 0; row < plane.height; ++row) {
      auto* line = reinterpret_cast<std::uint16_t*>(plane.data + row * plane.stride);
      std::fill_n(line, plane.width * (p == 0 ? 1 : 2), static_cast<std::uint16_t>((p == 0 ? 940 : 512) << 6));
    }
  }
  return buffer;
}

TEST(SDLVideoWindowTest, ExtendedRangeFramesAreEncodedForTheWindow) {
  testing::DesktopEnvironment desktop(testing::DesktopEnvironment::Options{.width = 320, .height = 240,
                                                                            .windowManager = false});
  setenv("DISPLAY", desktop.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  std::string error;
  auto window = platform::SDLVideoWindow::create("Kelvarin", kWidth, kHeight, error);
  ASSERT_TRUE(window) << error;
  MainQueue mainQueue;
  auto renderer = GLVideoRenderer::create(window->device(), mainQueue);
  renderer->attach(window, 60, true);
  window->setKeepsPresentedPixels(true);

  const auto centre = [&] {
    const auto& pixels = window->presentedPixels();
    if (pixels.empty()) return std::array<int, 3>{-1, -1, -1};
    const std::size_t index = (static_cast<std::size_t>(window->drawableHeight() / 2) *
                                   static_cast<std::size_t>(window->drawableWidth()) +
                               static_cast<std::size_t>(window->drawableWidth() / 2)) * 4;
    return std::array<int, 3>{pixels[index], pixels[index + 1], pixels[index + 2]};
  };
  auto now = std::chrono::steady_clock::now();
  const auto tick = [&] {
    now += std::chrono::milliseconds(20);
    return window->tick(now);
  };

  // SDR grey through the EDR pipeline: sRGB-decoded into the float target, encoded back on present.
  constexpr std::uint8_t kY = 126;
  const int expected = static_cast<int>(std::lround((kY - 16) * 255.0 / 219.0));
  renderer->enqueue(greyNV12(kY));
  ASSERT_TRUE(tick());
  EXPECT_EQ(renderer->displayedFrames(), 1u);
  for (int value : centre()) EXPECT_NEAR(value, expected, 2);

  // A 10 000-nit highlight is far above 1 in the float target and clips to white in the window.
  renderer->enqueue(brightP010());
  ASSERT_TRUE(tick());
  for (int value : centre()) EXPECT_EQ(value, 255);

  // The frame limiter: a second tick inside one frame interval does not draw.
  EXPECT_FALSE(window->tick(now + std::chrono::milliseconds(1)));

  // Back to SDR: the window is drawn straight, same grey.
  renderer->configureDisplay(60, false, window);
  renderer->enqueue(greyNV12(kY));
  ASSERT_TRUE(tick());
  for (int value : centre()) EXPECT_NEAR(value, expected, 2);
  EXPECT_EQ(renderer->displayedFrames(), 3u);
  renderer.reset();
}

}  // namespace
}  // namespace kelvarin
