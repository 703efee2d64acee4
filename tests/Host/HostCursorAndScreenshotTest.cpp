// The agent with its real cursor-shape monitor and window screenshots on the fake desktop: shapes reach
// only the streaming viewers that draw the pointer themselves, and a screenshot request is answered with
// the picture at the display's own size, or with the failure's text.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinHost/HostKitServices.h"
#include "KelvarinHost/HostWindowSharing.h"
#include "KelvarinPlatform/Fake/FakeCursorSource.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

platform::CursorImage pointerImage(std::uint32_t colour, const char* name) {
  return {.width = 2, .height = 2, .hotSpotX = 0, .hotSpotY = 0, .argb = {colour, colour, colour, colour}, .name = name};
}

class HostCursorAndScreenshotTest : public HostStreamFixture {
 protected:
  void SetUp() override {
    HostStreamFixture::SetUp();
    cursors.setCursor(pointerImage(0xFF000000, "left_ptr"));
    services.cursorMonitor = makeCursorMonitorService(CursorMonitor::create(60, cursors, mainQueue));
    services.windowScreenshot = makeWindowScreenshotService(screen);
    start(loopbackOptions());
  }
  std::unique_ptr<ScriptedController> streamer(std::string name, bool drawsPointer) {
    auto controller = viewer(AccessMode::fullControl, std::move(name));
    StreamRequest request = desktopRequest();
    request.clientRendersCursor = drawsPointer;
    controller->send(ControlMessage::startStream(request));
    EXPECT_TRUE(controller->waitFor(Kind::streamInfo));
    return controller;
  }
  // Everything sent to `controller` before this has arrived.
  void settle(ScriptedController& controller) {
    const auto pongs = controller.count(Kind::pong);
    controller.send(ControlMessage::ping({.sequence = 7}));
    ASSERT_TRUE(controller.waitFor(Kind::pong, pongs));
  }

  platform::FakeCursorSource cursors;
};

TEST_F(HostCursorAndScreenshotTest, ShapesGoOnlyToStreamingViewersThatDrawThePointer) {
  auto drawer = streamer("Drawer", true);
  ASSERT_TRUE(waitForRunningStream());
  const auto first = drawer->waitFor(Kind::cursorShape);
  ASSERT_TRUE(first) << "the current shape comes with the stream";
  EXPECT_EQ(first->get<Kind::cursorShape>().systemHint, std::optional<Text>("arrow"));
  EXPECT_TRUE(eventually([&] { return !newestStream()->spec.showsCursor; }, hostWait))
      << "the only viewer draws the pointer itself: the picture has none";

  auto plain = streamer("Plain", false);
  EXPECT_TRUE(eventually([&] { return newestStream()->spec.showsCursor; }, hostWait)) << "one viewer needs it drawn";
  auto idle = viewer(AccessMode::fullControl, "Idle");

  cursors.setCursor(pointerImage(0xFFFFFFFF, "xterm"));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& message : drawer->messages.values()) {
          if (message.kind() == Kind::cursorShape && message.get<Kind::cursorShape>().systemHint == Text("iBeam")) {
            return true;
          }
        }
        return false;
      },
      hostWait))
      << "the new shape reaches the viewer that draws it";
  settle(*plain);
  settle(*idle);
  EXPECT_EQ(plain->count(Kind::cursorShape), 0u);
  EXPECT_EQ(idle->count(Kind::cursorShape), 0u);
}

// Whether the picture has the pointer follows the viewers that have watched for a second (all of them while
// none has): viewers that come and go sooner make no frame of the pointer coming and going in everyone's
// picture, and one that stays has it drawn once it has watched a second.
TEST_F(HostCursorAndScreenshotTest, AViewerCountsForThePointerInThePictureOnceItHasWatchedASecond) {
  auto drawer = streamer("Drawer", true);
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(eventually([&] { return !newestStream()->spec.showsCursor; }, hostWait));
  clock.advance(5'000'000);
  const auto drawnEver = [&] {
    const auto updates = newestStream()->updates;
    return std::any_of(updates.begin(), updates.end(), [](const auto& spec) { return spec.showsCursor; });
  };

  for (int i = 0; i < 3; ++i) {
    auto passing = streamer("Passing " + std::to_string(i), false);
    clock.advance(300'000);
    passing.reset();
    ASSERT_TRUE(eventually([&] { return sessionCount() == 1; }, hostWait));
    clock.advance(300'000);
  }
  auto staying = streamer("Staying", false);
  settle(*drawer);
  EXPECT_FALSE(drawnEver()) << "for viewers that came and went within a second, or one that just came";

  clock.advance(1'000'000);
  EXPECT_TRUE(eventually([&] { return newestStream()->spec.showsCursor; }, hostWait))
      << "the viewer that stayed a second needs it drawn";
  staying.reset();
  EXPECT_TRUE(eventually([&] { return !newestStream()->spec.showsCursor; }, hostWait)) << "it left";
}

TEST_F(HostCursorAndScreenshotTest, AScreenshotIsTakenAtTheDisplaysOwnSizeOrItsFailureIsTold) {
  auto controller = viewer(AccessMode::fullControl, "Asker");
  const auto shoot = [&](std::uint32_t id) {
    const auto before = controller->count(Kind::screenshot);
    controller->send(ControlMessage::requestScreenshot({.id = id}));
    const auto answer = controller->waitFor(Kind::screenshot, before);
    EXPECT_TRUE(answer);
    return answer ? answer->get<Kind::screenshot>() : ScreenshotPayload{};
  };

  // Nothing streamed and no phone screen: there is nothing named to take.
  const auto nothing = shoot(1);
  EXPECT_EQ(nothing.id, 1u);
  EXPECT_FALSE(nothing.jpeg);
  EXPECT_EQ(nothing.error, std::optional<Text>("找不到要截图的窗口"));

  // The streamed display, at its own size (a larger picture holds nothing more), without the pointer.
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  const auto display = shoot(2);
  ASSERT_TRUE(display.jpeg);
  EXPECT_EQ(Bytes(display.jpeg->begin(), display.jpeg->begin() + 2), (Bytes{0xFF, 0xD8})) << "a JPEG";
  EXPECT_EQ(display.width, 1280);
  EXPECT_EQ(display.height, 720);
  ASSERT_FALSE(screen.stills().empty());
  EXPECT_FALSE(screen.stills().back().showsCursor);

  screen.failStart("the display went away");
  const auto failed = shoot(3);
  EXPECT_FALSE(failed.jpeg);
  EXPECT_EQ(failed.width, 0);
  EXPECT_EQ(failed.error, std::optional<Text>("截图失败：the display went away"));
  screen.failStart(std::nullopt);

  // A view-only viewer is not answered.
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  watcher->send(ControlMessage::requestScreenshot({.id = 4}));
  settle(*watcher);
  EXPECT_EQ(watcher->count(Kind::screenshot), 0u);
}

// A screenshot service that holds each picture until the test lets it go, and counts them.
class HeldScreenshots final : public WindowScreenshotService {
 public:
  Result capture(std::optional<std::uint32_t>, std::optional<std::uint32_t>, double) override {
    std::unique_lock lock(mutex_);
    ++taken_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {std::nullopt, "taken " + std::to_string(taken_)};
  }
  bool waitTaken(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hostWait, [&] { return taken_ >= count; });
  }
  int taken() {
    std::lock_guard guard(mutex_);
    return taken_;
  }
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int taken_ = 0;
  bool released_ = false;
};

class HostScreenshotBacklogTest : public HostStreamFixture {
 protected:
  void SetUp() override {
    HostStreamFixture::SetUp();
    services.windowScreenshot = held;
    start(loopbackOptions());
  }
  std::shared_ptr<HeldScreenshots> held = std::make_shared<HeldScreenshots>();
};

// While one picture is taken, a peer's next two wait and any more are answered at once that they cannot be
// taken now; what a viewer that left still had waiting is never taken.
TEST_F(HostScreenshotBacklogTest, AFewScreenshotsWaitPerViewerTheRestAreRefusedAndALeaversAreDropped) {
  auto asker = viewer(AccessMode::fullControl, "Asker");
  for (std::uint32_t id = 1; id <= 5; ++id) {
    asker->send(ControlMessage::requestScreenshot({.id = id}));
    if (id == 1) ASSERT_TRUE(held->waitTaken(1));
  }
  const auto refused = [&](std::size_t index) {
    const auto answer = asker->waitFor(Kind::screenshot, index);
    return answer ? answer->get<Kind::screenshot>() : ScreenshotPayload{};
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto answer = refused(i);
    EXPECT_EQ(answer.id, 4u + i);
    EXPECT_FALSE(answer.jpeg);
    EXPECT_EQ(answer.error, std::optional<Text>("截图失败：前面的截图还没有完成，请稍后再试"));
  }
  {
    auto leaver = connect({.accessCode = agent->accessCode(), .deviceName = "Leaver", .localAddress = "127.0.0.2"});
    ASSERT_TRUE(leaver->waitFor(Kind::authResult));
    leaver->send(ControlMessage::requestScreenshot({.id = 6}));
    leaver->send(ControlMessage::requestScreenshot({.id = 7}));
    leaver->send(ControlMessage::ping({.sequence = 1}));
    ASSERT_TRUE(leaver->waitFor(Kind::pong));
  }
  ASSERT_TRUE(eventually([&] { return sessionCount() == 1; }, hostWait));
  held->release();
  // The asker's waiting ones are taken in order; a list asked for after them comes once they are done.
  asker->send(ControlMessage::requestWindowList());
  ASSERT_TRUE(asker->waitFor(Kind::windowList));
  std::vector<std::uint32_t> answered;
  for (const auto& message : asker->messages.values()) {
    if (message.kind() == Kind::screenshot) answered.push_back(message.get<Kind::screenshot>().id);
  }
  EXPECT_EQ(answered, (std::vector<std::uint32_t>{4, 5, 1, 2, 3}));
  EXPECT_EQ(held->taken(), 3) << "the leaver's were not taken";
}

// App lists that ask different things, with and without the installed apps, each get their answer; asked
// again while one that asks the same waits, the one answer serves both.
TEST_F(HostScreenshotBacklogTest, AppListsAskingDifferentThingsAreEachAnswered) {
  auto asker = viewer(AccessMode::fullControl, "Asker");
  asker->send(ControlMessage::requestScreenshot({.id = 1}));
  ASSERT_TRUE(held->waitTaken(1));
  asker->send(ControlMessage::requestAppList({.subscribe = false, .includeInstalled = false}));
  asker->send(ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}));
  asker->send(ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}));
  // Everything sent has reached the agent before the held picture lets the queue go on.
  const auto pongs = asker->count(Kind::pong);
  asker->send(ControlMessage::ping({.sequence = 9}));
  ASSERT_TRUE(asker->waitFor(Kind::pong, pongs));
  held->release();
  ASSERT_TRUE(asker->waitFor(Kind::appList, 1));
  asker->send(ControlMessage::requestWindowList());
  ASSERT_TRUE(asker->waitFor(Kind::windowList)) << "what came before it is answered";
  std::vector<bool> withInstalled;
  for (const auto& message : asker->messages.values()) {
    if (message.kind() == Kind::appList) withInstalled.push_back(message.get<Kind::appList>().installed.has_value());
  }
  EXPECT_EQ(withInstalled, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace kelvarin::test
