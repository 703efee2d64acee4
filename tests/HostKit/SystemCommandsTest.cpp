/*
 * Checks what each system command turns into at the platform boundary, and that the power
 * assertion is held once and let go. The fixture wires an InputInjector to recording fakes:
 * execute() sends a command on, and the tests read the resulting lines from the power fake, the
 * input sink and the launcher. take() returns a record and empties it, so it also marks the border
 * between two steps of a test.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinHostKit/PowerAssertionManager.h"
#include "KelvarinHostKit/ScreenLock.h"
#include "KelvarinHostKit/SystemPowerControl.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakePowerControl.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::FakeInputSink;
using platform::FakePowerControl;
using platform::FakeProcessLauncher;
using Action = SystemCommand::Action;
using Lines = std::vector<std::string>;

// Members are built in declaration order: sink and clock must stand before the injector made from
// them. The constructor body runs last, when power and launcher exist too.
class SystemCommandsTest : public ::testing::Test {
 protected:
  SystemCommandsTest() {
    sink.displays[1] = {0, 0, 1000, 500};
    injector.setDisplay(1, 1000, 500);
    // One power fake stands behind three of the controls, so their calls land in a single ordered
    // record.
    injector.setSystemControls({.power = std::make_shared<SystemPowerControl>(power, launcher),
                                .screenLock = std::make_shared<ScreenLock>(power, sink),
                                .desktop = power,
                                .shortcuts = {}});
  }

  // Flattens each launch into one line, program and arguments joined by spaces, so a whole run can
  // be compared with one list.
  std::vector<std::string> launched() {
    std::vector<std::string> lines;
    for (const auto& call : launcher.calls()) {
      std::string line = call.executable.string();
      for (const auto& argument : call.arguments) line += " " + argument;
      lines.push_back(line + (call.detached ? " (detached)" : ""));
    }
    return lines;
  }

  FakeInputSink sink;
  ManualClock clock;
  InputInjector injector{sink, clock};
  std::shared_ptr<FakePowerControl> power = std::make_shared<FakePowerControl>();
  FakeProcessLauncher launcher;
};

TEST_F(SystemCommandsTest, EachActionReachesItsCall) {
  struct Case {
    Action action;
    Lines power;
    Lines keys;
  };
  const Case cases[] = {
      {Action::lockScreen, {"lockSession"}, {}},
      {Action::toggleCapsLock, {"toggleCapsLock"}, {}},
      {Action::showDesktop, {"toggleShowingDesktop"}, {}},
      {Action::wakeDisplay, {"wakeDisplay"}, {}},
      {Action::sleep, {"suspend"}, {}},
      {Action::reboot, {"reboot"}, {}},
      {Action::shutdown, {"powerOff"}, {}},
      {Action::missionControl, {}, {"modifier super down", "modifier super up"}},
      {Action::spotlight, {}, {"modifier super down", "modifier super up"}},
      {Action::appSwitcher, {}, {"modifier option down", "key 48 down", "key 48 up", "modifier option up"}},
  };
  // Both records are emptied for each row, so an action that reaches the wrong side, or both
  // sides, fails on its own row.
  for (const auto& c : cases) {
    injector.execute({c.action});
    EXPECT_EQ(power->take(), c.power) << toString(c.action);
    EXPECT_EQ(sink.take(), c.keys) << toString(c.action);
  }
  EXPECT_TRUE(launcher.calls().empty());
  EXPECT_TRUE(power->capsLockOn());
}

TEST_F(SystemCommandsTest, WithoutTheSessionManagerTheFallbacksRun) {
  power->sessionManagerAvailable = false;
  power->desktopAvailable = false;
  // Four actions run but three launches are expected: wakeDisplay has no command-line tool to fall
  // back on.
  for (const auto action : {Action::sleep, Action::reboot, Action::shutdown, Action::wakeDisplay}) {
    injector.execute({action});
  }
  EXPECT_EQ(launched(), (Lines{"/usr/bin/systemctl suspend (detached)", "/usr/bin/systemctl reboot (detached)",
                               "/usr/bin/systemctl poweroff (detached)"}));
  // Discards what those actions recorded, so the checks below see only the lock and Caps Lock
  // keys.
  power->take();
  sink.take();

  // The lock falls back on the desktop's lock shortcut, never Control+Q; Caps Lock on its key.
  injector.execute({Action::lockScreen});
  EXPECT_EQ(sink.take(), (Lines{"modifier super down", "key 37 down", "key 37 up", "modifier super up"}));
  injector.execute({Action::toggleCapsLock});
  EXPECT_EQ(sink.take(), (Lines{"key 57 down", "key 57 up"}));

  // A tool that cannot start is dropped.
  launcher.failNextLaunch(ENOENT);
  EXPECT_NO_THROW(injector.execute({Action::sleep}));
}

// The list repeats the ten actions of the table above by hand; a new action has to be added in
// both places to be covered.
TEST_F(SystemCommandsTest, ViewOnlyDoesNothing) {
  injector.setViewOnly(true);
  for (const auto action : {Action::lockScreen, Action::toggleCapsLock, Action::missionControl, Action::showDesktop,
                            Action::appSwitcher, Action::spotlight, Action::wakeDisplay, Action::sleep, Action::reboot,
                            Action::shutdown}) {
    injector.execute({action});
  }
  EXPECT_TRUE(power->take().empty());
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(launcher.calls().empty());
}

TEST_F(SystemCommandsTest, AShortcutLetsGoOfWhatTheControllerHolds) {
  InputEvent shiftDown{.kind = InputEvent::Kind::flagsChanged};
  shiftDown.keyCode = 56;
  shiftDown.flags = 0x20000;
  // Leaves shift held in the injector. Without a release first, the shortcut would arrive as shift
  // plus option plus the key.
  injector.handle(shiftDown);
  sink.take();
  injector.execute({Action::appSwitcher});
  const auto events = sink.take();
  // Stops the test here on an empty list, where front() and begin() + 1 would be undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "modifier shift up");
  EXPECT_EQ(Lines(events.begin() + 1, events.end()),
            (Lines{"modifier option down", "key 48 down", "key 48 up", "modifier option up"}));
}

// The assertion has two halves, a suspended screen saver and a session inhibitor. Acquires are not
// counted: one release undoes two of them.
TEST(PowerAssertionManagerTest, OnePairHeldHoweverOftenAcquired) {
  auto power = std::make_shared<FakePowerControl>();
  {
    PowerAssertionManager manager(power);
    manager.release();
    EXPECT_TRUE(power->take().empty());

    manager.acquire("Kelvarin active session(s)");
    manager.acquire("Kelvarin active session(s)");
    EXPECT_EQ(power->take(),
              (Lines{"screen saver suspended", "inhibit sleep:idle Kelvarin Kelvarin active session(s) block"}));
    EXPECT_EQ(power->inhibitorsHeld(), 1);
    EXPECT_TRUE(power->screenSaverSuspended());

    manager.release();
    EXPECT_EQ(power->inhibitorsHeld(), 0);
    EXPECT_FALSE(power->screenSaverSuspended());
    EXPECT_FALSE(manager.isActive());

    // Both halves refused: inactive, and the next acquire tries again.
    power->sessionManagerAvailable = false;
    power->desktopAvailable = false;
    manager.acquire("r");
    EXPECT_FALSE(manager.isActive());
    // The desktop stays unavailable, so the inhibitor alone is enough to make the manager active.
    power->sessionManagerAvailable = true;
    manager.acquire("r");
    EXPECT_TRUE(manager.isActive());
    EXPECT_EQ(power->inhibitorsHeld(), 1);
    // Empties the record so that the check after the scope sees only what the destructor does.
    power->take();
  }
  // Destruction releases.
  EXPECT_EQ(power->inhibitorsHeld(), 0);
  // No screen saver line is expected, because the second round never got that half.
  EXPECT_EQ(power->take(), (Lines{"release inhibitor"}));
}

}  // namespace
}  // namespace kelvarin
