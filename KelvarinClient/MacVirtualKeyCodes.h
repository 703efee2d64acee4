#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinPlatform/SessionWindow.h"

namespace kelvarin {

// Keys travel to the host as a Mac keyboard would report them: the virtual key code of the key's
// position on an ANSI keyboard, and the device-independent modifier flags. The host's key table is
// the inverse of this one.
struct MacVirtualKeyCodes {
  // Modifier flags of the wire format.
  static constexpr std::uint64_t capsLockFlag = 0x10000;
  static constexpr std::uint64_t shiftFlag = 0x20000;
  static constexpr std::uint64_t controlFlag = 0x40000;
  static constexpr std::uint64_t optionFlag = 0x80000;
  static constexpr std::uint64_t commandFlag = 0x100000;

  // Virtual key codes the input view treats specially.
  static constexpr std::uint16_t h = 4;
  static constexpr std::uint16_t q = 12;
  static constexpr std::uint16_t w = 13;
  static constexpr std::uint16_t m = 46;
  static constexpr std::uint16_t tab = 48;
  static constexpr std::uint16_t space = 49;
  static constexpr std::uint16_t f11 = 103;
  static constexpr std::uint16_t upArrow = 126;

  // The virtual key code at the position of a key given as a USB HID usage (keyboard page); absent
  // for keys a Mac keyboard lacks.
  static std::optional<std::uint16_t> forUsage(std::uint32_t usage);
  // Whether the key is a modifier (Shift, Control, Option, Command on either side, Caps Lock): these
  // report a change of flags rather than a key press.
  static bool isModifierUsage(std::uint32_t usage);
  static std::uint64_t flags(const platform::KeyModifiers& modifiers);
};

}  // namespace kelvarin
