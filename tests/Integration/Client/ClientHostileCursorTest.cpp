// kelvarin-client as a process on a private Xvfb desktop against a scripted host that abuses the cursor feed:
// every half second a new cursor shape whose picture is one pixel but whose announced size is 12000 × 12000
// points, and once a small PNG file whose header declares a picture of 60000 × 60000 pixels. The client's
// memory stays near where it was, its window goes on drawing the host's picture, and the cursor it shows is
// small.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "Client/CursorPictures.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Integration/Client/CannedVideo.h"
#include "ProgramProcess.h"
#include "TestFiles.h"
#include "XDesktop.h"

namespace kelvarin::test::hostile_cursor {
namespace {

using namespace std::chrono_literals;
using testing::XDesktop;

constexpr int kStreamWidth = 640;
constexpr int kStreamHeight = 360;
constexpr int kFramesEach = 8;
constexpr auto kLimit = 30s;
constexpr std::size_t kMiB = 1024 * 1024;

// Sends the host's cursor shapes on a thread of its own, one every half second, until stopped.
class CursorFlood {
 public:
  explicit CursorFlood(ScriptedHost& host) : host_(host), thread_([this] { run(); }) {}
  ~CursorFlood() { stop(); }

  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  void run() {
    const Bytes onePixel = solidPng(1, 1);
    const Bytes bomb = pngDeclaring(60000, 60000);
    std::unique_lock guard(mutex_);
    for (int i = 0; !stopping_; ++i) {
      // The flood's own cadence: a new shape every half second.
      // (The record is not named: X11's headers, which a test compiled before this one may include, define
      // its name as a macro.)
      host_.send(ControlMessage::cursorShape({
          .hash = Text("hostile-" + std::to_string(i)), .width = 12000, .height = 12000, .hotSpotX = 6000,
          .hotSpotY = 6000, .pngData = i == 1 ? bomb : onePixel, .isHidden = false}));
      ++sent_;
      changed_.wait_for(guard, 500ms, [&] { return stopping_; });
    }
  }

  ScriptedHost& host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(ClientHostileCursorTest, OversizedCursorShapesLeaveMemoryAndTheWindowAlone) {
  testing::DesktopEnvironment desktop(
      testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = true});
  // One stream: the bars before the flood, their mirror image and the bars again at two moments of it.
  const auto frames = encodePictures({colourBars(kStreamWidth, kStreamHeight),
                                      colourBars(kStreamWidth, kStreamHeight, true),
                                      colourBars(kStreamWidth, kStreamHeight)},
                                     kFramesEach);
  ASSERT_EQ(frames.size(), 3u * kFramesEach);
  StreamInfo info = ScriptedHost::streamInfo();
  info.width = kStreamWidth;
  info.height = kStreamHeight;
  ScriptedHost host({.streamInfo = info, .videoConfig = cannedVideoConfig(frames, kStreamWidth, kStreamHeight)});

  testing::ProgramProcess client(
      KELVARIN_CLIENT_PROGRAM,
      {"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
       std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio", "--fps", "30"},
      {.display = desktop.display(), .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"}});
  XDesktop screen(desktop.display());
  ASSERT_TRUE(screen.waitForWindow("Kelvarin", kLimit)) << client.transcript();
  ASSERT_TRUE(client.waitForLine(testing::ProgramProcess::Stream::out, "decoder ready: .*", kLimit))
      << client.transcript();
  ASSERT_TRUE(testing::waitUntil([&] { return host.udpFlowReady(); }, kLimit)) << client.transcript();

  // What the window shows where it is now (while it moves to take the stream's shape, part of it may be off
  // the screen, where there is nothing to read).
  const auto reading = [&](bool mirrored) {
    const auto window = screen.findWindow("Kelvarin");
    if (!window) return testing::BarsReading{.description = "(no window)"};
    try {
      return testing::readBars(screen, *window, mirrored);
    } catch (const std::exception& error) {
      return testing::BarsReading{.description = error.what()};
    }
  };
  const auto shows = [&](bool mirrored) { return reading(mirrored).matches; };
  // The frames of one picture, in the stream's order.
  const auto sendPicture = [&](std::size_t picture) {
    for (std::size_t i = picture * kFramesEach; i < (picture + 1) * kFramesEach; ++i) {
      host.sendFrameOverUDP(static_cast<std::uint32_t>(i + 1), frames[i].isKeyframe, frames[i].data);
    }
  };
  // The stream's first picture on screen before the flood: what the client holds for a live stream is the
  // starting point.
  sendPicture(0);
  ASSERT_TRUE(testing::waitUntil([&] { return shows(false); }, kLimit))
      << reading(false).description << "\n" << client.transcript();
  const std::size_t baseline = testing::residentBytes(client.pid());
  ASSERT_GT(baseline, 0u);
  std::size_t peak = baseline;
  const auto sample = [&] {
    peak = std::max(peak, testing::residentBytes(client.pid()));
    return peak;
  };

  CursorFlood flood(host);
  // Two shapes in, and again some shapes later, the next picture: the window goes on drawing what arrives.
  std::vector<std::chrono::milliseconds> shownAfter;
  for (const auto& step : {std::pair<std::size_t, int>{1, 3}, {2, 10}}) {
    const std::size_t picture = step.first;
    const int shapes = step.second;
    const bool mirrored = picture == 1;
    ASSERT_TRUE(testing::waitUntil([&] { return sample() && flood.sent() >= shapes; }, kLimit));
    sendPicture(picture);
    const auto sentAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::waitUntil([&] { return sample() && shows(mirrored); }, kLimit))
        << "picture " << picture << " not shown: " << reading(mirrored).description << "\nresident " << peak / kMiB
        << " MiB (from " << baseline / kMiB << ")\n" << client.transcript();
    shownAfter.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt));
  }

  // Over the window the cursor is the host's one-pixel picture, shown at four times its size.
  const auto window = screen.findWindow("Kelvarin");
  ASSERT_TRUE(window);
  screen.movePointer(window->x + window->width / 2, window->y + window->height / 2);
  std::optional<std::pair<int, int>> cursor;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        sample();
        cursor = screen.cursorSize();
        return cursor == std::pair(4, 4);
      },
      kLimit))
      << "cursor " << (cursor ? std::to_string(cursor->first) + "x" + std::to_string(cursor->second) : "unknown");

  ASSERT_TRUE(testing::waitUntil([&] { return sample() && flood.sent() >= 14; }, kLimit));
  flood.stop();
  sample();
  EXPECT_LT(peak - baseline, 300 * kMiB) << "resident " << peak / kMiB << " MiB, from " << baseline / kMiB << " MiB";
  RecordProperty("residentMiBBefore", static_cast<int>(baseline / kMiB));
  RecordProperty("residentMiBPeak", static_cast<int>(peak / kMiB));
  RecordProperty("shapes", flood.sent());
  RecordProperty("picturesShownAfterMillis",
                 std::to_string(shownAfter.front().count()) + "," + std::to_string(shownAfter.back().count()));
  EXPECT_EQ(client.stop(), 0) << client.transcript();
}

}  // namespace
}  // namespace kelvarin::test::hostile_cursor
