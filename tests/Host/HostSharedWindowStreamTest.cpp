// A shared window resized while it streams: once the new size holds for two looks, the capture, the
// encoder and what the viewer is told all move to it together.

#include <gtest/gtest.h>

#include "Host/HostStreamTestSupport.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

constexpr std::uint32_t kStreamedWindow = 10;

platform::ScreenWindow notes(int width, int height) {
  return {.id = kStreamedWindow, .pid = 31, .title = "Notes", .appName = std::string("editor"), .x = 100, .y = 100,
          .width = width, .height = height, .isOnScreen = true};
}

class HostSharedWindowStreamTest : public HostStreamFixture {};

TEST_F(HostSharedWindowStreamTest, AStableNewSizeResizesCaptureAndEncoderAndAnnouncesBoth) {
  screen.setWindows({notes(800, 600)});
  start(loopbackOptions());
  auto controller = viewer();
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(controller->waitFor(Kind::streamInfo));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(controller->waitFor(Kind::videoConfig)) << "the desktop's first key frame is out";

  // 800 × 600 points at two pixels each, fitted into the requested 1280 × 720.
  const auto infos = controller->count(Kind::streamInfo);
  controller->send(ControlMessage::selectShareWindow({.windowID = kStreamedWindow}));
  const auto shared = controller->waitFor(Kind::streamInfo, infos);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get<Kind::streamInfo>().width, 960);
  EXPECT_EQ(shared->get<Kind::streamInfo>().height, 720);
  ASSERT_TRUE(eventually([&] { return agent->sharedWindowTrackerRunning(); }, hostWait));
  // The window's first picture (the one the new compressor asked for) has gone out as a key frame:
  // nothing of the old size is left on its way.
  ASSERT_TRUE(screen.emitFrame(960, 720));
  ASSERT_TRUE(eventually([&] {
    for (const auto& message : controller->messages.values()) {
      if (message.kind() == Kind::videoConfig && message.get<Kind::videoConfig>().width == 960) return true;
    }
    return false;
  }, hostWait));

  const auto before = controller->count(Kind::streamInfo);
  mainQueue.sync([&] {
    screen.setWindows({notes(500, 300)});
    agent->tickSharedWindowTracker();  // seen once: the window may still be being dragged
  });
  controller->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(controller->waitFor(Kind::pong));
  EXPECT_EQ(agent->capturer().activeSharedWindowFrame()->width, 800);
  mainQueue.sync([&] { agent->tickSharedWindowTracker(); });  // the same size again: applied

  // 500 × 300 points need no fitting: 1000 × 600 pixels.
  const auto resized = controller->waitFor(Kind::streamInfo, before);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->get<Kind::streamInfo>().width, 1000);
  EXPECT_EQ(resized->get<Kind::streamInfo>().height, 600);
  EXPECT_EQ(resized->get<Kind::streamInfo>().displayName, "[窗口隐私] editor — Notes");
  EXPECT_EQ(agent->capturer().activeSharedWindowFrame()->width, 500);
  EXPECT_EQ(agent->capturer().activeSharedWindowFrame()->height, 300);
  const auto open = openEncoders();
  ASSERT_EQ(open.size(), 1u) << "the old compressor is closed, one at the new size runs";
  EXPECT_EQ(open[0].settings.width, 1000);
  EXPECT_EQ(open[0].settings.height, 600);
  const auto stream = newestStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->spec.width, 1000);
  EXPECT_EQ(stream->spec.height, 600);

  // The window's next picture is the new compressor's first frame: a key frame announced at the new size.
  ASSERT_TRUE(screen.emitFrame(1000, 600));
  EXPECT_TRUE(eventually([&] {
    for (const auto& message : controller->messages.values()) {
      if (message.kind() != Kind::videoConfig) continue;
      const VideoConfig& config = message.get<Kind::videoConfig>();
      if (config.width == 1000 && config.height == 600) return true;
    }
    return false;
  }, hostWait));
}

}  // namespace
}  // namespace kelvarin::test
