#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin {

// A keyboard shortcut of the desktop: modifiers held while one key is pressed, or the modifiers alone.
struct SystemShortcut {
  std::vector<platform::ModifierKey> modifiers;
  // A macOS virtual key code, as the input sink takes it.
  std::optional<std::uint16_t> keyCode;

  // Presses it and lets go: the modifiers down in order, the key down and up, the modifiers up in
  // reverse order.
  void post(platform::InputSink& sink) const;

  bool operator==(const SystemShortcut&) const = default;
};

// The shortcuts through which the desktop does what has no call of its own. Desktops bind these
// differently, so they are a setting; the defaults suit GNOME, KDE and most window managers. The
// screen-lock fallback is the desktop's lock shortcut: never Control+Command+Q, which arrives here as
// Control+Q and quits the focused app.
struct SystemShortcuts {
  static constexpr std::uint16_t keyTab = 48;
  static constexpr std::uint16_t keyL = 37;
  static constexpr std::uint16_t keyCapsLock = 57;

  SystemShortcut missionControl{{platform::ModifierKey::super}, std::nullopt};
  SystemShortcut appSwitcher{{platform::ModifierKey::option}, keyTab};
  SystemShortcut spotlight{{platform::ModifierKey::super}, std::nullopt};
  SystemShortcut lockScreen{{platform::ModifierKey::super}, keyL};

  bool operator==(const SystemShortcuts&) const = default;
};

}  // namespace kelvarin
