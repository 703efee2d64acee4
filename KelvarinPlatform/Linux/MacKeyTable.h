#pragma once

#include <cstdint>
#include <optional>

namespace kelvarin::platform {

// The X keysym of the key at a macOS virtual key code's position on an ANSI keyboard (kVK_ANSI_A = 0
// is `a`, kVK_Return = 36 is Return …); absent for codes with no X counterpart (fn).
std::optional<unsigned long> keysymForMacKeyCode(std::uint16_t macKeyCode);

// The keysym that stands for a Unicode code point: Latin-1 directly, everything else 0x01000000 + cp.
unsigned long keysymForCodePoint(char32_t codePoint);

}  // namespace kelvarin::platform
