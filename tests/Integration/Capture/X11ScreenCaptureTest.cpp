#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "DesktopEnvironment.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "BuildPaths.h"
#include "TestPatternColours.h"
#include "Eventually.h"

namespace kelvarin {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;
using testing::DesktopEnvironment;
using testing::kBars;
using testing::Rgb;
using testing::videoRangeYCbCr;

using namespace std::chrono_literals;

// Frames as they arrive from the capturer, on its queue.
class FrameSink {
 public:
  void attach(ScreenCapturer& capturer) {
    capturer.onFrame = [this](const CapturedFrame& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      // Keep only the newest few pictures so the pool is not exhausted; the count stays exact.
      if (frames_.size() > 2) frames_.erase(frames_.begin());
      times_.push_back(frame.capturedAtMicros);
      ++count_;
    };
  }
  // The times between consecutive frames from the `first`-th on (0-based).
  std::vector<std::uint64_t> gapsMicros(int first) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = static_cast<std::size_t>(first) + 1; i < times_.size(); ++i) {
      gaps.push_back(times_[i] - times_[i - 1]);
    }
    return gaps;
  }
  int count() const { return count_.load(); }
  std::optional<CapturedFrame> latest() const {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    return frames_.back();
  }
  bool waitForCount(int count, std::chrono::milliseconds limit = 20s) const {
    return test::eventually([&] { return count_.load() >= count; }, limit, 5ms);
  }
  // Waits until the newest frame is one the test means (a restarted stream's format, a change applied):
  // counting frames is not enough, as the stream before a change may have delivered more than one frame
  // (a window still settling redraws), so the count is met before the new stream's first frame.
  template <class Predicate>
  std::optional<CapturedFrame> waitForLatest(Predicate predicate, std::chrono::milliseconds limit = 20s) const {
    std::optional<CapturedFrame> found;
    const bool seen = test::eventually(
        [&] {
          found = latest();
          return found && predicate(*found);
        },
        limit, 5ms);
    return seen ? found : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedFrame> frames_;
  std::vector<std::uint64_t> times_;
  std::atomic<int> count_{0};
};

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails the test with the reason when the desktop cannot be started.
    try {
      desktop = std::make_unique<DesktopEnvironment>();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    source = std::make_unique<platform::X11ScreenSource>(desktop->display());
  }
  void TearDown() override {
    if (capturer) capturer->stop();
    const std::weak_ptr<ScreenCapturer> last = capturer;
    capturer.reset();
    // Work still running on one of the capturer's queues may hold it a moment longer, and it then goes on
    // that queue's thread: the sink it delivers to, the source and the desktop must outlive it.
    EXPECT_TRUE(test::eventually([&] { return last.expired(); }, 20s));
    EXPECT_TRUE(DispatchQueue::settleAll(20s));
    clients.clear();
  }

  // Starts the pattern client and returns its window ID.
  std::uint32_t showPattern(const std::string& geometry, const std::string& pattern = "bars", int fps = 0,
                            const std::string& name = "kelvarin-test-pattern") {
    std::vector<std::string> arguments{"--geometry", geometry, "--pattern", pattern, "--name", name};
    if (fps > 0) {
      arguments.push_back("--fps");
      arguments.push_back(std::to_string(fps));
    }
    clients.push_back(desktop->spawn(KELVARIN_TEST_PATTERN_PROGRAM, arguments));
    const std::string line = clients.back().waitForLine("ready ", 30s);
    return static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  }

  std::shared_ptr<ScreenCapturer> makeCapturer(ScreenCapturer::Configuration configuration) {
    capturer = std::make_shared<ScreenCapturer>(configuration, *source, MonotonicClock::shared());
    sink.attach(*capturer);
    return capturer;
  }

  std::unique_ptr<DesktopEnvironment> desktop;
  std::unique_ptr<platform::X11ScreenSource> source;
  std::vector<testing::ChildProcess> clients;
  std::shared_ptr<ScreenCapturer> capturer;
  FrameSink sink;
};

const std::uint8_t* at(const PixelBuffer& buffer, int plane, int x, int y, int bytesPerSample) {
  const auto& p = buffer.plane(plane);
  return p.data + static_cast<std::ptrdiff_t>(y) * p.stride + x * bytesPerSample;
}

TEST_F(X11ScreenCaptureTest, TwoMonitorsGiveTwoDisplaysWithOriginsFromTheMainOne) {
  desktop->setMonitors({{"LEFT", 0, 0, 800, 600, false}, {"RIGHT", 800, 0, 800, 600, true}});
  const auto displays = source->displays();
  ASSERT_EQ(displays.size(), 2u);
  auto named = [&](const std::string& name) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.name == name; });
    EXPECT_NE(it, displays.end()) << name;
    return it == displays.end() ? platform::ScreenDisplay{} : *it;
  };
  const auto left = named("LEFT"), right = named("RIGHT");
  EXPECT_FALSE(left.isMain);
  EXPECT_EQ(left.originX, -800);
  EXPECT_EQ(left.originY, 0);
  EXPECT_TRUE(right.isMain);
  EXPECT_EQ(right.originX, 0);
  EXPECT_EQ(right.originY, 0);
  EXPECT_EQ(right.width, 800);
  EXPECT_EQ(right.height, 600);
  EXPECT_NE(left.id, right.id);

  makeCapturer({.maxWidth = 1920, .maxHeight = 1080, .frameRate = 30, .colorMode = VideoColorMode::yuv444});
  const auto descriptors = capturer->refreshDisplays();
  ASSERT_EQ(descriptors.size(), 2u);
  for (const auto& descriptor : descriptors) {
    EXPECT_EQ(descriptor.originX, descriptor.displayID == right.id ? 0 : -800);
    EXPECT_EQ(descriptor.isMain, descriptor.displayID == right.id);
  }

  // Capturing the right-hand display: a window at root x 900 shows at x 100 of its picture.
  showPattern("80x80+900+100", "solid:FF0000");
  capturer->start({.displayID = right.id});
  ASSERT_TRUE(sink.waitForCount(1));
  const auto frame = sink.latest();
  ASSERT_EQ(frame->width, 800);
  ASSERT_EQ(frame->height, 600);
  const std::uint8_t* inside = at(frame->pixelBuffer, 0, 140, 140, 4);
  EXPECT_EQ(inside[2], 255);
  EXPECT_EQ(inside[1], 0);
  const std::uint8_t* outside = at(frame->pixelBuffer, 0, 60, 140, 4);
  EXPECT_EQ(outside[2], 0);
}

TEST_F(X11ScreenCaptureTest, PatternAppearsInBgraNv12AndP010Buffers) {
  showPattern("800x100+200+200");
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 30, .colorMode = VideoColorMode::yuv444,
                .showsCursor = false});

  capturer->start();
  ASSERT_TRUE(sink.waitForCount(1));
  auto frame = sink.latest();
  ASSERT_EQ(frame->pixelBuffer.format, PixelFormat::BGRA);
  ASSERT_EQ(frame->width, 1600);
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* pixel = at(frame->pixelBuffer, 0, 200 + i * 100 + 50, 250, 4);
    EXPECT_EQ(pixel[0], kBars[i].b) << "bar " << i;
    EXPECT_EQ(pixel[1], kBars[i].g) << "bar " << i;
    EXPECT_EQ(pixel[2], kBars[i].r) << "bar " << i;
  }

  capturer->start({.colorMode = VideoColorMode::yuv420});
  frame = sink.waitForLatest([](const CapturedFrame& f) { return f.pixelBuffer.format == PixelFormat::NV12; });
  ASSERT_TRUE(frame);
  for (int i = 0; i < 8; ++i) {
    const auto expected = videoRangeYCbCr(kBars[i]);
    const int x = 200 + i * 100 + 50, y = 250;
    EXPECT_NEAR(*at(frame->pixelBuffer, 0, x, y, 1), expected[0], 2) << "bar " << i;
    const std::uint8_t* chroma = at(frame->pixelBuffer, 1, x / 2, y / 2, 2);
    EXPECT_NEAR(chroma[0], expected[1], 2) << "bar " << i;
    EXPECT_NEAR(chroma[1], expected[2], 2) << "bar " << i;
  }
  EXPECT_NEAR(*at(frame->pixelBuffer, 0, 100, 100, 1), 16, 1);  // black root

  // Scaled to fit: half size, the white bar still white, the blue one still blue.
  capturer->start({.maxWidth = 800, .maxHeight = 300});
  frame = sink.waitForLatest([](const CapturedFrame& f) { return f.width == 800; });
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->height, 300);
  EXPECT_NEAR(*at(frame->pixelBuffer, 0, (200 + 50) / 2, 125, 1), 235, 2);
  EXPECT_NEAR(*at(frame->pixelBuffer, 0, (200 + 650) / 2, 125, 1), videoRangeYCbCr(kBars[6])[0], 2);

  // The 10-bit path: white is 940 in the high ten bits.
  capturer->start({.maxWidth = 1600, .maxHeight = 600, .dynamicRange = VideoDynamicRange::hdr10});
  frame = sink.waitForLatest([](const CapturedFrame& f) { return f.pixelBuffer.format == PixelFormat::P010; });
  ASSERT_TRUE(frame);
  std::uint16_t white;
  std::memcpy(&white, at(frame->pixelBuffer, 0, 250, 250, 2), 2);
  EXPECT_NEAR(white >> 6, 940, 3);
}

TEST_F(X11ScreenCaptureTest, ExcludedWindowIsPaintedBlack) {
  const auto window = showPattern("200x100+100+100", "solid:FFFFFF");
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 30, .colorMode = VideoColorMode::yuv444,
                .showsCursor = false});
  capturer->setExcludedWindowIDs({window});
  capturer->start();
  ASSERT_TRUE(sink.waitForCount(1));
  EXPECT_EQ(capturer->streamSpec()->maskedWindowIDs, std::vector<std::uint32_t>{window});
  EXPECT_EQ(at(sink.latest()->pixelBuffer, 0, 150, 150, 4)[1], 0);

  // The window comes back once the change reached the stream (frames from before it may still arrive).
  capturer->updateExcludedWindowIDs({});
  EXPECT_TRUE(sink.waitForLatest([](const CapturedFrame& f) { return at(f.pixelBuffer, 0, 150, 150, 4)[1] == 255; }));
}

TEST_F(X11ScreenCaptureTest, ClientProgramWindowOpenedDuringCaptureIsBlackedOut) {
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 30, .colorMode = VideoColorMode::yuv444,
                .showsCursor = false});
  // Frames grabbed once the watcher's filter was in place: the filter is applied on the capture queue
  // before the watcher records the window, so a frame delivered after that has it blacked out.
  std::atomic<std::uint32_t> window{0};
  std::mutex mutex;
  std::optional<CapturedFrame> filtered;
  capturer->onFrame = [&](const CapturedFrame& frame) {
    if (window == 0 || capturer->clientWindowIDsInFilter().count(window) == 0) return;
    std::lock_guard lock(mutex);
    if (!filtered) filtered = frame;
  };
  capturer->start();
  window = showPattern("200x100+400+100", "solid:FFFFFF", 0, "kelvarin-client");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (filtered || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(capturer->clientWindowIDsInFilter(), std::set<std::uint32_t>{window});
  std::lock_guard lock(mutex);
  ASSERT_TRUE(filtered) << "the change of filter delivers a frame";
  EXPECT_EQ(at(filtered->pixelBuffer, 0, 500, 150, 4)[1], 0);
}

TEST_F(X11ScreenCaptureTest, NothingDrawingGivesOneFrameAfterStart) {
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 60, .showsCursor = false});
  capturer->start();
  ASSERT_TRUE(sink.waitForCount(1));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink.count(), 1);
  capturer->updateFrameRate(30);  // a live change delivers one frame again
  ASSERT_TRUE(sink.waitForCount(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.count(), 2);
}

// The frame rate is the smaller of the drawing's and the capture's. Judged by the gaps between frames: the
// median gap is one interval of the smaller rate (a busy machine adds a few long gaps, which move the median
// little), and no gap is shorter than three quarters of a capture interval, also after a late tick.
TEST_F(X11ScreenCaptureTest, PacedDrawingClientGivesAboutTheSmallerOfItsRateAndTheCaptureRate) {
  constexpr int kFrames = 20;
  struct Case {
    int drawFps, captureFps;
  };
  for (const Case c : {Case{20, 60}, Case{60, 15}}) {
    SCOPED_TRACE(std::to_string(c.drawFps) + " fps drawing, " + std::to_string(c.captureFps) + " fps capture");
    clients.clear();
    showPattern("200x100+100+100", "bars", c.drawFps);
    makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = c.captureFps, .showsCursor = false});
    const int first = sink.count();
    capturer->start();
    ASSERT_TRUE(sink.waitForCount(first + kFrames + 1));
    const auto gaps = sink.gapsMicros(first + 1);  // from the first frame after the forced one
    ASSERT_GE(gaps.size(), static_cast<std::size_t>(kFrames - 1));
    const double interval = 1e6 / std::min(c.drawFps, c.captureFps);
    std::vector<std::uint64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double median = static_cast<double>(sorted[sorted.size() / 2]);
    EXPECT_GT(median, 0.6 * interval);
    EXPECT_LT(median, 1.5 * interval);
    EXPECT_GE(sorted.front(), 750'000u / static_cast<unsigned>(c.captureFps));
    capturer->stop();
  }
}

TEST_F(X11ScreenCaptureTest, FramesAreSkippedWhileEveryBufferIsHeldDownstream) {
  showPattern("200x100+100+100", "bars", 60);
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 60, .showsCursor = false});
  std::mutex mutex;
  std::vector<CapturedFrame> held;  // the whole queue depth, kept by a slow consumer
  capturer->onFrame = [&](const CapturedFrame& frame) {
    std::lock_guard lock(mutex);
    held.push_back(frame);
  };
  capturer->start();
  const auto heldCount = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (heldCount() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(heldCount(), 6u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heldCount(), 6u);  // the client kept drawing, but there was no buffer to draw into
  {
    std::lock_guard lock(mutex);
    held.erase(held.begin(), held.begin() + 3);
  }
  const auto resumed = std::chrono::steady_clock::now() + 5s;
  while (heldCount() < 6 && std::chrono::steady_clock::now() < resumed) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(heldCount(), 6u);
  capturer->stop();
}

TEST_F(X11ScreenCaptureTest, CursorAppearsOnlyWhenShown) {
  desktop->movePointer(300, 300);
  makeCapturer({.maxWidth = 1600, .maxHeight = 600, .frameRate = 30, .colorMode = VideoColorMode::yuv444,
                .showsCursor = false});
  auto brightAround = [](const PixelBuffer& buffer, int cx, int cy) {
    int bright = 0;
    for (int y = cy - 12; y <= cy + 12; ++y) {
      for (int x = cx - 12; x <= cx + 12; ++x) bright += at(buffer, 0, x, y, 4)[1] > 100 ? 1 : 0;
    }
    return bright;
  };
  capturer->start();
  ASSERT_TRUE(sink.waitForCount(1));
  EXPECT_EQ(brightAround(sink.latest()->pixelBuffer, 300, 300), 0);
  desktop->movePointer(310, 310);  // not drawn: moving it changes nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.count(), 1);

  capturer->updateShowsCursor(true);
  ASSERT_TRUE(sink.waitForCount(2));
  EXPECT_GT(brightAround(sink.latest()->pixelBuffer, 310, 310), 10);
  desktop->movePointer(500, 400);  // drawn: a move is a new frame with the pointer elsewhere
  ASSERT_TRUE(sink.waitForCount(3));
  EXPECT_EQ(brightAround(sink.latest()->pixelBuffer, 310, 310), 0);
  EXPECT_GT(brightAround(sink.latest()->pixelBuffer, 500, 400), 10);
}

}  // namespace
}  // namespace kelvarin
