// One window alone from a real X server (Xvfb + openbox): covered parts, following moves and resizes,
// minimised and closed windows, and JPEG screenshots.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include "DesktopEnvironment.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/WindowScreenshot.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "BuildPaths.h"
#include "TestPatternColours.h"
#include "Eventually.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::DesktopEnvironment;
using testing::kBars;
using testing::Rgb;
using testing::videoRangeYCbCr;

constexpr Rgb kCover{128, 128, 128};

std::array<double, 3> nv12At(const platform::PixelBuffer& buffer, int x, int y) {
  const auto& luma = buffer.plane(0);
  const auto& chroma = buffer.plane(1);
  const std::uint8_t* c = chroma.data + static_cast<std::ptrdiff_t>(y / 2) * chroma.stride + (x / 2) * 2;
  return {static_cast<double>(luma.data[static_cast<std::ptrdiff_t>(y) * luma.stride + x]), static_cast<double>(c[0]),
          static_cast<double>(c[1])};
}

bool near(const std::array<double, 3>& a, const std::array<double, 3>& b, double tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

// Frames arrive at the stream's rate: looking every 10 ms is often enough.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 20s) {
  return test::eventually(predicate, limit, 10ms);
}

class X11WindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      desktop = std::make_unique<DesktopEnvironment>();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    source = std::make_unique<platform::X11ScreenSource>(desktop->display());
    x = XOpenDisplay(desktop->display().c_str());
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    if (capturer) capturer->stop();
    capturer.reset();
    clients.clear();
    if (x) XCloseDisplay(x);
  }

  std::uint32_t showPattern(const std::string& geometry, const std::string& pattern, bool managed, int fps = 0) {
    std::vector<std::string> arguments{"--geometry", geometry, "--pattern", pattern};
    if (managed) arguments.push_back("--managed");
    if (fps > 0) {
      arguments.push_back("--fps");
      arguments.push_back(std::to_string(fps));
    }
    clients.push_back(desktop->spawn(KELVARIN_TEST_PATTERN_PROGRAM, arguments));
    const std::string line = clients.back().waitForLine("ready ", 30s);
    return static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  }

  void startCapture(int frameRate = 30) {
    capturer = std::make_shared<ScreenCapturer>(
        ScreenCapturer::Configuration{.maxWidth = 3840, .maxHeight = 2160, .frameRate = frameRate, .showsCursor = false},
        *source, MonotonicClock::shared());
    capturer->onFrame = [this](const CapturedFrame& frame) {
      std::lock_guard lock(mutex);
      latest = frame;
      times.push_back(frame.capturedAtMicros);
      ++frames;
    };
  }
  // Waits for a frame delivered after this call that satisfies `predicate`.
  template <class Predicate>
  std::optional<CapturedFrame> nextFrame(Predicate predicate) {
    const int after = frames.load();
    std::optional<CapturedFrame> found;
    eventually([&] {
      std::lock_guard lock(mutex);
      if (frames.load() > after && latest && predicate(*latest)) found = latest;
      return found.has_value();
    });
    return found;
  }

  // A pager's request (source 2) to the window manager for a client window.
  void clientMessage(Window window, const char* type, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, type, False);
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(x, False);
  }
  void moveResize(std::uint32_t window, int left, int top, int width, int height) {
    // Gravity static, x, y, width and height given, from a pager.
    clientMessage(window, "_NET_MOVERESIZE_WINDOW", {StaticGravity | (0xF << 8) | (2 << 12), left, top, width, height});
  }

  std::unique_ptr<DesktopEnvironment> desktop;
  std::unique_ptr<platform::X11ScreenSource> source;
  Display* x = nullptr;
  std::vector<testing::ChildProcess> clients;
  std::shared_ptr<ScreenCapturer> capturer;
  std::mutex mutex;
  std::optional<CapturedFrame> latest;
  std::vector<std::uint64_t> times;  // when each frame was captured
  std::atomic<int> frames{0};
};

TEST_F(X11WindowCaptureTest, CoveredWindowIsCapturedAloneWithoutTheCover) {
  const auto window = showPattern("640x360+100+100", "bars", true);
  startCapture();
  capturer->start();
  const auto [info, frame] = capturer->selectShareWindow(window);
  ASSERT_TRUE(frame);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  // The right half of the window goes under a grey window.
  showPattern("420x500+" + std::to_string(static_cast<int>(frame->x) + 320) + "+40", "solid:808080", false);

  const auto checkBars = [](const CapturedFrame& f) {
    if (f.width != 1280 || f.height != 720) return false;
    for (int bar = 0; bar < 8; ++bar) {
      if (!near(nv12At(f.pixelBuffer, bar * 160 + 80, 400), videoRangeYCbCr(kBars[bar]), 12)) return false;
    }
    return true;
  };
  // The cover draws nothing into the window, so only an asked-for frame shows the window after it appeared:
  // all eight bars, and no grey anywhere on the sample row.
  const int before = frames.load();
  capturer->requestFrame();
  const auto again = nextFrame([](const CapturedFrame&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_GT(frames.load(), before);
  EXPECT_TRUE(checkBars(*again));
  for (int column = 0; column < 1280; column += 8) {
    EXPECT_FALSE(near(nv12At(again->pixelBuffer, column, 400), videoRangeYCbCr(kCover), 6)) << column;
  }
}

// A window stream runs at the smaller of the window's drawing rate and the capture rate. Judged by the gaps
// between frames as for the display: the median gap is one interval of the smaller rate (a busy machine adds a
// few long gaps, which move the median little), and no gap is shorter than three quarters of a capture interval.
TEST_F(X11WindowCaptureTest, PacedAWindowStreamRunsAtTheSmallerOfTheDrawingAndCaptureRates) {
  constexpr int kFrames = 20;
  struct Case {
    int drawFps, captureFps;
  };
  for (const Case c : {Case{20, 60}, Case{60, 15}}) {
    SCOPED_TRACE(std::to_string(c.drawFps) + " fps drawing, " + std::to_string(c.captureFps) + " fps capture");
    if (capturer) capturer->stop();
    clients.clear();
    const auto window = showPattern("320x240+100+100", "bars", true, c.drawFps);
    startCapture(c.captureFps);
    capturer->start();
    ASSERT_TRUE(capturer->selectShareWindow(window).second);
    {
      std::lock_guard lock(mutex);
      times.clear();
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return times.size() >= kFrames + 2;
    }));
    std::vector<std::uint64_t> gaps;
    {
      std::lock_guard lock(mutex);
      // From the second frame on: the first is the one every start delivers, whatever was drawn.
      for (std::size_t i = 2; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    }
    const double interval = 1e6 / std::min(c.drawFps, c.captureFps);
    std::sort(gaps.begin(), gaps.end());
    const double median = static_cast<double>(gaps[gaps.size() / 2]);
    EXPECT_GT(median, 0.6 * interval);
    EXPECT_LT(median, 1.5 * interval);
    EXPECT_GE(gaps.front(), 750'000u / static_cast<unsigned>(c.captureFps));
  }
}

TEST_F(X11WindowCaptureTest, FollowsMovesAndResizesAndReportsHiddenAndClosedWindows) {
  const auto window = showPattern("400x300+200+150", "bars", true);
  startCapture();
  capturer->selectShareWindow(window);
  ASSERT_TRUE(nextFrame([](const CapturedFrame& f) { return f.width == 800 && f.height == 600; }));
  const auto start = capturer->sharedWindowSnapshot(window);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->isOnScreen);
  EXPECT_EQ(start->frame.width, 400);

  moveResize(window, 300, 200, 400, 300);
  std::optional<SharedWindowSnapshot> moved;
  ASSERT_TRUE(eventually([&] {
    moved = capturer->sharedWindowSnapshot(window);
    return moved && classifySharedWindowChange(start->frame, moved, 1).kind == SharedWindowChange::Kind::moved;
  }));
  capturer->requestFrame();  // still the window's picture after the move
  EXPECT_TRUE(nextFrame([](const CapturedFrame& f) {
    return near(nv12At(f.pixelBuffer, 50, 300), videoRangeYCbCr(kBars[0]), 12);
  }));

  moveResize(window, 300, 200, 500, 400);
  std::optional<SharedWindowSnapshot> resized;
  ASSERT_TRUE(eventually([&] {
    resized = capturer->sharedWindowSnapshot(window);
    return resized && resized->frame.width == 500 && resized->frame.height == 400;
  }));
  const auto info = capturer->resizeSharedWindowCapture(resized->frame);
  EXPECT_EQ(info.width, 1000);
  EXPECT_EQ(info.height, 800);
  capturer->requestFrame();
  EXPECT_TRUE(nextFrame([](const CapturedFrame& f) { return f.width == 1000 && f.height == 800; }));

  // Minimised (ICCCM iconify request): still there, not on screen, and no frames while it is hidden.
  clientMessage(window, "WM_CHANGE_STATE", {IconicState, 0, 0, 0, 0});
  ASSERT_TRUE(eventually([&] {
    const auto snapshot = capturer->sharedWindowSnapshot(window);
    return snapshot && !snapshot->isOnScreen;
  }));
  const int beforeHidden = frames.load();
  capturer->requestFrame();
  EXPECT_FALSE(eventually([&] { return frames.load() > beforeHidden; }, 1s));

  clients.front().stop();  // the window's program ends: the window is gone
  ASSERT_TRUE(eventually([&] { return !capturer->sharedWindowSnapshot(window); }));
  try {
    capturer->start();
    FAIL() << "a restart after the shared window closed must fail";
  } catch (const ScreenCapturerError& error) {
    EXPECT_EQ(error.description(), "共享窗口已关闭 (windowID=" + std::to_string(window) + ")，已停止采集以保护隐私");
  }
  EXPECT_FALSE(capturer->isCapturing());
}

struct DecodedJPEG {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int px, int py) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(py) * width + px) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::optional<DecodedJPEG> decode(const Bytes& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  DecodedJPEG image;
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.rgb.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

bool close(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

TEST_F(X11WindowCaptureTest, ScreenshotsOfAWindowAndOfTheDisplayInItsPlace) {
  const auto window = showPattern("400x200+100+100", "bars", true);
  // Half of it covered: a screenshot of the window shows the window alone.
  showPattern("300x300+300+50", "solid:808080", false);
  const auto displays = source->displays();
  ASSERT_FALSE(displays.empty());

  auto shot = WindowScreenshot::capture(*source, window, displays.front().id, 2.0);
  ASSERT_TRUE(std::holds_alternative<WindowScreenshot::Picture>(shot))
      << std::get<WindowScreenshot::Failure>(shot).description();
  const auto& picture = std::get<WindowScreenshot::Picture>(shot);
  EXPECT_EQ(picture.width, 800);
  EXPECT_EQ(picture.height, 400);
  const auto image = decode(picture.jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 800);
  EXPECT_EQ(image->height, 400);
  for (int bar = 0; bar < 8; ++bar) {
    EXPECT_TRUE(close(image->at(bar * 100 + 50, 300), kBars[bar])) << "bar " << bar;
  }

  clients.front().stop();
  ASSERT_TRUE(eventually([&] { return !source->window(window); }));
  auto fallback = WindowScreenshot::capture(*source, window, displays.front().id, 1.0);
  ASSERT_TRUE(std::holds_alternative<WindowScreenshot::Picture>(fallback));
  EXPECT_EQ(std::get<WindowScreenshot::Picture>(fallback).width, displays.front().width);
  const auto whole = decode(std::get<WindowScreenshot::Picture>(fallback).jpeg);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(close(whole->at(450, 200), kCover));  // the grey window, seen on the display
}

}  // namespace
}  // namespace kelvarin
