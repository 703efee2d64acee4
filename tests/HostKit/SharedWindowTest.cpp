// Single-window sharing in the capture layer, and window screenshots, over the scripted desktop.
#include <gtest/gtest.h>

#include <variant>

#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/WindowScreenshot.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeSystemAudioSource.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::FakeScreenSource;
using platform::PixelFormat;
using platform::ScreenDisplay;
using platform::ScreenWindow;
using Kind = SharedWindowChange::Kind;

// The fixed pid 4242 and origin (10, 20) are what later tests expect back as the shared window's
// pid and frame, so changing them here breaks those checks. bundleID stays unset; a test that
// needs one assigns it afterwards.
ScreenWindow appWindow(std::uint32_t id, std::string title, std::optional<std::string> app, int width, int height,
                       bool onScreen = true) {
  ScreenWindow w;
  w.id = id;
  w.title = std::move(title);
  w.appName = std::move(app);
  w.pid = 4242;
  w.x = 10;
  w.y = 20;
  w.width = width;
  w.height = height;
  w.isOnScreen = onScreen;
  return w;
}

// Each expected size follows the same order: round the points, double them, raise to the 320x240
// floor, scale down to fit the limits, then drop to even numbers. The floors work per axis, so
// 100x50 becomes 320x240 and does not keep its 2:1 shape.
TEST(WindowCaptureSizeTest, TwicePointsWithFloorsFittedIntoLimits) {
  struct Case {
    double width, height;
    std::int64_t maxWidth, maxHeight;
    CaptureSize expected;
  };
  // For 1600x1000 the doubled size is 3200x2000; the tighter limit is 1080/2000 = 0.54, which
  // gives 1728x1080. For 1000x1001 the factor is 1080/2002, so the width comes to about 1078.9 and
  // ends as the even 1078.
  const Case cases[] = {
      {800, 600, 5120, 2880, {1600, 1200}},  // twice the points whatever the display's scale
      {100, 50, 5120, 2880, {320, 240}},     // both floors
      {1600, 1000, 1920, 1080, {1728, 1080}},
      {300, 119, 5120, 2880, {600, 240}},    // up to 119 points high: 240
      {300, 120, 5120, 2880, {600, 240}},    // from 120 on: twice
      {300, 119.4, 5120, 2880, {600, 240}},  // rounded first
      {300, 121, 5120, 2880, {600, 242}},
      {300.5, 200.5, 5120, 2880, {602, 402}},  // halves away from zero
      {1000, 1000, 3, 3, {2, 2}},              // at least 2
      {1000, 1001, 1920, 1080, {1078, 1080}},  // fitted, then even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowCaptureSize({0, 0, c.width, c.height}, c.maxWidth, c.maxHeight), c.expected)
        << c.width << "x" << c.height << " in " << c.maxWidth << "x" << c.maxHeight;
  }
}

// Order matters because several rules can match the same input: absence is tested first, then
// hidden, then a missing previous frame, then size, and position last. A frame is returned only
// for resized and moved, and it is the current one, not the previous one.
TEST(ClassifySharedWindowChangeTest, FirstRuleThatApplies) {
  const WindowFrame previous{100, 100, 400, 300};
  // Wraps the snapshot in an optional so that table rows can hold either a window state or
  // std::nullopt for a window that is gone.
  const auto snapshot = [](WindowFrame frame, bool onScreen = true) {
    return std::optional<SharedWindowSnapshot>(SharedWindowSnapshot{frame, onScreen});
  };
  struct Case {
    const char* name;
    std::optional<WindowFrame> previous;
    std::optional<SharedWindowSnapshot> current;
    SharedWindowChange expected;
  };
  // With the tolerance of 1.0 passed below, a shift of exactly 1 on both axes still counts as
  // unchanged, while 1.5 on one axis is a move. The row at (150, 150) with width 402 has both
  // moved and grown, and must come out as resized.
  const Case cases[] = {
      {"absent is closed", previous, std::nullopt, {Kind::closed, std::nullopt}},
      {"minimised is hidden", previous, snapshot(previous, false), {Kind::hidden, std::nullopt}},
      {"no width is hidden", previous, snapshot({100, 100, 0.5, 300}), {Kind::hidden, std::nullopt}},
      {"no previous frame", std::nullopt, snapshot(previous), {Kind::resized, previous}},
      {"moved exactly 1", previous, snapshot({101, 99, 400, 300}), {Kind::unchanged, std::nullopt}},
      {"moved 1.5", previous, snapshot({101.5, 100, 400, 300}), {Kind::moved, WindowFrame{101.5, 100, 400, 300}}},
      {"moved 2 down", previous, snapshot({100, 102, 400, 300}), {Kind::moved, WindowFrame{100, 102, 400, 300}}},
      {"resize beats move", previous, snapshot({150, 150, 402, 300}), {Kind::resized, WindowFrame{150, 150, 402, 300}}},
      {"height change", previous, snapshot({100, 100, 400, 298}), {Kind::resized, WindowFrame{100, 100, 400, 298}}},
      {"still", previous, snapshot(previous), {Kind::unchanged, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifySharedWindowChange(c.previous, c.current, 1.0), c.expected) << c.name;
  }
}

TEST(ShareableWindowsTest, FiltersTrimsAndLabels) {
  // This window lacks both a program name and a pid, and must be left out even though its title
  // and size would qualify.
  ScreenWindow noApp = appWindow(6, "Orphan", std::nullopt, 400, 300);
  noApp.pid.reset();
  ScreenWindow fromBundle = appWindow(9, "Doc", "editor", 400, 300);
  fromBundle.bundleID = "org.example.editor";
  // Only 8, 9 and 10 survive, in input order. Windows 1 and 2 each miss the 160x120 minimum by one
  // point on a single axis, and 4 and 5 are dropped although they are large, visible and titled,
  // because of the program they belong to.
  const std::vector<ScreenWindow> windows{
      appWindow(1, "Narrow", "app", 159, 400),
      appWindow(2, "Low", "app", 400, 119),
      appWindow(3, "Off screen", "app", 400, 300, false),
      appWindow(4, "Viewer", "kelvarin-client", 800, 600),
      appWindow(5, "Curtain", "kelvarin-host", 800, 600),
      noApp,
      appWindow(7, "", "", 400, 300),                 // nothing to call it
      appWindow(8, " \t Report\n", "writer", 160, 120),  // smallest listed, title trimmed
      fromBundle,
      appWindow(10, "  ", "terminal", 400, 300),  // listed under its program's name
  };
  const auto list = shareableWindows(windows);
  ASSERT_EQ(list.size(), 3u);
  // Window 8 was given no bundleID, so the program name "writer" stands in for it; window 9 below
  // keeps its own.
  EXPECT_EQ(list[0], (ShareableWindowInfo{.windowID = 8, .title = "Report", .appName = "writer",
                                          .bundleID = Text("writer"), .width = 160, .height = 120, .isOnScreen = true}));
  EXPECT_EQ(list[1].bundleID, Text("org.example.editor"));
  EXPECT_EQ(list[2].title, Text("terminal"));

  // The label falls back in steps: program and title, then whichever of the two is present, then
  // the window number. The 1x1 size shows that labelling does not depend on the listing minimum.
  EXPECT_EQ(windowLabel(appWindow(1, "Notes", "editor", 1, 1)), "editor — Notes");
  EXPECT_EQ(windowLabel(appWindow(1, "Notes", std::nullopt, 1, 1)), "Notes");
  EXPECT_EQ(windowLabel(appWindow(1, "", "editor", 1, 1)), "editor");
  EXPECT_EQ(windowLabel(appWindow(77, "", "", 1, 1)), "Window #77");
}

// The display has scale 1 on purpose: a reported scale of 2 can then only come from the window
// rule of two pixels per point. Window 10 doubles to 1600x1200, while window 11 is small enough to
// hit both size floors.
class SharedWindowCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenDisplay main;
    main.id = 1;
    main.width = 1920;
    main.height = 1080;
    main.isMain = true;
    main.modePixelScale = 1;
    main.backingScale = 1;
    source.setDisplays({main});
    source.setWindows({appWindow(10, "Notes", "editor", 800, 600), appWindow(11, "Mail", "mailer", 100, 50)});
  }
  // The size limits are overwritten whatever the caller passes; other configuration fields, such
  // as colour mode and frame rate, are kept.
  std::shared_ptr<ScreenCapturer> make(ScreenCapturer::Configuration configuration = {}) {
    configuration.maxWidth = 5120;
    configuration.maxHeight = 2880;
    capturer = std::make_shared<ScreenCapturer>(configuration, source, clock);
    return capturer;
  }
  // Turns a ScreenCapturerError into its text so that messages can be compared directly.
  // Exceptions that are not of this type pass through, which is why the stream start failure below
  // is checked with EXPECT_THROW instead.
  std::string failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const ScreenCapturerError& error) {
      return error.description();
    }
    return "no failure";
  }

  FakeScreenSource source;
  ManualClock clock;
  // Declared after source and clock so that it is released before them, since members are
  // destroyed in reverse order.
  std::shared_ptr<ScreenCapturer> capturer;
};

TEST_F(SharedWindowCapturerTest, LiveSwitchCapturesTheWindowAloneAndRestartReportsTheDisplayScale) {
  make();
  capturer->start();
  // Switching while the display is being captured opens a second stream for the window and stops
  // the first, so two entries are expected, with pixel format and queue depth carried over.
  const auto [info, frame] = capturer->selectShareWindow(10);
  EXPECT_EQ(info.displayName, "[窗口隐私] editor — Notes");
  EXPECT_EQ(info.scaleFactor, 2.0);
  EXPECT_EQ(info.displayID, 1u);
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 1200);
  EXPECT_EQ(frame, (WindowFrame{10, 20, 800, 600}));
  EXPECT_EQ(capturer->activeSharedWindowID(), 10u);
  EXPECT_EQ(capturer->activeSharedWindowPID(), 4242);
  const auto streams = source.streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].stopped);
  EXPECT_EQ(streams[1].spec.windowID, 10u);
  EXPECT_TRUE(streams[1].spec.maskedWindowIDs.empty());
  EXPECT_EQ(streams[1].spec.format, streams[0].spec.format);
  EXPECT_EQ(streams[1].spec.queueDepth, streams[0].spec.queueDepth);

  capturer->start();  // a restart in single-window mode looks the window up again
  const auto restarted = capturer->streamInfo();
  ASSERT_TRUE(restarted);
  // The restarted stream still captures window 10, but the reported scale now comes from the
  // display, 1.0, and no longer the 2.0 reported by the live switch.
  EXPECT_EQ(restarted->scaleFactor, 1.0);
  EXPECT_EQ(restarted->displayName, "[窗口隐私] editor — Notes");
  EXPECT_EQ(source.streams().back().spec.windowID, 10u);
}

TEST_F(SharedWindowCapturerTest, SwitchWithoutStreamUsesTheStartFormatTable) {
  ScreenCapturer::Configuration configuration;
  configuration.colorMode = VideoColorMode::yuv444;
  configuration.frameRate = 120;
  make(configuration);
  // No start() came before this, so there is no running stream to copy format and queue depth
  // from; both have to follow from the configuration.
  capturer->selectShareWindow(11);
  const auto streams = source.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].spec.format, PixelFormat::BGRA);  // what a 4:4:4 stream description promises
  EXPECT_EQ(streams[0].spec.queueDepth, captureQueueDepth(120));
  // Window 11 is 100x50 points; doubled that is 200x100, which both floors raise to 320x240.
  EXPECT_EQ(streams[0].spec.width, 320);
  EXPECT_EQ(streams[0].spec.height, 240);
}

TEST_F(SharedWindowCapturerTest, FailuresLeaveStreamAndFieldsAsTheyWere) {
  make();
  capturer->start();
  const auto before = capturer->streamInfo();
  EXPECT_EQ(failureOf([&] { capturer->selectShareWindow(99); }), "找不到指定窗口 (windowID=99)");
  // The injected failure stays in force until it is cleared with std::nullopt two lines down.
  source.failStart("no composite");
  EXPECT_THROW(capturer->selectShareWindow(10), platform::ScreenSourceError);
  source.failStart(std::nullopt);
  EXPECT_EQ(capturer->streamInfo(), before);
  EXPECT_FALSE(capturer->activeSharedWindowID());
  // The display stream must survive both failed switches, so a switch may not stop the old stream
  // before the new one has started.
  EXPECT_EQ(source.streams().size(), 1u);
  EXPECT_FALSE(source.streams()[0].stopped);
  EXPECT_EQ(failureOf([&] { capturer->resizeSharedWindowCapture({0, 0, 500, 500}); }),
            "no active shared-window capture");
}

TEST_F(SharedWindowCapturerTest, ClosedWindowStopsCaptureAndIsNeverReplacedByTheDisplay) {
  make();
  capturer->start();
  capturer->selectShareWindow(10);
  // Replaces the whole window list, so window 10 is now gone while it is still the selected one.
  source.setWindows({appWindow(11, "Mail", "mailer", 100, 50)});
  EXPECT_FALSE(capturer->sharedWindowSnapshot(10));
  EXPECT_EQ(failureOf([&] { capturer->start(); }), "共享窗口已关闭 (windowID=10)，已停止采集以保护隐私");
  EXPECT_FALSE(capturer->isCapturing());
  // A display stream has no windowID, so this loop fails if one is still running after the window
  // closed.
  for (const auto& stream : source.streams()) EXPECT_TRUE(stream.stopped || stream.spec.windowID);

  // Leaving single-window mode takes this explicit call with no window; start() alone refuses, as
  // shown above.
  const auto [info, frame] = capturer->selectShareWindow(std::nullopt);  // back to the display
  EXPECT_FALSE(frame);
  EXPECT_EQ(info.displayName, "Main Display");
  EXPECT_FALSE(source.streams().back().spec.windowID);
}

TEST_F(SharedWindowCapturerTest, ResizeAppliesTheNewSizeToTheRunningStream) {
  make();
  capturer->start();
  capturer->selectShareWindow(10);
  // The new frame goes through the same doubling, 1000x700 to 2000x1400, and is applied as an
  // update to the running stream.
  const auto info = capturer->resizeSharedWindowCapture({10, 20, 1000, 700});
  EXPECT_EQ(info.width, 2000);
  EXPECT_EQ(info.height, 1400);
  EXPECT_EQ(info.scaleFactor, 2.0);
  EXPECT_EQ(capturer->activeSharedWindowFrame(), (WindowFrame{10, 20, 1000, 700}));
  source.flush();
  const auto updates = source.streams().back().updates;
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().width, 2000);
  // The update must still name the window; without it the resized stream would no longer be tied
  // to window 10.
  EXPECT_EQ(updates.back().windowID, 10u);
}

TEST(WindowScreenshotTest, PicksWindowThenDisplayAndSizesByScale) {
  FakeScreenSource source;
  ScreenDisplay main;
  main.id = 1;
  main.width = 1280;
  main.height = 720;
  main.isMain = true;
  // With the minimum scale 2.0 the 400x300 window gives 800x600, and with 3.0 it is 1200 wide. In
  // the display fallback the minimum is 1.0, so the width stays 1280 rather than 640.
  main.modePixelScale = 0.5;  // below 1: the minimum scale or 1 decides
  source.setDisplays({main});
  source.setWindows({appWindow(10, "Notes", "editor", 400, 300)});

  auto window = WindowScreenshot::capture(source, 10, 1, 2.0);
  ASSERT_TRUE(std::holds_alternative<WindowScreenshot::Picture>(window));
  EXPECT_EQ(std::get<WindowScreenshot::Picture>(window).width, 800);
  EXPECT_EQ(std::get<WindowScreenshot::Picture>(window).height, 600);
  EXPECT_FALSE(source.stills().back().showsCursor);
  EXPECT_EQ(source.stills().back().windowID, 10u);
  const auto& jpeg = std::get<WindowScreenshot::Picture>(window).jpeg;
  // Guards the two index reads below, which would be out of bounds on an empty result.
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);  // start of image

  auto larger = WindowScreenshot::capture(source, 10, std::nullopt, 3.0);
  EXPECT_EQ(std::get<WindowScreenshot::Picture>(larger).width, 1200);

  auto gone = WindowScreenshot::capture(source, 99, 1, 1.0);  // falls back to the whole display
  ASSERT_TRUE(std::holds_alternative<WindowScreenshot::Picture>(gone));
  EXPECT_EQ(std::get<WindowScreenshot::Picture>(gone).width, 1280);
  EXPECT_FALSE(source.stills().back().windowID);

  auto neither = WindowScreenshot::capture(source, std::nullopt, std::nullopt, 1.0);
  ASSERT_TRUE(std::holds_alternative<WindowScreenshot::Failure>(neither));
  EXPECT_EQ(std::get<WindowScreenshot::Failure>(neither).description(), "找不到要截图的窗口");

  // The same injected failure also applies to stills, and its text is appended to the failure
  // description.
  source.failStart("BadMatch");
  auto failed = WindowScreenshot::capture(source, 10, 1, 1.0);
  EXPECT_EQ(std::get<WindowScreenshot::Failure>(failed).description(), "截图失败：BadMatch");
}

// 0.3 points at scale 2 is 0.6, which truncates to 0 and is raised to 1, as is a plain 0.
TEST(WindowScreenshotTest, DimensionsTruncateAndNeverReachZero) {
  EXPECT_EQ(WindowScreenshot::pictureDimension(400.45, 2.0), 800);  // 800.9 → 800
  EXPECT_EQ(WindowScreenshot::pictureDimension(0.3, 2.0), 1);
  EXPECT_EQ(WindowScreenshot::pictureDimension(0, 2.0), 1);
  EXPECT_EQ(WindowScreenshot::Failure{WindowScreenshot::Failure::Kind::encode}.description(), "截图编码失败");
  // An NV12 buffer yields no JPEG, so the result tests false.
  EXPECT_FALSE(WindowScreenshot::encodeJPEG(platform::PixelBuffer::allocate(PixelFormat::NV12, 16, 16)));
}

}  // namespace
}  // namespace kelvarin
