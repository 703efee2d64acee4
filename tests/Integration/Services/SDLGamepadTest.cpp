// Gamepad sampling on SDL's own virtual controllers.

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <thread>

#include "KelvarinCore/GamepadBridge.h"
#include "KelvarinPlatform/Linux/SDLGameControllerSource.h"

namespace kelvarin {
namespace {

using platform::GameControllerSource;
using platform::SDLGameControllerSource;

// Counts the samples taken, so a test can tell that the bridge looked and found nothing to send.
class CountingSource final : public GameControllerSource {
 public:
  explicit CountingSource(std::shared_ptr<GameControllerSource> inner) : inner_(std::move(inner)) {}
  std::vector<platform::GameControllerInfo> controllers() override { return inner_->controllers(); }
  // The count goes up before the reading is taken, so it tells of samples begun; the newest one
  // may still be under way.
  std::optional<platform::ExtendedGamepadReading> readFirstController() override {
    ++reads;
    return inner_->readFirstController();
  }
  // Keys come from the inner source, so removal has to go to that same source.
  std::uint64_t addObserver(Observer observer) override { return inner_->addObserver(std::move(observer)); }
  void removeObserver(std::uint64_t key) override { inner_->removeObserver(key); }
  // Atomic because the test thread polls it while the bridge may be sampling on another thread.
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<GameControllerSource> inner_;
};

// One bit for each button number below the maximum. The axes work the same way: six axes give (1
// << 6) - 1 = 0x3F.
constexpr std::uint32_t allButtons = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
constexpr std::uint32_t allAxes = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;

class SDLGamepadTest : public ::testing::Test {
 protected:
  // Both callbacks are set here, before a test calls start(), so the first state and the first
  // list of names cannot be missed. They capture this fixture, which is why the bridge is the
  // first thing released in TearDown.
  void SetUp() override {
    sdl_ = std::make_shared<SDLGameControllerSource>();
    source_ = std::make_shared<CountingSource>(sdl_);
    bridge_ = GamepadBridge::create(source_);
    bridge_->onGamepadState = [this](const GamepadState& state) {
      // The callbacks may run on a thread other than the test's, so both lists are touched only
      // under the mutex.
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    };
    bridge_->onControllersChanged = [this](const std::vector<std::string>& names) {
      std::lock_guard lock(mutex_);
      names_ = names;
    };
  }
  void TearDown() override {
    bridge_.reset();
    // Open handles are closed before their devices are detached. Detaching always takes index 0
    // because the remaining devices move down by one each time.
    for (SDL_Joystick* joystick : joysticks_) SDL_JoystickClose(joystick);
    while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
    source_.reset();
    sdl_.reset();
  }

  struct Virtual {
    SDL_Joystick* joystick = nullptr;
    // Kept so that press() can work out the button's index on this particular pad.
    std::uint32_t buttonMask = 0;
  };
  // A virtual pad SDL knows as a game controller (or, with `gamepad` false, a plain joystick). Buttons
  // outside `buttonMask` do not exist on it.
  Virtual attach(const char* name, bool gamepad = true, std::uint32_t buttonMask = allButtons) {
    SDL_VirtualJoystickDesc description{};
    // SDL refuses a description whose version field does not match, so zero-filling the structure
    // is not enough.
    description.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    description.type = gamepad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_THROTTLE;
    description.naxes = gamepad ? SDL_CONTROLLER_AXIS_MAX : 2;
    // The count has to agree with the number of bits in the mask, because the mask tells SDL which
    // controller button each of them is. A plain joystick has no such meaning to give, so its
    // masks stay 0.
    description.nbuttons = gamepad ? static_cast<Uint16>(std::popcount(buttonMask)) : 2;
    description.button_mask = gamepad ? buttonMask : 0;
    description.axis_mask = gamepad ? allAxes : 0;
    description.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&description);
    // A fatal assertion needs a function returning void, so this helper can only record the
    // failure and carry on.
    EXPECT_GE(index, 0) << SDL_GetError();
    // Device indexes shift when devices come and go, so the joystick is opened at once and
    // addressed by its handle from then on.
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    joysticks_.push_back(joystick);
    return {joystick, buttonMask};
  }
  // The virtual joystick numbers only the buttons it has, in controller-button order.
  static void press(const Virtual& pad, SDL_GameControllerButton button, bool down) {
    // Counts the existing buttons below this one. With BACK (4) missing, START (6) has bits 0, 1,
    // 2, 3 and 5 below it, so its index is 5. The button must exist in the mask, or the index
    // would belong to another one.
    const int index = std::popcount(pad.buttonMask & ((1u << button) - 1));
    SDL_JoystickSetVirtualButton(pad.joystick, index, down ? 1 : 0);
  }
  // The gamepads here have every axis, so the axis number is the index and needs no conversion.
  static void move(const Virtual& pad, SDL_GameControllerAxis axis, Sint16 value) {
    SDL_JoystickSetVirtualAxis(pad.joystick, axis, value);
  }

  // Pumps SDL events (which is when SDL takes in controller changes) until `done` holds.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      SDL_PumpEvents();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The target is relative to the count at the call, so samples taken earlier do not help to reach
  // it.
  bool pumpSamples(int samples) {
    const int target = source_->reads + samples;
    return pumpUntil([&] { return source_->reads >= target; });
  }
  std::vector<GamepadState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

  std::shared_ptr<SDLGameControllerSource> sdl_;
  std::shared_ptr<CountingSource> source_;
  std::shared_ptr<GamepadBridge> bridge_;
  std::vector<SDL_Joystick*> joysticks_;
  std::mutex mutex_;
  std::vector<GamepadState> states_;
  std::vector<std::string> names_;
};

TEST_F(SDLGamepadTest, ButtonsSticksAndTriggersReachTheState) {
  const Virtual pad = attach("Virtual Pad");
  bridge_->start();
  ASSERT_TRUE(pumpUntil([&] { return names() == std::vector<std::string>{"Virtual Pad"}; }));
  ASSERT_TRUE(pumpUntil([&] { return !states().empty(); }));
  // The first sample is sent even though nothing is pressed.
  EXPECT_EQ(states()[0], GamepadState{});

  press(pad, SDL_CONTROLLER_BUTTON_A, true);
  press(pad, SDL_CONTROLLER_BUTTON_START, true);
  press(pad, SDL_CONTROLLER_BUTTON_BACK, true);
  press(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
  // 16384 of 32767 is just over 0.5, hence the tolerance of 0.001 below. 3000 is about 0.09 of the
  // range and must come out as exactly 0.
  move(pad, SDL_CONTROLLER_AXIS_RIGHTX, 16384);
  move(pad, SDL_CONTROLLER_AXIS_RIGHTY, -16384);  // SDL's up
  move(pad, SDL_CONTROLLER_AXIS_LEFTX, 3000);      // inside the dead zone
  move(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  // The inputs are set one by one and may be spread over several states. The trigger is set last,
  // so a state showing it fully pressed is the one to examine.
  ASSERT_TRUE(pumpUntil([&] { return states().back().rightTrigger == 1.0f && states().back().rightThumbY > 0; }));
  const GamepadState state = states().back();
  EXPECT_EQ(state.buttons, (GamepadButtons{GamepadButtons::a, GamepadButtons::menu, GamepadButtons::options,
                                           GamepadButtons::rightThumb})
                               .rawValue());
  EXPECT_NEAR(state.rightThumbX, 0.5f, 0.001f);
  EXPECT_NEAR(state.rightThumbY, 0.5f, 0.001f) << "y points up";
  EXPECT_EQ(state.leftThumbX, 0.0f);
  EXPECT_EQ(state.leftTrigger, 0.0f);

  // Held off centre, the stick keeps sending; released, one centred state and then quiet.
  const auto held = states().size();
  ASSERT_TRUE(pumpUntil([&] { return states().size() >= held + 5; }));
  for (std::size_t i = held; i < held + 5; ++i) EXPECT_EQ(states()[i], state);
  move(pad, SDL_CONTROLLER_AXIS_RIGHTX, 0);
  move(pad, SDL_CONTROLLER_AXIS_RIGHTY, 0);
  // The axes are centred by two calls, so a state with only one of them at 0 may come in between.
  ASSERT_TRUE(pumpUntil([&] { return states().back().rightThumbX == 0.0f && states().back().rightThumbY == 0.0f; }));
  const auto released = states().size();
  // Waiting for samples, not for time, proves that the bridge kept reading and chose to send
  // nothing.
  ASSERT_TRUE(pumpSamples(4));
  EXPECT_EQ(states().size(), released);
}

TEST_F(SDLGamepadTest, FirstControllerWithoutTheProfileSendsNothing) {
  // Attached first, so it is the first controller. The button held on the second pad must not be
  // sent in its place.
  const Virtual stick = attach("Plain Stick", false);
  const Virtual pad = attach("Virtual Pad");
  press(pad, SDL_CONTROLLER_BUTTON_A, true);
  bridge_->start();
  ASSERT_TRUE(pumpUntil([&] { return names() == std::vector<std::string>{"Plain Stick", "Virtual Pad"}; }));
  ASSERT_TRUE(pumpSamples(5));
  EXPECT_TRUE(states().empty());
  (void)stick;
}

TEST_F(SDLGamepadTest, MissingButtonsAndMissingName) {
  const std::uint32_t mask = allButtons & ~((1u << SDL_CONTROLLER_BUTTON_BACK) | (1u << SDL_CONTROLLER_BUTTON_LEFTSTICK) |
                                            (1u << SDL_CONTROLLER_BUTTON_RIGHTSTICK));
  const Virtual pad = attach("", true, mask);
  // Every button the pad has is held, so any bit absent from the result is one the pad cannot
  // produce or the state has no place for.
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
    if (mask & (1u << b)) press(pad, static_cast<SDL_GameControllerButton>(b), true);
  }
  bridge_->start();
  ASSERT_TRUE(pumpUntil([&] { return !states().empty() && states().back().buttons != 0; }));
  // Eleven low bits: four face buttons, four directions, two shoulders and the menu button. Other
  // held buttons, such as the guide button, add no bit.
  EXPECT_EQ(states().back().buttons, 0x7FFu) << "no options or thumbstick bits on a pad without those buttons";
  const auto list = names();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "Game Controller");

  // A pad attached while started shows up in the list.
  attach("Second Pad");
  ASSERT_TRUE(pumpUntil([&] { return names().size() == 2; }));
  // The list follows the order of attachment, so the new pad comes after the unnamed one.
  EXPECT_EQ(bridge_->connectedControllerNames()[1], "Second Pad");
}

}  // namespace
}  // namespace kelvarin
