/*
 * Checks how ScreenCapturer turns a configuration and start arguments into a capture stream, keeps
 * that stream in step with live changes, and passes on frames and sound. The `CaptureRules` tests
 * call the sizing, format and window rules directly; the fixture tests run a capturer against a
 * fake screen source, a fake sound source and a clock set by hand. Capturer and fakes work on
 * queues of their own, so a test acts, waits with `flush()` or `eventually`, and only then reads
 * the recorded streams, the log or what its callbacks collected.
 */
#include "Support/Eventually.h"
#include "KelvarinHostKit/ScreenCapturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <atomic>
#include <future>
#include <cmath>
#include <mutex>
#include <thread>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeSystemAudioSource.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::FakeScreenSource;
using platform::FrameStatus;
using platform::PixelFormat;
using platform::ScreenDisplay;
using platform::ScreenWindow;

// Collects what the capturer writes to the system log.
class LogRecorder {
 public:
  struct Entry {
    SystemLog::Level level;
    std::string subsystem, category, message;
  };
  LogRecorder() {
    // The sink belongs to the whole process and holds this recorder, so two recorders cannot be in
    // use at once, and the destructor has to take it out before the entries go.
    SystemLog::setSink([this](SystemLog::Level level, std::string_view subsystem, std::string_view category,
                              std::string_view message) {
      std::lock_guard lock(mutex_);
      // Copied, because the views need not outlive the call. The lock is there because lines can
      // come from the capture queues while a test reads.
      entries_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
    });
  }
  ~LogRecorder() { SystemLog::setSink({}); }
  // Returns copies, so the caller can go through them while more lines arrive.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.message);
    return out;
  }
  // True only for an exact match of text, level, subsystem and category. The level defaults to
  // info, so a check for an error line has to name it or it fails even when the text is there.
  bool contains(const std::string& message, SystemLog::Level level = SystemLog::Level::info) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.message == message && entry.level == level && entry.subsystem == "com.kelvarin.core" &&
          entry.category == "capture") {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

using test::eventually;

// `width` and `height` are sizes before scaling; `modeScale` gives the pixels per unit and fills
// both scale fields. Without a name the capturer makes one up, such as `Main Display` or `Display
// 9`.
ScreenDisplay display(std::uint32_t id, int width, int height, bool isMain, std::optional<std::string> name = {},
                      double modeScale = 1) {
  ScreenDisplay d;
  d.id = id;
  d.width = width;
  d.height = height;
  d.isMain = isMain;
  d.name = std::move(name);
  d.modePixelScale = modeScale;
  d.backingScale = modeScale;
  return d;
}

// Either name may be missing, a case the rule for client windows has to cope with.
ScreenWindow window(std::uint32_t id, std::optional<std::string> appName, std::optional<std::string> bundleID = {}) {
  ScreenWindow w;
  w.id = id;
  w.appName = std::move(appName);
  w.bundleID = std::move(bundleID);
  w.width = 100;
  w.height = 100;
  return w;
}

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Display 1 is 1512 x 982 at scale 2, so 3024 x 1964 pixels, and several expected sizes below
    // follow from that. Display 2 has scale 1.
    source.setDisplays({display(1, 1512, 982, true, std::nullopt, 2), display(2, 1920, 1080, false, "DUMMY1")});
  }
  // Work a capturer queued may hold the last reference to it and still use the source: the fixture (and
  // the source with it) goes only once every capturer it made has been destroyed.
  void TearDown() override {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard guard(lifetimes->mutex);
      return lifetimes->alive == 0;
    })) << "a capturer outlived its test";
  }
  // Wraps a capturer so that its end is counted. The count drops only after `delete` has returned,
  // so zero means that no destructor is still using the source.
  std::shared_ptr<ScreenCapturer> tracked(ScreenCapturer* capturer) {
    {
      std::lock_guard guard(lifetimes->mutex);
      ++lifetimes->alive;
    }
    // The deleter runs on whichever thread drops the last reference. It keeps its own share of the
    // counter, because the fixture may go as soon as the count is zero, while this thread still
    // holds the lock.
    return std::shared_ptr<ScreenCapturer>(capturer, [lifetimes = lifetimes](ScreenCapturer* gone) {
      delete gone;
      std::lock_guard guard(lifetimes->mutex);
      --lifetimes->alive;
    });
  }
  // Gives the capturer no sound source; the audio tests have a maker of their own.
  std::shared_ptr<ScreenCapturer> make(ScreenCapturer::Configuration configuration = {}) {
    return tracked(new ScreenCapturer(configuration, source, clock));
  }

  struct Lifetimes {
    std::mutex mutex;
    int alive = 0;
  };
  std::shared_ptr<Lifetimes> lifetimes = std::make_shared<Lifetimes>();
  LogRecorder log;
  FakeScreenSource source;
  // Moves only when a test sets it, so exact time stamps can be expected.
  ManualClock clock{5'000'000};
};

// The size times the scale is shrunk to fit the limits with its shape kept, then each side is cut
// to an even number of at least 2. For 1512 x 982 at scale 2 that is 3024 x 1964; within 1920 x
// 1080 the height is the tighter limit, 1080 / 1964 = 0.55, which gives 1662.9 x 1080 and so 1662
// x 1080.
TEST(CaptureRules, DisplayCaptureSize) {
  struct Case {
    double w, h, scale;
    std::int64_t maxW, maxH;
    CaptureSize expected;
  };
  const Case cases[] = {
      {1512, 982, 2, 5120, 2880, {3024, 1964}},
      {1512, 982, 2, 1920, 1080, {1662, 1080}},
      {0, 0, 2, 1001, 777, {1001, 777}},     // no size: the limits exactly, odd included
      {1, 1, 1, 5120, 2880, {2, 2}},         // 1 → 2
      {3, 3, 1, 5120, 2880, {2, 2}},         // 3 → 2
      {1663, 1001, 1, 5120, 2880, {1662, 1000}},
      {1920, 1080, 1, 1920, 1080, {1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayCaptureSize(c.w, c.h, c.scale, c.maxW, c.maxH), c.expected) << c.w << "x" << c.h;
  }
}

TEST(CaptureRules, ScaledCaptureSize) {
  // The factor is held to 0.5 through 1: 0.2 acts as 0.5, 1.5 acts as 1, and NaN counts as full
  // size.
  EXPECT_EQ(scaledCaptureSize(0.2, {3024, 1964}), (CaptureSize{1512, 982}));
  EXPECT_EQ(scaledCaptureSize(1.5, {3024, 1964}), (CaptureSize{3024, 1964}));
  EXPECT_EQ(scaledCaptureSize(std::nan(""), {3024, 1964}), (CaptureSize{3024, 1964}));
  // Half would be 500 x 250. Each side is raised to the floor of 640 x 360 by itself, so the shape
  // is not kept.
  EXPECT_EQ(scaledCaptureSize(0.5, {1000, 500}), (CaptureSize{640, 360}));
  // 1440.75 x 810.75 before the cut to even numbers.
  EXPECT_EQ(scaledCaptureSize(0.75, {1921, 1081}), (CaptureSize{1440, 810}));
}

TEST(CaptureRules, QueueDepthAndPixelFormat) {
  // The two rates sit on either side of the step: up to 60 the depth is 6, above it 8.
  EXPECT_EQ(captureQueueDepth(60), 6);
  EXPECT_EQ(captureQueueDepth(61), 8);
  EXPECT_EQ(capturePixelFormat(VideoColorMode::yuv420, VideoDynamicRange::sdr8), PixelFormat::NV12);
  EXPECT_EQ(capturePixelFormat(VideoColorMode::yuv444, VideoDynamicRange::sdr8), PixelFormat::BGRA);
  // HDR10 settles the format by itself; the colour mode makes no difference.
  EXPECT_EQ(capturePixelFormat(VideoColorMode::yuv420, VideoDynamicRange::hdr10), PixelFormat::P010);
  EXPECT_EQ(capturePixelFormat(VideoColorMode::yuv444, VideoDynamicRange::hdr10), PixelFormat::P010);
}

TEST(CaptureRules, ClientProgramWindows) {
  // The app name matches without regard to case, with or without the hyphen, and the bundle ID is
  // enough when there is no name. The host shares the `kelvarin` prefix and must not match, or its
  // windows would be masked too.
  EXPECT_TRUE(isClientProgramWindow(window(1, "Kelvarin-Client")));
  EXPECT_TRUE(isClientProgramWindow(window(1, "kelvarinclient")));
  EXPECT_TRUE(isClientProgramWindow(window(1, std::nullopt, "com.kelvarin.client")));
  EXPECT_FALSE(isClientProgramWindow(window(1, "kelvarin-host")));
  EXPECT_FALSE(isClientProgramWindow(window(1, std::nullopt)));
}

TEST_F(ScreenCapturerTest, StartDescribesTheStreamAndLogsIt) {
  auto capturer = make({.maxWidth = 1920, .maxHeight = 1080, .frameRate = 60});
  capturer->start();
  const auto info = capturer->streamInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->displayID, 1u);
  EXPECT_EQ(info->displayName, "Main Display");
  EXPECT_EQ(info->width, 1662);
  EXPECT_EQ(info->height, 1080);
  // The display's own scale, unchanged although the picture was shrunk to fit 1920 x 1080.
  EXPECT_EQ(info->scaleFactor, 2);
  EXPECT_EQ(info->frameRate, 60);
  EXPECT_EQ(info->colorMode, VideoColorMode::yuv420);
  EXPECT_EQ(info->dynamicRange, VideoDynamicRange::sdr8);
  // Left empty: the capturer describes the display, size, rate and colour of its stream, and none
  // of these.
  EXPECT_FALSE(info->codec || info->accessMode || info->privacyScreenEnabled || info->hostEncodeMillis ||
               info->activeViewerCount);
  const auto streams = source.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].spec.format, PixelFormat::NV12);
  EXPECT_EQ(streams[0].spec.queueDepth, 6);
  EXPECT_EQ(streams[0].spec.width, 1662);
  EXPECT_EQ(capturer->baseCaptureSize(), (CaptureSize{1662, 1080}));
  EXPECT_TRUE(log.contains("capturing display 1 at 1662x1080 @60fps mode=yuv420 range=sdr8 cursor=true audio=false"));
  // Without arguments the prediction uses the configured limits and agrees with the size the start
  // chose.
  EXPECT_EQ(capturer->predictedDisplayCaptureSize(), (CaptureSize{1662, 1080}));
}

TEST_F(ScreenCapturerTest, StartArgumentsAreClampedOrIgnored) {
  auto capturer = make({.maxWidth = 1920, .maxHeight = 1080, .frameRate = 30});
  // Zero and negative values are ignored and the configured ones stay. Other frame rates are held
  // to 15 through 120 at a start: 5 becomes 15 and 500 becomes 120.
  capturer->start({.maxWidth = 0, .frameRate = -4});
  EXPECT_EQ(capturer->configuration().maxWidth, 1920);
  EXPECT_EQ(capturer->configuration().frameRate, 30);
  capturer->start({.frameRate = 5});
  EXPECT_EQ(capturer->configuration().frameRate, 15);
  capturer->start({.frameRate = 500, .dynamicRange = VideoDynamicRange::hdr10});
  EXPECT_EQ(capturer->configuration().frameRate, 120);
  const auto streams = source.streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[0].stopped && streams[1].stopped && !streams[2].stopped);  // a restart stops the old one
  // 120 frames per second is above 60, hence the deeper queue.
  EXPECT_EQ(streams[2].spec.queueDepth, 8);
  EXPECT_EQ(streams[2].spec.frameRate, 120);
  EXPECT_EQ(streams[2].spec.format, PixelFormat::P010);
}

TEST_F(ScreenCapturerTest, StartFailuresCarryTheirTexts) {
  auto capturer = make();
  // Runs a start that must fail and checks the kind, the same text in `description()` and
  // `what()`, and that nothing is capturing afterwards. The injected start and window failures are
  // cleared after use, or they would mask the next one.
  auto expectFailure = [&](ScreenCapturer::StartArguments arguments, ScreenCapturerError::Kind kind,
                           const std::string& text) {
    try {
      capturer->start(arguments);
      ADD_FAILURE() << "start succeeded, expected " << text;
    } catch (const ScreenCapturerError& error) {
      EXPECT_EQ(error.kind(), kind);
      EXPECT_EQ(error.description(), text);
      EXPECT_STREQ(error.what(), text.c_str());
    }
    EXPECT_FALSE(capturer->isCapturing());
  };
  expectFailure({.displayID = 7}, ScreenCapturerError::Kind::displayNotFound, "display 7 is not present");
  EXPECT_EQ(capturer->availableDisplays().size(), 2u);  // refreshed before the display was looked up
  capturer->setVirtualDisplayID(std::nullopt);

  source.failStart("no server");
  expectFailure({.displayID = 2}, ScreenCapturerError::Kind::streamFailure, "startCapture failed: no server");
  EXPECT_EQ(capturer->baseCaptureSize(), (CaptureSize{1920, 1080}));  // got that far
  source.failStart(std::nullopt);

  source.failWindows("query broke");
  expectFailure({}, ScreenCapturerError::Kind::streamFailure, "listing the displays and windows failed: query broke");
  source.failWindows(std::nullopt);

  source.setDisplays({});
  expectFailure({}, ScreenCapturerError::Kind::noDisplays, "no shareable displays were reported");

  // The display list is still empty here, so the expected text also shows that access is checked
  // before the displays are.
  source.setAccess(false);
  expectFailure({}, ScreenCapturerError::Kind::permissionDenied, "X server permission to read the screen has not been granted");
  EXPECT_THROW(capturer->refreshDisplays(), ScreenCapturerError);
}

TEST_F(ScreenCapturerTest, AnUnknownDisplayIsRefusedForThatRequestAlone) {
  auto capturer = make();
  capturer->start({.displayID = 2});
  ASSERT_EQ(source.streams().size(), 1u);
  // A start and a switch to displays that are not there: refused, the running stream untouched and the
  // display it runs on still the one later starts use.
  for (const std::uint32_t unknown : {4'294'967'295u, 3u}) {
    // The width of 640 has to be dropped together with the unknown display it came with; the
    // configuration is checked for that below.
    EXPECT_THROW(capturer->start({.displayID = unknown, .maxWidth = 640}), ScreenCapturerError);
    EXPECT_THROW(capturer->switchDisplay(unknown), ScreenCapturerError);
  }
  EXPECT_EQ(source.streams().size(), 1u);
  EXPECT_FALSE(source.streams()[0].stopped);
  EXPECT_EQ(capturer->configuration().displayID, 2u);
  EXPECT_EQ(capturer->configuration().maxWidth, 1920);
  capturer->start();
  EXPECT_EQ(capturer->streamInfo()->displayID, 2u);

  // The display chosen earlier went away: the main display takes its place.
  source.setDisplays({display(1, 1512, 982, true, std::nullopt, 2)});
  capturer->start();
  EXPECT_EQ(capturer->streamInfo()->displayID, 1u);
  // The stored choice is cleared, not just skipped for this start. Only a display remembered from
  // earlier gives way like this; one named in the request itself is refused, as above.
  EXPECT_FALSE(capturer->configuration().displayID);
}

TEST_F(ScreenCapturerTest, DisplayDescriptorsAndNames) {
  source.setDisplays({display(1, 1512, 982, true, std::nullopt, 2), display(2, 1920, 1080, false, "DUMMY1"),
                      display(9, 800, 600, false), display(40, 393, 852, false, "VIRTUAL")});
  // Set again with display 9 moved, since the helper leaves the origin at its default. The
  // negative x has to come through unchanged.
  source.setDisplays([&] {
    auto displays = source.displays();
    displays[2].originX = -800;
    displays[2].originY = 120;
    return displays;
  }());
  auto capturer = make();
  capturer->setVirtualDisplayID(40);
  const auto descriptors = capturer->refreshDisplays();
  ASSERT_EQ(descriptors.size(), 4u);
  EXPECT_EQ(descriptors[0].name, "Main Display");
  EXPECT_TRUE(descriptors[0].isMain);
  EXPECT_EQ(descriptors[0].scaleFactor, 2);
  EXPECT_EQ(descriptors[1].name, "DUMMY1");
  EXPECT_EQ(descriptors[2].name, "Display 9");
  EXPECT_EQ(descriptors[2].originX, -800);
  EXPECT_EQ(descriptors[2].originY, 120);
  EXPECT_EQ(descriptors[2].width, 800);
  // The capturer's own name for its virtual display wins over the reported `VIRTUAL`.
  EXPECT_EQ(descriptors[3].name, "Kelvarin 虚拟显示器");
  for (const auto& d : descriptors) {
    // Filled in for each display, so an ordinary one says false instead of leaving it open.
    ASSERT_TRUE(d.isVirtual.has_value());
    EXPECT_EQ(*d.isVirtual, d.displayID == 40);
  }
  EXPECT_EQ(capturer->availableDisplays(), descriptors);
  capturer->start({.displayID = 40});
  EXPECT_EQ(capturer->streamInfo()->displayName, "Kelvarin 虚拟显示器");
}

TEST_F(ScreenCapturerTest, PixelScaleSourcesAndPrediction) {
  source.setDisplays({display(1, 1000, 500, true, std::nullopt, 5), display(2, 0, 0, false)});
  auto capturer = make({.maxWidth = 5120, .maxHeight = 2880});
  EXPECT_EQ(capturer->pixelScale(1), 3);  // the mode's scale, clamped to 1…3
  EXPECT_EQ(capturer->predictedDisplayCaptureSize(), (CaptureSize{3000, 1500}));
  // Takes the scale first, then the display. A known scale wins over the mode's, and it is kept
  // for the class, not for one capturer.
  ScreenCapturer::setKnownPixelScale(2, 1);
  EXPECT_EQ(capturer->pixelScale(1), 2);
  // At scale 2 the display has 2000 x 1000 pixels. The width limit is the tighter one, 1001 / 2000
  // = 0.5005, which gives 1001 x 500.5, cut to 1000 x 500.
  EXPECT_EQ(capturer->predictedDisplayCaptureSize(1, 1001, 999), (CaptureSize{1000, 500}));
  // Has to be taken back: kept for the class, it would override the scale of display 1 in tests
  // that run later in the same process.
  ScreenCapturer::setKnownPixelScale(std::nullopt, 1);
  EXPECT_EQ(capturer->pixelScale(1), 3);
  // A display without a size, or one that is not connected: the limits exactly.
  EXPECT_EQ(capturer->predictedDisplayCaptureSize(2, 1001, 777), (CaptureSize{1001, 777}));
  EXPECT_EQ(capturer->predictedDisplayCaptureSize(99, 1001, 777), (CaptureSize{1001, 777}));
  capturer->start({.displayID = 2, .maxWidth = 1001, .maxHeight = 777});
  EXPECT_EQ(source.streams().back().spec.width, 1001);
  EXPECT_EQ(source.streams().back().spec.height, 777);
}

TEST_F(ScreenCapturerTest, OnlyCompleteFramesAreDeliveredWithTheClockTime) {
  auto capturer = make();
  // Both are filled on the capture thread without a lock, so they may be read only after `flush()`
  // has waited for that thread.
  std::vector<CapturedFrame> frames;
  std::vector<std::thread::id> threads;
  capturer->onFrame = [&](const CapturedFrame& frame) {
    frames.push_back(frame);
    threads.push_back(std::this_thread::get_id());
  };
  capturer->start();
  for (auto status : {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::started,
                      FrameStatus::stopped}) {
    // Each sample carries a picture, so it is the status alone that keeps it back.
    source.emitSample(status, true);
  }
  source.emitSample(FrameStatus::complete, false);  // no picture
  // Without this wait a frame might just not have arrived yet, and finding none would prove
  // nothing.
  source.flush();
  EXPECT_TRUE(frames.empty());
  // Set before the frame is emitted: both time stamps are expected to be the clock's reading.
  clock.set(7'654'321);
  source.emitFrame(640, 360);
  source.flush();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());  // on "com.kelvarin.capture"
  EXPECT_EQ(frames[0].presentationTimeMicros, 7'654'321u);
  EXPECT_EQ(frames[0].capturedAtMicros, 7'654'321u);
  EXPECT_EQ(frames[0].width, 640);
  EXPECT_EQ(frames[0].height, 360);
  EXPECT_EQ(frames[0].pixelBuffer.width, 640);
}

TEST_F(ScreenCapturerTest, LiveFrameRateAndCursorChanges) {
  auto capturer = make({.frameRate = 60});
  capturer->updateFrameRate(30);  // no stream: stored only
  EXPECT_EQ(capturer->configuration().frameRate, 30);
  capturer->start();
  capturer->updateFrameRate(30);  // unchanged: nothing
  capturer->updateShowsCursor(true);
  source.flush();
  // The first change came before there was a stream and the other two changed nothing, so no
  // update was sent.
  EXPECT_TRUE(source.streams().back().updates.empty());
  // Live changes go down to 10, while a start goes no lower than 15.
  capturer->updateFrameRate(5);
  EXPECT_EQ(capturer->configuration().frameRate, 10);
  capturer->updateFrameRate(500);
  capturer->updateShowsCursor(false);
  source.flush();
  const auto record = source.streams().back();
  ASSERT_EQ(record.updates.size(), 3u);
  EXPECT_EQ(record.updates[0].frameRate, 10);
  EXPECT_EQ(record.updates[1].frameRate, 120);
  EXPECT_EQ(record.updates[1].queueDepth, 6);  // stays as chosen at start
  EXPECT_FALSE(record.updates[2].showsCursor);

  source.failUpdates("busy");
  capturer->updateFrameRate(20);
  capturer->updateShowsCursor(true);
  source.flush();
  EXPECT_TRUE(log.contains("updateConfiguration(fps) failed: busy", SystemLog::Level::error));
  EXPECT_TRUE(log.contains("updateConfiguration(showsCursor) failed: busy", SystemLog::Level::error));
  EXPECT_EQ(capturer->configuration().frameRate, 20);  // kept although the stream refused it
}

// Live changes come from several threads; the stream must see them in the order they were made and end on
// the settings the capturer describes. Here one change is made while another is on its way to the stream.
TEST_F(ScreenCapturerTest, LiveChangesReachTheStreamInTheOrderTheyWereMade) {
  auto capturer = make({.frameRate = 60});
  capturer->start();
  // Lets only the first update start a thread. That thread's cursor change causes an update of its
  // own, which would otherwise start another.
  std::atomic<bool> interleaved{false};
  // Runs while the capturer is handing over an update, and waits there for the other thread.
  // `updateShowsCursor` must therefore return without waiting for the hand-over in progress, or
  // the test hangs.
  source.onUpdate = [&](const platform::CaptureSpec&) {
    if (interleaved.exchange(true)) return;
    // The frame-rate change is being handed to the stream: another thread changes the cursor now.
    std::thread([&] { capturer->updateShowsCursor(false); }).join();
  };
  capturer->updateFrameRate(30);
  source.flush();
  const auto spec = capturer->streamSpec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->frameRate, 30);
  EXPECT_FALSE(spec->showsCursor);
  const auto record = source.streams().back();
  ASSERT_EQ(record.updates.size(), 2u);
  EXPECT_EQ(record.updates[0].frameRate, 30);
  // The cursor change was made after this update, so it must not show here; it arrives as the
  // second one.
  EXPECT_TRUE(record.updates[0].showsCursor);
  EXPECT_EQ(record.spec, *spec);  // the stream ends on what the capturer describes
}

TEST_F(ScreenCapturerTest, BandwidthDrivenResolution) {
  source.setDisplays({display(1, 1512, 982, true, std::nullopt, 2)});
  auto capturer = make({.maxWidth = 5120, .maxHeight = 2880});
  EXPECT_FALSE(capturer->updateResolution(0.5));  // nothing runs
  capturer->start();
  EXPECT_FALSE(capturer->updateResolution(1.5));  // already at the base size
  // 0.2 is raised to 0.5, half of the base size 3024 x 1964. The result is the new size, and empty
  // when nothing changes.
  EXPECT_EQ(capturer->updateResolution(0.2), (CaptureSize{1512, 982}));
  EXPECT_EQ(capturer->streamInfo()->width, 1512);
  EXPECT_EQ(capturer->streamInfo()->height, 982);
  source.flush();
  EXPECT_EQ(source.streams().back().spec.width, 1512);
  EXPECT_TRUE(log.contains("BWE scaled capture resolution to 1512x982"));
  EXPECT_FALSE(capturer->updateResolution(0.3));  // still 0.5 of the base
  source.failUpdates("nope");
  // NaN counts as full size, so this goes back to the base. The new size is returned although the
  // stream refuses the update; the refusal is only logged.
  EXPECT_EQ(capturer->updateResolution(std::nan("")), (CaptureSize{3024, 1964}));
  source.flush();
  EXPECT_TRUE(log.contains("updateConfiguration(resolution) failed: nope", SystemLog::Level::error));

  // A small display is enlarged to the floor.
  source.setDisplays({display(1, 1000, 500, true)});
  // Scale 1 this time, so half would be 500 x 250, below the floor. Updates are still set to fail,
  // which affects neither the start nor the returned size.
  capturer->start();
  EXPECT_EQ(capturer->updateResolution(0.5), (CaptureSize{640, 360}));
}

TEST_F(ScreenCapturerTest, StopKeepsTheDescriptionAndLogsOnlyWhenRunning) {
  auto capturer = make();
  capturer->stop();
  EXPECT_TRUE(log.messages().empty());
  capturer->start();
  capturer->stop();
  EXPECT_TRUE(source.streams().back().stopped);
  EXPECT_TRUE(log.contains("capture stopped"));
  // The description outlives the stream, so having one is no sign that a capture runs.
  EXPECT_TRUE(capturer->streamInfo().has_value());
  EXPECT_FALSE(capturer->isCapturing());
}

TEST_F(ScreenCapturerTest, StreamEndedByTheDesktopIsLoggedAndReported) {
  auto capturer = make();
  std::string reported;
  // Called from the stream's queue; the `flush()` below waits for it before `reported` is read.
  capturer->onStreamStopped = [&](const std::string& reason) { reported = reason; };
  capturer->start();
  source.stopWithError("display unplugged");
  source.flush();
  EXPECT_TRUE(log.contains("capture stream stopped: display unplugged", SystemLog::Level::error));
  EXPECT_EQ(reported, "display unplugged");
  // Only the callback and the log tell of the end. An owner that just asks `isCapturing()` would
  // miss it.
  EXPECT_TRUE(capturer->isCapturing());  // fields stay as they were
}

TEST_F(ScreenCapturerTest, WindowsKeptOutOfTheCapture) {
  source.setWindows({window(10, "xterm"), window(11, "kelvarin-client"), window(12, "privacy"),
                     window(13, std::nullopt, "com.kelvarin.client")});
  auto capturer = make();
  capturer->setExcludedWindowIDs({12});
  capturer->start();
  // 11 is kept out by its app name, 13 by its bundle ID and 12 because it was asked for; xterm
  // stays visible. The stream gets the three in ascending order.
  EXPECT_EQ(source.streams().back().spec.maskedWindowIDs, (std::vector<std::uint32_t>{11, 12, 13}));
  // Holds only the windows recognised as the client's, not those asked for by ID.
  EXPECT_EQ(capturer->clientWindowIDsInFilter(), (std::set<std::uint32_t>{11, 13}));
  EXPECT_TRUE(log.contains("excluding 3 local/privacy window(s) from capture"));

  // Turning the rule off lets the client's windows be seen, but an ID asked for is still masked.
  auto including = make({.excludesRemoteClientWindows = false});
  including->setExcludedWindowIDs({12});
  including->start();
  EXPECT_EQ(source.streams().back().spec.maskedWindowIDs, (std::vector<std::uint32_t>{12}));
  EXPECT_TRUE(including->clientWindowIDsInFilter().empty());
}

TEST_F(ScreenCapturerTest, ExcludedWindowUpdateReachesTheRunningStream) {
  source.setWindows({window(10, "xterm"), window(12, "curtain")});
  auto capturer = make({.excludesRemoteClientWindows = false});
  capturer->start();
  capturer->updateExcludedWindowIDs({12});
  EXPECT_EQ(capturer->excludedWindowIDs(), (std::set<std::uint32_t>{12}));
  // The new mask may reach the stream some time after the call returns, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return !source.streams().back().updates.empty(); }));
  EXPECT_EQ(source.streams().back().updates.back().maskedWindowIDs, (std::vector<std::uint32_t>{12}));
  EXPECT_EQ(capturer->streamSpec()->maskedWindowIDs, (std::vector<std::uint32_t>{12}));
}

TEST_F(ScreenCapturerTest, ClientWindowOpenedAfterStartIsKeptOutByTheWatcher) {
  source.setWindows({window(10, "xterm")});
  auto capturer = make();
  capturer->start();
  // The mask has to start empty, so that the update awaited below can only come from the new
  // client window.
  EXPECT_TRUE(source.streams().back().spec.maskedWindowIDs.empty());
  source.setWindows({window(10, "xterm"), window(20, "kelvarin-client")});
  ASSERT_TRUE(eventually([&] { return !source.streams().back().updates.empty(); }));
  EXPECT_EQ(source.streams().back().updates.back().maskedWindowIDs, (std::vector<std::uint32_t>{20}));
  ASSERT_TRUE(eventually([&] { return capturer->clientWindowIDsInFilter() == std::set<std::uint32_t>{20}; }));
  // Told once the filter is in place, so a moment after it.
  EXPECT_TRUE(eventually([&] { return log.contains("excluding 1 Kelvarin client window(s) from capture (deferred)"); }));
  // The watcher has ended: nothing more is applied even when another client window shows up.
  const auto queries = source.windowQueries();
  source.setWindows({window(20, "kelvarin-client"), window(21, "kelvarin-client")});
  // Gives a watcher that still ran the time to query the windows again; the unchanged count then
  // shows that none does.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(source.windowQueries(), queries);
  EXPECT_EQ(source.streams().back().updates.size(), 1u);
}

TEST_F(ScreenCapturerTest, StopCancelsTheWatcher) {
  source.setWindows({window(10, "xterm")});
  auto capturer = make();
  capturer->start();
  capturer->stop();
  // Counted after the stop, so a further query could only come from a watcher that outlived it.
  const auto queries = source.windowQueries();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(source.windowQueries(), queries);
}

// ---- System audio ----

TEST_F(ScreenCapturerTest, ARequestedFrameComesFromTheRunningStreamOnly) {
  auto capturer = make();
  // Atomic because frames arrive on the capture thread while the test polls.
  std::atomic<int> frames{0};
  capturer->onFrame = [&](const CapturedFrame&) { ++frames; };
  // Not remembered for later either: the stream started next counts a single request, the one made
  // after its start.
  capturer->requestFrame();  // nothing runs: nothing to ask
  EXPECT_TRUE(source.streams().empty());
  capturer->start();
  capturer->requestFrame();
  EXPECT_TRUE(eventually([&] { return frames.load() == 1; }));
  EXPECT_EQ(source.streams().back().frameRequests, 1);
  capturer->stop();
  capturer->requestFrame();
  EXPECT_EQ(source.streams().back().frameRequests, 1);
}

// Adds a fake sound source to the capturer tests. Buffers arrive on the capturer's audio queue,
// are recorded under the lock, and are told apart by their time stamps.
class ScreenCapturerAudioTest : public ScreenCapturerTest {
 protected:
  std::shared_ptr<ScreenCapturer> makeWithAudio(ScreenCapturer::Configuration configuration) {
    auto capturer = tracked(new ScreenCapturer(configuration, source, audio, clock));
    capturer->onAudioSampleBuffer = [this](const platform::AudioSampleBuffer& buffer) {
      std::lock_guard lock(mutex);
      delivered.push_back(buffer);
      deliveryThreads.push_back(std::this_thread::get_id());
    };
    return capturer;
  }
  // Emits one buffer stamped `time` and waits until the capturer's audio queue has handled it.
  bool emitAndFlush(std::uint64_t time) {
    // False means that no audio stream was there to take the buffer, so there is nothing to wait
    // for. Tests use it as the sign that no sound is being captured.
    if (!audio.emitBuffer(480, time)) return false;
    audio.flush();
    return true;
  }
  std::vector<std::uint64_t> deliveredTimes() {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> times;
    for (const auto& buffer : delivered) times.push_back(buffer.presentationTimeMicros);
    return times;
  }

  // The base class's `TearDown` waits for the capturers to end before these members are destroyed,
  // so a capturer still winding down finds them in place.
  platform::FakeSystemAudioSource audio;
  std::mutex mutex;
  std::vector<platform::AudioSampleBuffer> delivered;
  std::vector<std::thread::id> deliveryThreads;
};

TEST_F(ScreenCapturerAudioTest, BuffersReachTheCallbackUnchangedOnTheAudioQueueWhileAudioIsOn) {
  auto capturer = makeWithAudio({.capturesAudio = false});
  capturer->start();
  EXPECT_TRUE(audio.streams().empty());  // no audio output for a stream without audio

  capturer->start({.capturesAudio = true});
  ASSERT_EQ(audio.streams().size(), 1u);
  const auto stream = audio.streams().back();
  EXPECT_EQ(stream.queueLabel, "com.kelvarin.capture.audio");
  EXPECT_EQ(stream.spec, (platform::AudioCaptureSpec{.sampleRate = 48000, .channels = 2,
                                                      .excludesCurrentProcessAudio = true}));
  ASSERT_TRUE(emitAndFlush(111));
  {
    // Held only in this block: the callback takes the same lock and `emitAndFlush` waits for the
    // callback, so keeping it any longer would deadlock.
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].presentationTimeMicros, 111u);
    EXPECT_EQ(delivered[0].sampleRate, 48000);
    EXPECT_EQ(delivered[0].channels, 2);
    EXPECT_EQ(delivered[0].frameCount(), 480);
    EXPECT_NE(deliveryThreads[0], std::this_thread::get_id());
  }

  // Turned off live: the stream is paused and whatever still comes is not passed on; on again, it flows.
  capturer->updateAudioCapture(false);
  // The fake stream still accepts the buffer, hence the true; it is the capturer that has to hold
  // it back.
  ASSERT_TRUE(emitAndFlush(222));
  capturer->updateAudioCapture(true);
  ASSERT_TRUE(emitAndFlush(333));
  EXPECT_EQ(audio.streams().back().capturingChanges, (std::vector<bool>{false, true}));
  EXPECT_EQ(deliveredTimes(), (std::vector<std::uint64_t>{111, 333}));
  EXPECT_EQ(audio.streams().size(), 1u);  // live changes start no new audio stream
}

TEST_F(ScreenCapturerAudioTest, AudioTurnedOnLiveFlowsOnlyFromTheNextStart) {
  auto capturer = makeWithAudio({.capturesAudio = false});
  capturer->start();
  // The stream was started without sound, so there is nothing to switch on; the wish is only
  // stored.
  capturer->updateAudioCapture(true);
  EXPECT_TRUE(capturer->configuration().capturesAudio);
  EXPECT_FALSE(emitAndFlush(1));  // no audio stream to deliver anything
  EXPECT_TRUE(audio.streams().empty());

  capturer->start();
  ASSERT_EQ(audio.streams().size(), 1u);
  ASSERT_TRUE(emitAndFlush(2));
  EXPECT_EQ(deliveredTimes(), (std::vector<std::uint64_t>{2}));
}

TEST_F(ScreenCapturerAudioTest, StopAndRestartEndTheAudioStream) {
  auto capturer = makeWithAudio({.capturesAudio = true});
  // The consumer is busy with buffer 1 while buffer 2 waits on the queue behind it; the capture stops then.
  std::promise<void> inFirst, release;
  // A shared future, since the callback that captures it has to be copyable and a plain future is
  // not.
  auto released = release.get_future().share();
  // Keeps the recording callback, which the new one calls before it blocks.
  auto deliver = capturer->onAudioSampleBuffer;
  capturer->onAudioSampleBuffer = [&, released](const platform::AudioSampleBuffer& buffer) {
    deliver(buffer);
    // Only buffer 1 blocks. Setting `inFirst` a second time would throw, and the buffer sent after
    // the restart has to pass.
    if (buffer.presentationTimeMicros == 1) {
      inFirst.set_value();
      released.wait();
    }
  };
  capturer->start();
  ASSERT_TRUE(audio.emitBuffer(480, 1));
  // Makes sure the consumer is inside buffer 1 before buffer 2 and the stop follow; otherwise the
  // case under test might not arise.
  inFirst.get_future().wait();
  ASSERT_TRUE(audio.emitBuffer(480, 2));
  // Must return while the consumer is still held: `release` is set only afterwards, so a stop that
  // waited for the audio queue would hang here.
  capturer->stop();
  release.set_value();
  audio.flush();
  EXPECT_TRUE(audio.streams().back().stopped);
  EXPECT_FALSE(audio.emitBuffer());
  // Buffer 2 was queued before the stop, but its turn came after it, so it is dropped.
  EXPECT_EQ(deliveredTimes(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(log.contains("capture stopped"));

  capturer->start();
  capturer->start();  // a start while capturing replaces the audio stream too
  const auto streams = audio.streams();
  // One stream from before the stop and one for each of the two starts; only the last still runs.
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[1].stopped);
  EXPECT_FALSE(streams[2].stopped);
  ASSERT_TRUE(emitAndFlush(3));
  EXPECT_EQ(deliveredTimes(), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(ScreenCapturerAudioTest, AudioFailures) {
  auto capturer = makeWithAudio({.capturesAudio = true});
  // The audio output cannot be added: the picture is captured all the same, without sound, and says why.
  audio.failStart("pa_context_connect failed: Connection refused");
  ASSERT_NO_THROW(capturer->start());
  EXPECT_TRUE(capturer->isCapturing());
  ASSERT_EQ(source.streams().size(), 1u);
  EXPECT_FALSE(source.streams().back().stopped);
  EXPECT_EQ(capturer->audioFailure(), "pa_context_connect failed: Connection refused");
  const auto lines = log.messages();
  // The configuration asks for sound, yet the line has to end in what really runs. The part in
  // between is left open, as the size does not matter here.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("capturing display") && line.ends_with(" audio=false");
  })) << "the capture line tells the truth";
  EXPECT_TRUE(capturer->configuration().capturesAudio) << "the next start tries again";
  EXPECT_FALSE(emitAndFlush(1)) << "no audio stream runs";

  audio.failStart(std::nullopt);
  capturer->start();
  // A start that gets its sound clears the earlier failure.
  EXPECT_EQ(capturer->audioFailure(), std::nullopt);
  capturer->stop();
  capturer->start();
  // A failed pause is logged; the configuration keeps the new value.
  audio.failUpdates("No such entity");
  capturer->updateAudioCapture(false);
  audio.flush();
  EXPECT_TRUE(log.contains("updateConfiguration(audio) failed: No such entity", SystemLog::Level::error));
  EXPECT_FALSE(capturer->configuration().capturesAudio);

  // The sound server going away is logged; the screen capture goes on.
  ASSERT_TRUE(audio.stopWithError("Connection terminated"));
  audio.flush();
  EXPECT_TRUE(log.contains("system audio capture stopped: Connection terminated", SystemLog::Level::error));
  EXPECT_TRUE(capturer->isCapturing());
}

}  // namespace
}  // namespace kelvarin
