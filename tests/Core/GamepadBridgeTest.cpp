/*
 * Tests how a gamepad bridge turns controller readings into states and lists of controller names,
 * using a fake controller source in place of hardware. The fixture connects the two and records
 * what the bridge's callbacks hand out, under one mutex. A test attaches pads or changes their
 * readings on the source, starts the bridge, then waits either for a number of states or for a
 * number of samples. Waiting on samples is what lets a test show that nothing was sent.
 */
#include "KelvarinCore/GamepadBridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "KelvarinPlatform/Fake/FakeGameControllerSource.h"

namespace kelvarin {
namespace {

using platform::ExtendedGamepadReading;
using platform::FakeGameControllerSource;
using platform::GameControllerInfo;

class GamepadBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_shared<FakeGameControllerSource>();
    bridge_ = GamepadBridge::create(source_);
    // Both callbacks are set before any test calls start(), because the first list of names is
    // already reported during that call.
    bridge_->onGamepadState = [this](const GamepadState& state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      changed_.notify_all();
    };
    bridge_->onControllersChanged = [this](const std::vector<std::string>& names) {
      std::lock_guard lock(mutex_);
      nameLists_.push_back(names);
    };
  }
  // The callbacks capture this and use the members declared after bridge_, which are destroyed
  // before it. Resetting the bridge here drops the fixture's reference while those members still
  // exist.
  void TearDown() override { bridge_.reset(); }

  void attachPad(ExtendedGamepadReading reading = {}, std::optional<std::string> name = "Pad") {
    source_->attach({.info = {.name = name, .hasExtendedProfile = true}, .reading = reading});
  }
  // Returns a copy made under the lock, so a check works on a fixed snapshot while more states may
  // arrive.
  std::vector<GamepadState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Waits until the bridge has sampled `samples` more times, whatever it sent.
  void waitForSamples(int samples) {
    // Counts the source's reads and not the states received, since an idle pad is sampled without
    // sending anything.
    const int target = source_->reads() + samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (source_->reads() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bridge stopped sampling";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool waitForStates(std::size_t count) {
    std::unique_lock lock(mutex_);
    // At least count, not exactly: a held stick keeps adding states while the test wakes up. False
    // means 30 seconds passed first.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return states_.size() >= count; });
  }

  std::shared_ptr<FakeGameControllerSource> source_;
  std::shared_ptr<GamepadBridge> bridge_;
  // Guards states_ and nameLists_. It is not recursive, so a test that holds it must not call
  // states().
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GamepadState> states_;
  std::vector<std::vector<std::string>> nameLists_;
};

TEST_F(GamepadBridgeTest, MappingAndDeadZone) {
  ExtendedGamepadReading reading;
  reading.buttonA = reading.dpadLeft = reading.buttonMenu = true;
  reading.buttonOptions = true;
  reading.rightThumbstickButton = false;
  // The dead zone works per axis on the absolute value, and its edge of 0.12 is kept: 0.119
  // becomes 0 although Y beside it passes, and -0.12 passes as well.
  reading.leftThumbstickX = 0.119f;
  reading.leftThumbstickY = 0.12f;
  reading.rightThumbstickX = -0.12f;
  reading.rightThumbstickY = -0.05f;
  reading.leftTrigger = 0.3f;
  reading.rightTrigger = 0.01f;
  const GamepadState state = GamepadBridge::stateFrom(reading);
  EXPECT_EQ(state.controllerIndex, 0);
  EXPECT_EQ(state.buttons, (GamepadButtons{GamepadButtons::a, GamepadButtons::dpadLeft, GamepadButtons::menu,
                                           GamepadButtons::options})
                               .rawValue());
  EXPECT_EQ(state.leftThumbX, 0.0f);
  EXPECT_EQ(state.leftThumbY, 0.12f);
  EXPECT_EQ(state.rightThumbX, -0.12f);
  EXPECT_EQ(state.rightThumbY, 0.0f);
  EXPECT_EQ(state.leftTrigger, 0.3f) << "triggers pass unchanged";
  EXPECT_EQ(state.rightTrigger, 0.01f);

  // Every button mapped to its own bit; buttons a pad lacks never set theirs.
  ExtendedGamepadReading all;
  all.buttonA = all.buttonB = all.buttonX = all.buttonY = all.leftShoulder = all.rightShoulder = true;
  all.dpadUp = all.dpadDown = all.dpadLeft = all.dpadRight = all.buttonMenu = true;
  // Eleven buttons fill the low eleven bits, 0x7FF; the three optional ones below bring it to
  // fourteen, 0x3FFF.
  EXPECT_EQ(GamepadBridge::stateFrom(all).buttons, 0x7FFu);
  all.buttonOptions = all.leftThumbstickButton = all.rightThumbstickButton = true;
  EXPECT_EQ(GamepadBridge::stateFrom(all).buttons, 0x3FFFu);
}

TEST_F(GamepadBridgeTest, SendsChangesAndEverySampleWhileAStickIsOffCentre) {
  attachPad();
  bridge_->start();
  ASSERT_TRUE(waitForStates(1)) << "the first sample always goes out";
  waitForSamples(3);
  EXPECT_EQ(states().size(), 1u) << "an idle pad sends nothing more";

  ExtendedGamepadReading held;
  held.leftThumbstickX = 0.5f;
  held.leftThumbstickY = 0.05f;
  source_->set(0, held);
  // One idle state plus four from the held stick, which are the indexes 1 to 4 checked below.
  ASSERT_TRUE(waitForStates(5)) << "the same state every 16 ms while the stick is held";
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(states()[i].leftThumbX, 0.5f);
    EXPECT_EQ(states()[i].leftThumbY, 0.0f);
  }
  source_->set(0, {});
  waitForSamples(4);
  // How many states the held stick produced depends on timing, so the later checks count from this
  // size.
  const auto afterRelease = states();
  EXPECT_EQ(afterRelease.back(), GamepadState{}) << "one centred state on release";
  waitForSamples(3);
  EXPECT_EQ(states().size(), afterRelease.size());

  ExtendedGamepadReading trigger;
  trigger.leftTrigger = 0.3f;
  source_->set(0, trigger);
  waitForSamples(4);
  EXPECT_EQ(states().size(), afterRelease.size() + 1) << "a held trigger sends once";
  trigger.leftTrigger = 0.31f;
  source_->set(0, trigger);
  waitForSamples(4);
  EXPECT_EQ(states().size(), afterRelease.size() + 2);
  EXPECT_EQ(states().back().leftTrigger, 0.31f);
}

TEST_F(GamepadBridgeTest, OnlyTheFirstControllerCountsAndNeedsTheFullProfile) {
  source_->attach({.info = {.name = "Wheel", .hasExtendedProfile = false}});
  ExtendedGamepadReading pressed;
  pressed.buttonA = true;
  // This pad has the full profile and A pressed, but it stands second behind the wheel, so its
  // press must not come through.
  attachPad(pressed, std::nullopt);
  bridge_->start();
  waitForSamples(4);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(bridge_->connectedControllerNames(), (std::vector<std::string>{"Wheel", "Game Controller"}));
  // Taken only after the last call to states(), which locks the same mutex.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(nameLists_.size(), 1u) << "reported during start()";
}

TEST_F(GamepadBridgeTest, ConnectsAndDisconnectsRefreshTheNamesWhileStarted) {
  bridge_->start();
  attachPad({}, "First");
  attachPad({}, "");
  // Read with no wait, so the names must be up to date by the time attach returns.
  EXPECT_EQ(bridge_->connectedControllerNames(), (std::vector<std::string>{"First", "Game Controller"}));
  source_->detach(0);
  EXPECT_EQ(bridge_->connectedControllerNames(), (std::vector<std::string>{"Game Controller"}));
  bridge_->stop();
  EXPECT_EQ(source_->observerCount(), 0u);
  attachPad({}, "Later");
  EXPECT_EQ(bridge_->connectedControllerNames(), (std::vector<std::string>{"Game Controller"}));
  std::lock_guard lock(mutex_);
  // One list from start(), two from the attaches and one from the detach; the pad attached after
  // stop() adds none.
  EXPECT_EQ(nameLists_.size(), 4u);
}

TEST_F(GamepadBridgeTest, DisabledSkipsSamplesAndRestartSendsTheFirstSampleAgain) {
  ExtendedGamepadReading pressed;
  pressed.buttonB = true;
  attachPad(pressed);
  bridge_->start();
  ASSERT_TRUE(waitForStates(1));
  bridge_->setEnabled(false);
  ExtendedGamepadReading other;
  other.buttonX = true;
  source_->set(0, other);
  bridge_->setEnabled(true);
  ASSERT_TRUE(waitForStates(2)) << "compared with the last state sent before";
  EXPECT_EQ(states()[1].buttons, GamepadButtons::x.rawValue());

  // The same state again after stop() and start() is still handed out first.
  bridge_->stop();
  bridge_->start();
  // A second start() on a running bridge must not send the first sample again: the total stays at
  // three, B, X and X once more.
  bridge_->start();
  ASSERT_TRUE(waitForStates(3));
  EXPECT_EQ(states()[2], states()[1]);
  waitForSamples(3);
  EXPECT_EQ(states().size(), 3u);
}

}  // namespace
}  // namespace kelvarin
