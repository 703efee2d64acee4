#pragma once

#include <cstdint>

#include "KelvarinProtocol/GamepadButtons.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A snapshot of one game controller. Sticks run from -1 to 1 (up and right positive), triggers from
// 0 to 1; `buttons` holds the GamepadButtons raw value.
struct GamepadState {
  using Buttons = GamepadButtons;

  std::int64_t controllerIndex{};
  std::uint32_t buttons{};
  float leftThumbX{};
  float leftThumbY{};
  float rightThumbX{};
  float rightThumbY{};
  float leftTrigger{};
  float rightTrigger{};

  GamepadButtons buttonSet() const { return GamepadButtons(buttons); }

  bool operator==(const GamepadState&) const = default;
  KELVARIN_JSON_FIELDS(GamepadState, controllerIndex, buttons, leftThumbX, leftThumbY, rightThumbX, rightThumbY,
                       leftTrigger, rightTrigger)
};

}  // namespace kelvarin
