#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "CursorClient.h"
#include "DesktopEnvironment.h"
#include "KelvarinHostKit/CursorMonitor.h"
#include "KelvarinPlatform/Linux/X11CursorSource.h"
#include "PngDecoding.h"

namespace kelvarin {
namespace {

using testing::CursorClient;
using testing::DesktopEnvironment;
using namespace std::chrono_literals;

constexpr int kCursorSize = CursorClient::kSize;

// Counts the reads of the X11 source, so the test can wait for polls instead of for time.
class CountingCursorSource final : public platform::CursorSource {
 public:
  explicit CountingCursorSource(platform::CursorSource& inner) : inner_(inner) {}
  std::optional<platform::CursorImage> currentCursor() override {
    ++reads;
    return inner_.currentCursor();
  }
  std::atomic<int> reads{0};

 private:
  platform::CursorSource& inner_;
};

class X11CursorMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      desktop = std::make_unique<DesktopEnvironment>();
      client = std::make_unique<CursorClient>(desktop->display());
      desktop->movePointer(200, 200);
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    x11Source = platform::X11CursorSource::open(desktop->display());
    ASSERT_TRUE(x11Source);
    ASSERT_TRUE(x11Source->isAvailable());
    source = std::make_unique<CountingCursorSource>(*x11Source);
    monitor = CursorMonitor::create(60, *source, queue);
    monitor->onCursorShapeChanged = [this](const CursorShape& shape) { reports.push_back(shape); };
  }

  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue.runFor(5ms);
    }
    return true;
  }
  bool pumpPolls(int polls) {
    const int target = source->reads + polls;
    return pumpUntil([&] { return source->reads >= target; });
  }
  // What a fresh connection, with nothing remembered, reads for the shape shown now.
  std::string freshHash() {
    auto fresh = platform::X11CursorSource::open(desktop->display());
    if (!fresh) return "no connection";
    auto other = CursorMonitor::create(60, *fresh, queue);
    auto shape = other->captureCurrentCursor();
    return shape ? shape->hash.str() : "no shape";
  }

  std::unique_ptr<DesktopEnvironment> desktop;
  std::unique_ptr<CursorClient> client;
  std::unique_ptr<platform::X11CursorSource> x11Source;
  std::unique_ptr<CountingCursorSource> source;
  MainQueue queue;
  std::shared_ptr<CursorMonitor> monitor;
  std::vector<CursorShape> reports;
};

TEST_F(X11CursorMonitorTest, ReportsEachShapeOnceWithItsHint) {
  // An I-beam-like bar named as the X cursor font's text cursor, and an unnamed square with another hot spot.
  const auto text = client->pixmapCursor([](int x, int) { return x == 7 || x == 8; },
                                         [](int x, int) { return x >= 6 && x <= 9; }, 7, 8);
  client->name(text, "xterm");
  const auto square =
      client->pixmapCursor([](int x, int y) { return x < 8 && y < 8; }, [](int, int) { return true; }, 1, 2);
  client->show(text);

  monitor->start();
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }));
  const CursorShape first = reports[0];
  EXPECT_EQ(first.systemHint, Text("iBeam"));
  EXPECT_EQ(first.width, kCursorSize);
  EXPECT_EQ(first.height, kCursorSize);
  EXPECT_EQ(first.hotSpotX, 7);
  EXPECT_EQ(first.hotSpotY, 8);
  ASSERT_TRUE(first.pngData);
  const auto picture = testing::decodePNG(*first.pngData);
  ASSERT_EQ(picture.width, kCursorSize);
  EXPECT_EQ(picture.argb(7, 0), 0xFFFF0000u);  // foreground
  EXPECT_EQ(picture.argb(6, 0), 0xFF0000FFu);  // background
  EXPECT_EQ(picture.argb(0, 0), 0x00000000u);  // outside the mask

  // Unchanged: polled again and again, never reported again, and the same hash as a fresh reading.
  ASSERT_TRUE(pumpPolls(10));
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(monitor->captureCurrentCursor()->hash, first.hash);
  EXPECT_EQ(freshHash(), first.hash.str());

  client->show(square);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }));
  EXPECT_FALSE(reports[1].systemHint);
  EXPECT_EQ(reports[1].hotSpotX, 1);
  EXPECT_EQ(reports[1].hotSpotY, 2);
  EXPECT_NE(reports[1].hash, first.hash);
  ASSERT_TRUE(pumpPolls(10));
  EXPECT_EQ(reports.size(), 2u);

  // Back to the first shape: reported again, with the hash it had.
  client->show(text);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 3; }));
  EXPECT_EQ(reports[2].hash, first.hash);
  EXPECT_EQ(reports[2].systemHint, Text("iBeam"));
  ASSERT_TRUE(pumpPolls(10));
  EXPECT_EQ(reports.size(), 3u);

  // A viewer that joins now gets the current shape without a new report.
  std::vector<CursorShape> emitted;
  monitor->emitCurrentShape([&](const CursorShape& shape) { emitted.push_back(shape); });
  ASSERT_TRUE(pumpUntil([&] { return emitted.size() == 1; }));
  EXPECT_EQ(emitted[0], reports[2]);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(X11CursorMonitorTest, TranslucentCursorsArriveUnpremultiplied) {
  // Half-transparent orange, premultiplied by the client as XRender wants it: (255, 128, 0) at alpha 128.
  const auto translucent = client->argbCursor(std::vector<std::uint32_t>(kCursorSize * kCursorSize, 0x80804000),
                                             kCursorSize, 4, 5);
  client->show(translucent);
  monitor->start();
  ASSERT_TRUE(pumpUntil([&] { return !reports.empty() && reports.back().hotSpotX == 4; }));
  const CursorShape& shape = reports.back();
  EXPECT_FALSE(shape.systemHint);
  ASSERT_TRUE(shape.pngData);
  const auto picture = testing::decodePNG(*shape.pngData);
  ASSERT_EQ(picture.width, kCursorSize);
  EXPECT_EQ(picture.argb(3, 3), 0x80FF8000u);
}

TEST(X11CursorSourceTest, UnpremultipliesToNearest) {
  const struct {
    std::uint32_t premultiplied, straight;
  } cases[] = {
      {0x00000000, 0x00000000}, {0x00FFFFFF, 0x00000000},  // invisible colour is dropped
      {0xFF123456, 0xFF123456}, {0x80804000, 0x80FF8000}, {0x40202020, 0x40808080},
      {0x01010000, 0x01FF0000}, {0x10FF0000, 0x10FF0000},  // a colour above its alpha is held to 255
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.premultiplied);
    EXPECT_EQ(platform::unpremultipliedARGB(c.premultiplied), c.straight);
  }
}

}  // namespace
}  // namespace kelvarin
