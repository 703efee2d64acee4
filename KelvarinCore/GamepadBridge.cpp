/*
 * Turns controller readings into GamepadState values and hands them on when they matter. A connect
 * or disconnect leads to refreshControllers(), while a repeating timer on queue_ leads to
 * sampleActiveController(), which converts a reading with stateFrom() and compares it with
 * lastState_. mutex_ guards the run state, the last state and the names, and both callbacks are
 * called after it is released. generation_ changes at each start() and each effective stop(),
 * which is how a sample from an earlier run is told apart.
 */
#include "KelvarinCore/GamepadBridge.h"

#include <cmath>

namespace kelvarin {

namespace {

// Works on one axis at a time and does not rescale: 0.11 becomes 0, while 0.13 stays 0.13. The
// exact zero is what lets sampleActiveController() test for a centred stick with != 0.
float afterDeadZone(float value) { return std::fabs(value) < GamepadBridge::deadZone ? 0.0f : value; }

}  // namespace

// The constructor is private, which rules out std::make_shared. Shared ownership is required
// because start() takes weak_from_this().
std::shared_ptr<GamepadBridge> GamepadBridge::create(std::shared_ptr<platform::GameControllerSource> source) {
  return std::shared_ptr<GamepadBridge>(new GamepadBridge(std::move(source)));
}

GamepadBridge::GamepadBridge(std::shared_ptr<platform::GameControllerSource> source) : source_(std::move(source)) {}

GamepadBridge::~GamepadBridge() {
  // Not stop(): the bridge can no longer be locked weakly, and nothing may call back into it.
  std::lock_guard lock(mutex_);
  if (observerKey_) source_->removeObserver(*observerKey_);
  pollTimer_.cancel();
}

GamepadState GamepadBridge::stateFrom(const platform::ExtendedGamepadReading& r) {
  GamepadButtons buttons;
  const auto press = [&](bool pressed, GamepadButtons bit) {
    if (pressed) buttons.insert(bit);
  };
  press(r.buttonA, GamepadButtons::a);
  press(r.buttonB, GamepadButtons::b);
  press(r.buttonX, GamepadButtons::x);
  press(r.buttonY, GamepadButtons::y);
  press(r.leftShoulder, GamepadButtons::leftShoulder);
  press(r.rightShoulder, GamepadButtons::rightShoulder);
  press(r.dpadUp, GamepadButtons::dpadUp);
  press(r.dpadDown, GamepadButtons::dpadDown);
  press(r.dpadLeft, GamepadButtons::dpadLeft);
  press(r.dpadRight, GamepadButtons::dpadRight);
  press(r.buttonMenu, GamepadButtons::menu);
  // Buttons a controller lacks are never pressed.
  press(r.buttonOptions.value_or(false), GamepadButtons::options);
  press(r.leftThumbstickButton.value_or(false), GamepadButtons::leftThumb);
  press(r.rightThumbstickButton.value_or(false), GamepadButtons::rightThumb);
  return GamepadState{.controllerIndex = 0,
                      .buttons = buttons.rawValue(),
                      .leftThumbX = afterDeadZone(r.leftThumbstickX),
                      .leftThumbY = afterDeadZone(r.leftThumbstickY),
                      .rightThumbX = afterDeadZone(r.rightThumbstickX),
                      .rightThumbY = afterDeadZone(r.rightThumbstickY),
                      .leftTrigger = r.leftTrigger,
                      .rightTrigger = r.rightTrigger};
}

void GamepadBridge::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (isStarted_) return;
    isStarted_ = true;
    // The number travels with this run's timer. A first start() gives 1, stop() makes it 2 and the
    // next start() 3, so a late sample carrying 1 no longer matches.
    generation = ++generation_;
    lastState_.reset();
    observerKey_ = source_->addObserver([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->refreshControllers();
    });
  }
  // Called with the lock released, since refreshControllers() takes the same non-recursive mutex.
  refreshControllers();
  auto timer = queue_.scheduleRepeating(samplePeriod, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->sampleActiveController(generation);
  });
  // The timer was made without the lock, so a stop() may have run in between and found no timer to
  // cancel. Only the run that made it may store it.
  std::lock_guard lock(mutex_);
  if (isStarted_ && generation_ == generation) {
    pollTimer_ = timer;
  } else {
    timer.cancel();  // stopped meanwhile
  }
}

void GamepadBridge::stop() {
  std::lock_guard lock(mutex_);
  if (!isStarted_) return;
  isStarted_ = false;
  ++generation_;
  if (observerKey_) source_->removeObserver(*observerKey_);
  observerKey_.reset();
  pollTimer_.cancel();
  pollTimer_ = ScheduledTask();
  lastState_.reset();
}

std::vector<std::string> GamepadBridge::connectedControllerNames() const {
  std::lock_guard lock(mutex_);
  return connectedControllerNames_;
}

void GamepadBridge::refreshControllers() {
  std::vector<std::string> names;
  for (const auto& controller : source_->controllers()) {
    const bool named = controller.name && !controller.name->empty();
    names.push_back(named ? *controller.name : std::string(unnamedController));
  }
  {
    std::lock_guard lock(mutex_);
    connectedControllerNames_ = names;
  }
  if (onControllersChanged) onControllersChanged(names);
}

void GamepadBridge::sampleActiveController(std::uint64_t generation) {
  if (!isEnabled()) return;
  const auto reading = source_->readFirstController();
  if (!reading) return;
  const GamepadState state = stateFrom(*reading);
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    const bool stickOffCentre =
        state.leftThumbX != 0 || state.leftThumbY != 0 || state.rightThumbX != 0 || state.rightThumbY != 0;
    // Without a last state the sample passes, so the first one of a run goes out even when all is
    // at rest.
    if (!stickOffCentre && lastState_ && *lastState_ == state) return;
    lastState_ = state;
  }
  if (onGamepadState) onGamepadState(state);
}

}  // namespace kelvarin
