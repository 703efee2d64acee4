#include "KelvarinClient/MacVirtualKeyCodes.h"

#include <utility>

namespace kelvarin {

namespace {

// USB HID usage (keyboard page 7) → macOS virtual key code.
constexpr std::pair<std::uint32_t, std::uint16_t> kUsageToMac[] = {
    // letters
    {4, 0},    {5, 11},   {6, 8},    {7, 2},    {8, 14},   {9, 3},    {10, 5},   {11, 4},   {12, 34},
    {13, 38},  {14, 40},  {15, 37},  {16, 46},  {17, 45},  {18, 31},  {19, 35},  {20, 12},  {21, 15},
    {22, 1},   {23, 17},  {24, 32},  {25, 9},   {26, 13},  {27, 7},   {28, 16},  {29, 6},
    // digits 1–9, 0
    {30, 18},  {31, 19},  {32, 20},  {33, 21},  {34, 23},  {35, 22},  {36, 26},  {37, 28},  {38, 25},
    {39, 29},
    // Return, Escape, Backspace, Tab, Space
    {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},
    // - = [ ] \ (non-US #) ; ' ` , . /
    {45, 27},  {46, 24},  {47, 33},  {48, 30},  {49, 42},  {50, 42},  {51, 41},  {52, 39},  {53, 50},
    {54, 43},  {55, 47},  {56, 44},
    // Caps Lock, F1–F12
    {57, 57},  {58, 122}, {59, 120}, {60, 99},  {61, 118}, {62, 96},  {63, 97},  {64, 98},  {65, 100},
    {66, 101}, {67, 109}, {68, 103}, {69, 111},
    // Insert (Help), Home, Page Up, Delete forward, End, Page Down, arrows
    {73, 114}, {74, 115}, {75, 116}, {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125},
    {82, 126},
    // keypad: Num Lock (Clear), / * - + Enter 1–9 0 .
    {83, 71},  {84, 75},  {85, 67},  {86, 78},  {87, 69},  {88, 76},  {89, 83},  {90, 84},  {91, 85},
    {92, 86},  {93, 87},  {94, 88},  {95, 89},  {96, 91},  {97, 92},  {98, 82},  {99, 65},
    // ISO section key, Application (context menu), keypad =
    {100, 10}, {101, 110}, {103, 81},
    // F13–F20
    {104, 105}, {105, 107}, {106, 113}, {107, 106}, {108, 64}, {109, 79}, {110, 80}, {111, 90},
    // mute, volume up, volume down, keypad comma
    {127, 74}, {128, 72}, {129, 73}, {133, 95},
    // JIS: ro (underscore), yen, kana, eisu
    {135, 94}, {137, 93}, {144, 104}, {145, 102},
    // left Control, Shift, Option, Command; right Control, Shift, Option, Command
    {224, 59}, {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
};

constexpr std::uint32_t kCapsLockUsage = 57;
constexpr std::uint32_t kFirstModifierUsage = 224;
constexpr std::uint32_t kLastModifierUsage = 231;

}  // namespace

std::optional<std::uint16_t> MacVirtualKeyCodes::forUsage(std::uint32_t usage) {
  for (const auto& [from, to] : kUsageToMac) {
    if (from == usage) return to;
  }
  return std::nullopt;
}

bool MacVirtualKeyCodes::isModifierUsage(std::uint32_t usage) {
  return usage == kCapsLockUsage || (usage >= kFirstModifierUsage && usage <= kLastModifierUsage);
}

std::uint64_t MacVirtualKeyCodes::flags(const platform::KeyModifiers& modifiers) {
  std::uint64_t result = 0;
  if (modifiers.capsLock) result |= capsLockFlag;
  if (modifiers.shift) result |= shiftFlag;
  if (modifiers.control) result |= controlFlag;
  if (modifiers.alt) result |= optionFlag;
  if (modifiers.super) result |= commandFlag;
  return result;
}

}  // namespace kelvarin
