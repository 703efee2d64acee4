#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// One attached game controller as the list shows it.
struct GameControllerInfo {
  std::optional<std::string> name;  // none when the controller gives none
  bool hasExtendedProfile = false;  // a full gamepad: face buttons, shoulders, pad, two sticks, two triggers

  bool operator==(const GameControllerInfo&) const = default;
};

// The state of a full gamepad. Axes run from -1 to 1 with y pointing up; triggers from 0 to 1. The three
// optional buttons are absent on controllers that do not have them.
struct ExtendedGamepadReading {
  bool buttonA = false, buttonB = false, buttonX = false, buttonY = false;
  bool leftShoulder = false, rightShoulder = false;
  bool dpadUp = false, dpadDown = false, dpadLeft = false, dpadRight = false;
  bool buttonMenu = false;
  std::optional<bool> buttonOptions, leftThumbstickButton, rightThumbstickButton;
  float leftThumbstickX = 0, leftThumbstickY = 0, rightThumbstickX = 0, rightThumbstickY = 0;
  float leftTrigger = 0, rightTrigger = 0;

  bool operator==(const ExtendedGamepadReading&) const = default;
};

// The machine's game controllers. `readFirstController` may be called from any thread; observers are
// called on the thread where the desktop reports a connect or disconnect.
class GameControllerSource {
 public:
  using Observer = std::function<void()>;

  virtual ~GameControllerSource() = default;
  // Every attached controller, in the system's order.
  virtual std::vector<GameControllerInfo> controllers() = 0;
  // The first controller's gamepad state; none when there is no controller or the first one is not a
  // full gamepad.
  virtual std::optional<ExtendedGamepadReading> readFirstController() = 0;
  // Calls `observer` after every connect or disconnect until removed; returns its key.
  virtual std::uint64_t addObserver(Observer observer) = 0;
  virtual void removeObserver(std::uint64_t key) = 0;
};

}  // namespace kelvarin::platform
