/*
 * Exercises how a cursor image becomes a hashed shape and when that shape is reported. The rules
 * tests poll and capture by hand against a fake source. The timer tests start the monitor's own
 * polling on a main queue that runs only while the test thread pumps it. Two memories are checked
 * throughout: the last shape, which is handed out on request, and the last hash, which decides
 * whether a poll has something new to report. They are not set and cleared together, and several
 * tests depend on the difference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "KelvarinHostKit/CursorMonitor.h"
#include "KelvarinPlatform/Fake/FakeCursorSource.h"
#include "Support/PngDecoding.h"

namespace kelvarin {
namespace {

using platform::CursorImage;
using namespace std::chrono_literals;

CursorImage solidCursor(int width, int height, std::uint32_t argb, int hotX, int hotY, std::string name = {}) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotSpotX = hotX;
  image.hotSpotY = hotY;
  // A zero side gives an empty pixel vector, which the 0 × 4 cursor further down relies on.
  image.argb.assign(static_cast<std::size_t>(width) * height, argb);
  image.name = std::move(name);
  return image;
}

TEST(CursorMonitorRulesTest, PollIntervalIsHeldToFiveToSixtyPerSecond) {
  // The rate is clamped before it is inverted: 2 Hz becomes 5 Hz and so 0.2 s, 120 Hz becomes 60
  // Hz. Zero and negative rates take the slow end, while NaN lands on the fast end together with
  // infinity.
  const struct {
    double pollHz;
    double seconds;
  } cases[] = {
      {2, 0.2},       {120, 1.0 / 60}, {60, 1.0 / 60}, {30, 1.0 / 30},
      {10, 0.1},      {0, 0.2},        {-4, 0.2},      {std::numeric_limits<double>::quiet_NaN(), 1.0 / 60},
      {std::numeric_limits<double>::infinity(), 1.0 / 60},
  };
  platform::FakeCursorSource source;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pollHz);
    EXPECT_DOUBLE_EQ(CursorMonitor::pollInterval(c.pollHz), c.seconds);
    EXPECT_DOUBLE_EQ(CursorMonitor::create(c.pollHz, source)->pollInterval(), c.seconds);
  }
}

TEST(CursorMonitorRulesTest, HashIsSha256OfPngAndLittleEndianHotSpot) {
  // Reference values from an independent SHA-256 of the same bytes.
  const Bytes abc{'a', 'b', 'c'};
  // Fixed values pin the byte layout: another order, width or endianness of the hot spot would
  // change them. The result has 24 hexadecimal digits, 12 bytes, where a full SHA-256 has 64
  // digits. The second case covers empty PNG data and a negative, fractional coordinate.
  EXPECT_EQ(CursorMonitor::shapeHash(abc, 1.0, 2.0), "f5704ff75434f54ff8121e8c");
  EXPECT_EQ(CursorMonitor::shapeHash({}, 0.0, -0.5), "5111e064ae030d3b3c1bb905");
}

TEST(CursorMonitorRulesTest, SystemHintsByCursorName) {
  // Names from both the X11 cursor font and CSS map to one hint. Matching is case-sensitive, so
  // "xterm" gives iBeam and "XTERM" gives nothing, as do empty and unlisted names.
  const struct {
    const char* name;
    std::optional<std::string> hint;
  } cases[] = {
      {"left_ptr", "arrow"},
      {"default", "arrow"},
      {"xterm", "iBeam"},
      {"text", "iBeam"},
      {"hand2", "pointingHand"},
      {"pointer", "pointingHand"},
      {"grab", "openHand"},
      {"grabbing", "closedHand"},
      {"crosshair", "crosshair"},
      {"tcross", "crosshair"},
      {"sb_h_double_arrow", "resizeLeftRight"},
      {"col-resize", "resizeLeftRight"},
      {"sb_v_double_arrow", "resizeUpDown"},
      {"ns-resize", "resizeUpDown"},
      {"", std::nullopt},
      {"watch", std::nullopt},
      {"XTERM", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CursorMonitor::detectSystemHint(c.name), c.hint);
  }
}

TEST(CursorMonitorRulesTest, CaptureFillsTheShape) {
  platform::FakeCursorSource source;
  auto monitor = CursorMonitor::create(30, source);

  // Half-transparent red and an opaque blue row: the PNG keeps the colour as given (not premultiplied).
  CursorImage image = solidCursor(3, 2, 0x80FF0000, 1, 0, "xterm");
  // Pixels are stored row by row, so at width 3 the second row is indices 3 to 5.
  for (int x = 0; x < 3; ++x) image.argb[3 + x] = 0xFF0000FF;
  source.setCursor(image);
  const auto shape = monitor->captureCurrentCursor();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 3);
  EXPECT_EQ(shape->height, 2);
  EXPECT_EQ(shape->hotSpotX, 1);
  EXPECT_EQ(shape->hotSpotY, 0);
  EXPECT_FALSE(shape->isHidden);
  EXPECT_EQ(shape->systemHint, Text("iBeam"));
  ASSERT_TRUE(shape->pngData);
  const auto decoded = testing::decodePNG(*shape->pngData);
  // Premultiplying would have turned the red of 0x80FF0000 into about 0x80, so equality here also
  // proves that straight alpha survives.
  EXPECT_EQ(decoded.argbPixels(), image.argb);
  EXPECT_EQ(decoded.width, 3);
  EXPECT_EQ(decoded.height, 2);
  // Recomputed from the shape's own PNG, so the check does not depend on which bytes the encoder
  // chooses.
  EXPECT_EQ(shape->hash.str(), CursorMonitor::shapeHash(*shape->pngData, 1, 0));

  // 24 lowercase hexadecimal characters; the same image and hot spot give the same hash every time.
  ASSERT_EQ(shape->hash.size(), 24u);
  for (char c : shape->hash.str()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(monitor->captureCurrentCursor()->hash, shape->hash);

  // The same picture with another hot spot is another shape.
  image.hotSpotX = 2;
  source.setCursor(image);
  const auto moved = monitor->captureCurrentCursor();
  ASSERT_TRUE(moved);
  // The PNG does not carry the hot spot; only the hash tells these two shapes apart, which is why
  // changes have to be detected by hash and not by picture.
  EXPECT_EQ(moved->pngData, shape->pngData);
  EXPECT_NE(moved->hash, shape->hash);

  // A custom name gives no hint.
  image.name = "my-app-cursor";
  source.setCursor(image);
  EXPECT_FALSE(monitor->captureCurrentCursor()->systemHint);
}

TEST(CursorMonitorRulesTest, UnusableCursorsYieldNoShapeAndKeepTheLastOne) {
  platform::FakeCursorSource source;
  auto monitor = CursorMonitor::create(30, source);
  std::vector<CursorShape> reports;
  monitor->onCursorShapeChanged = [&](const CursorShape& shape) { reports.push_back(shape); };

  source.setCursor(solidCursor(4, 4, 0xFF00FF00, 0, 0));
  monitor->pollOnce(false);
  ASSERT_EQ(reports.size(), 1u);
  const CursorShape first = reports[0];

  // Claims 4 × 4 but holds 15 pixels instead of 16.
  CursorImage short_ = solidCursor(4, 4, 0xFF00FF00, 0, 0);
  short_.argb.pop_back();
  for (const auto& broken : {std::optional<CursorImage>{}, std::optional(solidCursor(0, 4, 0, 0, 0)), std::optional(short_)}) {
    source.setCursor(broken);
    EXPECT_FALSE(monitor->captureCurrentCursor());
    monitor->pollOnce(false);
    // Forcing skips only the comparison with the last hash; without a usable image there is still
    // nothing to report.
    monitor->pollOnce(true);
  }
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(monitor->lastShape(), first);
  EXPECT_EQ(monitor->lastHash(), first.hash.str());

  // Forced, an unchanged shape is reported again.
  source.setCursor(solidCursor(4, 4, 0xFF00FF00, 0, 0));
  // The failed polls left the last hash in place, so the same cursor coming back is not a change.
  monitor->pollOnce(false);
  EXPECT_EQ(reports.size(), 1u);
  monitor->pollOnce(true);
  EXPECT_EQ(reports.size(), 2u);
}

// Runs `work` on `queue` from this thread, which pumps it.
void runOnMain(MainQueue& queue, std::function<void()> work) {
  // The queued block borrows this flag and `work` by reference, so the function must not return
  // before the block has run.
  bool done = false;
  queue.async([&] {
    work();
    done = true;
  });
  while (!done) queue.runFor(10ms);
}

TEST(CursorMonitorRulesTest, EmitCurrentShapeCapturesOnceWithoutCountingItAsReported) {
  MainQueue queue;
  platform::FakeCursorSource source;
  auto monitor = CursorMonitor::create(30, source, queue);
  int changes = 0;
  monitor->onCursorShapeChanged = [&](const CursorShape&) { ++changes; };
  std::vector<CursorShape> emitted;
  const auto collect = [&](const CursorShape& shape) { emitted.push_back(shape); };

  // Nothing to be had: nothing is called.
  runOnMain(queue, [&] { monitor->emitCurrentShape(collect); });
  EXPECT_TRUE(emitted.empty());

  source.setCursor(solidCursor(2, 2, 0xFFFFFFFF, 1, 1, "left_ptr"));
  runOnMain(queue, [&] { monitor->emitCurrentShape(collect); });
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].systemHint, Text("arrow"));
  EXPECT_EQ(monitor->lastShape(), emitted[0]);
  // An empty hash means no shape has been reported yet, although one is already remembered.
  EXPECT_EQ(monitor->lastHash(), "");
  EXPECT_EQ(changes, 0);

  // The remembered shape is handed out again without a new capture.
  const int reads = source.readCount();
  // A different cursor in the source shows that the next emit uses the remembered white shape and
  // does not read again.
  source.setCursor(solidCursor(2, 2, 0xFF000000, 0, 0));
  runOnMain(queue, [&] { monitor->emitCurrentShape(collect); });
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1], emitted[0]);
  EXPECT_EQ(source.readCount(), reads);

  // The hash was left alone, so the next poll reports the shape it finds.
  runOnMain(queue, [&] { monitor->pollOnce(false); });
  EXPECT_EQ(changes, 1);
}

// The timer and the main-queue hops, with a queue this test pumps.
class CursorMonitorTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.setCursor(solidCursor(8, 8, 0xFF102030, 2, 3, "hand2"));
    // 60 Hz is the fastest rate allowed, about 16.7 ms between polls, which keeps the waits short.
    // Each test starts the monitor itself.
    monitor = CursorMonitor::create(60, source, queue);
    monitor->onCursorShapeChanged = [this](const CursorShape& shape) { reports.push_back(shape); };
  }

  // Pumps the queue until `done` holds; false after 10 s.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue.runFor(5ms);
    }
    return true;
  }
  // Pumps until the source was read `polls` more times.
  bool pumpPolls(int polls) {
    // Counted from the reads so far; the test below is "at least", as one pump may serve more than
    // one poll.
    const int target = source.readCount() + polls;
    return pumpUntil([&] { return source.readCount() >= target; });
  }

  // The monitor is declared after the queue and source it is created with, so it is destroyed
  // before them.
  MainQueue queue;
  platform::FakeCursorSource source;
  std::shared_ptr<CursorMonitor> monitor;
  std::vector<CursorShape> reports;
};

TEST_F(CursorMonitorTimerTest, ReportsOncePerChange) {
  // Called on the main queue, start reports before it returns.
  std::size_t reportsWhenStarted = 0;
  runOnMain(queue, [&] {
    monitor->start();
    // Taken inside the same block, since a count read after pumping could include a report made by
    // the timer.
    reportsWhenStarted = reports.size();
  });
  EXPECT_EQ(reportsWhenStarted, 1u);
  EXPECT_EQ(reports[0].systemHint, Text("pointingHand"));

  ASSERT_TRUE(pumpPolls(5));
  EXPECT_EQ(reports.size(), 1u);

  // Only the hot spot moves, from 2 to 4; the picture stays the same.
  source.setCursor(solidCursor(8, 8, 0xFF102030, 4, 3, "hand2"));
  // Each change must be seen before the next is set: a cursor replaced between two polls would
  // never be reported, and the count would stay one short.
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }));
  source.setCursor(solidCursor(16, 16, 0xFFFFFFFF, 0, 0, "xterm"));
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 3; }));
  ASSERT_TRUE(pumpPolls(5));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[1].hash, reports[0].hash);
  EXPECT_EQ(reports[2].systemHint, Text("iBeam"));
  EXPECT_EQ(reports[2].width, 16);
}

TEST_F(CursorMonitorTimerTest, CallsFromAnotherThreadAreQueuedToTheMainQueue) {
  std::thread([&] { monitor->start(); }).join();
  // The thread has been joined, so start has returned, yet nothing happens until this thread pumps
  // the queue.
  EXPECT_TRUE(reports.empty());
  queue.poll();
  EXPECT_EQ(reports.size(), 1u);

  std::vector<CursorShape> emitted;
  std::thread([&] { monitor->emitCurrentShape([&](const CursorShape& shape) { emitted.push_back(shape); }); }).join();
  EXPECT_TRUE(emitted.empty());
  ASSERT_TRUE(pumpUntil([&] { return emitted.size() == 1; }));
  // The emit hands out the shape remembered from the first poll.
  EXPECT_EQ(emitted[0], reports[0]);
}

TEST_F(CursorMonitorTimerTest, StopThenStartReportsTheSameShapeAgain) {
  runOnMain(queue, [&] {
    monitor->start();
    monitor->start();  // already polling: nothing happens
  });
  EXPECT_EQ(reports.size(), 1u);
  runOnMain(queue, [&] { monitor->stop(); });
  // Stopping forgets the hash but keeps the shape, so the next start reports an unchanged cursor
  // again.
  EXPECT_EQ(monitor->lastHash(), "");
  EXPECT_TRUE(monitor->lastShape());

  // One stop ended all polling: a second timer from the second start would keep reading.
  const int reads = source.readCount();
  // 100 ms spans about six polls at 60 Hz, enough for a leftover timer to show itself.
  queue.runFor(100ms);
  queue.poll();
  EXPECT_EQ(source.readCount(), reads);

  runOnMain(queue, [&] { monitor->start(); });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], reports[0]);
  ASSERT_TRUE(pumpPolls(3));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CursorMonitorTimerTest, ReleasingTheMonitorEndsPolling) {
  runOnMain(queue, [&] { monitor->start(); });
  ASSERT_TRUE(pumpPolls(2));
  monitor.reset();
  // Runs whatever was already queued before the count is taken, so that a late block is not
  // mistaken for continued polling.
  queue.poll();
  const int reads = source.readCount();
  queue.runFor(100ms);
  queue.poll();
  EXPECT_EQ(source.readCount(), reads);
}

}  // namespace
}  // namespace kelvarin
