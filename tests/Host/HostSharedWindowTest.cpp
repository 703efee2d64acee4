/*
 * Drives a host agent over a fake desktop with one scripted viewer that shares a single window,
 * then moves, resizes, hides or closes that window by replacing the fake's window list. The
 * agent's tracker compares that list with what it recorded, and each test reads the outcome from
 * messages sent to the viewer and from the agent's injector and capturer. share() has to come
 * first, since the tracker runs only while a window is shared.
 */
#include <gtest/gtest.h>

#include "Host/HostAgentTestSupport.h"

namespace kelvarin::test {
namespace {

constexpr std::uint32_t kWindow = 10;
// waitForError compares the whole string, so these three texts must match the agent's wording to
// the character.
constexpr const char* kHidden = "共享窗口已最小化或隐藏：远程输入已暂停，窗口恢复后自动继续";
constexpr const char* kResumed = "共享窗口已恢复，远程输入已继续";
constexpr const char* kClosed = "共享窗口已关闭：为保护隐私不会切回整个桌面，远程输入已暂停，请重新选择窗口";

// The id stays the same on every call, so a new rectangle reads as the same window moved or
// resized, not as another window.
platform::ScreenWindow notes(int x, int y, int width, int height, bool onScreen = true) {
  return {.id = kWindow, .pid = 31, .title = "Notes", .appName = std::string("editor"), .x = x, .y = y,
          .width = width, .height = height, .isOnScreen = onScreen};
}

class HostSharedWindowTest : public HostAgentFixture {
 protected:
  void SetUp() override {
    HostAgentFixture::SetUp();
    screen.setWindows({notes(100, 100, 800, 600)});
    start(loopbackOptions());
    controller = admitted();
  }
  // Every `error` text the controller got, in order.
  std::vector<std::string> errors() const {
    std::vector<std::string> texts;
    for (const auto& message : controller->messages.values()) {
      if (message.kind() == ControlKind::error) texts.push_back(message.get<ControlKind::error>().str());
    }
    return texts;
  }
  // Matches a text received at any time, even before the call, so it cannot wait for a second copy
  // of the same text.
  bool waitForError(const std::string& text) {
    return eventually([&] {
      const auto texts = errors();
      return std::count(texts.begin(), texts.end(), text) > 0;
    }, hostWait);
  }
  // A failed ASSERT here leaves only this helper; the calling test still goes on.
  void share() {
    controller->send(ControlMessage::selectShareWindow({.windowID = kWindow}));
    ASSERT_TRUE(controller->waitFor(ControlKind::windowList));
    ASSERT_TRUE(eventually([&] { return agent->sharedWindowTrackerRunning(); }, hostWait));
  }

  std::unique_ptr<ScriptedController> controller;
};

TEST_F(HostSharedWindowTest, SharingAWindowDescribesItAndPointsInputAtIt) {
  share();
  const auto info = controller->waitFor(ControlKind::streamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get<ControlKind::streamInfo>().displayName, "[窗口隐私] editor — Notes");
  EXPECT_EQ(info->get<ControlKind::streamInfo>().scaleFactor, 2.0);
  const auto list = controller->waitFor(ControlKind::windowList)->get<ControlKind::windowList>();
  EXPECT_EQ(list.activeWindowID, kWindow);
  ASSERT_EQ(list.windows.size(), 1u);
  // The input rectangle is the window's own 800x600, not multiplied by the scale factor of 2.0.
  EXPECT_EQ(agent->injector().customTargetRect(), (platform::InputRect{100, 100, 800, 600}));

  controller->send(ControlMessage::selectShareWindow({.windowID = 99}));
  EXPECT_TRUE(waitForError("切换隐私窗口失败: 找不到指定窗口 (windowID=99)"));
  EXPECT_EQ(agent->capturer().activeSharedWindowID(), kWindow);

  controller->send(ControlMessage::selectShareWindow({.windowID = std::nullopt}));  // the whole display again
  ASSERT_TRUE(eventually([&] { return !agent->sharedWindowTrackerRunning(); }, hostWait));
  EXPECT_FALSE(agent->injector().customTargetRect());
}

TEST_F(HostSharedWindowTest, MinimisedWindowSuspendsInputOnceAndResumes) {
  share();
  screen.setWindows({notes(100, 100, 800, 600, false)});
  ASSERT_TRUE(waitForError(kHidden));
  EXPECT_TRUE(agent->injector().windowInputSuspended());
  mainQueue.sync([&] {  // however long it stays minimised, the viewer is told once
    for (int i = 0; i < 3; ++i) agent->tickSharedWindowTracker();
  });
  screen.setWindows({notes(100, 100, 800, 600)});
  ASSERT_TRUE(waitForError(kResumed));
  const auto texts = errors();
  // Counted only after the resumed text has arrived, so a repeat caused by the three ticks would
  // already be in the list.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(kHidden)), 1);
  EXPECT_FALSE(agent->injector().windowInputSuspended());
}

TEST_F(HostSharedWindowTest, ClosedWindowKeepsInputSuspendedAndOffersTheOtherWindows) {
  share();
  // Taken before the window goes, so that the wait below skips the list share() already received.
  const auto lists = controller->count(ControlKind::windowList);
  screen.setWindows({});
  ASSERT_TRUE(waitForError(kClosed));
  const auto list = controller->waitFor(ControlKind::windowList, lists);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->get<ControlKind::windowList>().activeWindowID);
  EXPECT_TRUE(agent->injector().windowInputSuspended());
  EXPECT_EQ(agent->capturer().activeSharedWindowID(), kWindow);  // never the desktop instead
}

TEST_F(HostSharedWindowTest, MovesFollowTheWindowBeyondOnePointAndResizesWaitForAStableSize) {
  share();
  mainQueue.sync([&] {  // no timer tick can come between these
    screen.setWindows({notes(101, 100, 800, 600)});
    agent->tickSharedWindowTracker();
    EXPECT_EQ(agent->injector().customTargetRect(), (platform::InputRect{100, 100, 800, 600}));
    // One point from the previous tick but two from the recorded x of 100: movement is measured
    // from the last rectangle applied, so slow drift still gets followed.
    screen.setWindows({notes(102, 100, 800, 600)});
    agent->tickSharedWindowTracker();
    EXPECT_EQ(agent->injector().customTargetRect(), (platform::InputRect{102, 100, 800, 600}));
    EXPECT_EQ(agent->capturer().activeSharedWindowFrame(), (platform::InputRect{102, 100, 800, 600}));

    // Dragging a corner: the input rectangle follows every tick, the capture keeps its recorded frame.
    screen.setWindows({notes(102, 100, 900, 600)});
    agent->tickSharedWindowTracker();
    // The size differs from the previous tick's 900x600, so it has not settled and the capture
    // stays at 800x600.
    screen.setWindows({notes(102, 100, 950, 650)});
    agent->tickSharedWindowTracker();
    EXPECT_EQ(agent->injector().customTargetRect(), (platform::InputRect{102, 100, 950, 650}));
    EXPECT_EQ(agent->capturer().activeSharedWindowFrame(), (platform::InputRect{102, 100, 800, 600}));
  });
}

}  // namespace
}  // namespace kelvarin::test
