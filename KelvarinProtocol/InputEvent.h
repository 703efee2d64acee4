#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(InputEventKind, mouseMove, mouseDown, mouseUp, mouseDrag, scroll, mouseMoveRelative, keyDown,
                     keyUp, flagsChanged, text, penDown, penMove, penUp);

// One pointer, scroll, keyboard, text or pen event from a controller. Only the fields the kind needs
// are present. x and y are normalised to the picture (0 = left/top, 1 = right/bottom); deltas and
// scroll amounts are in points/pixels; keyCode and flags are the platform's virtual key code and
// modifier bits; screenID names a host display (absent: the streamed one).
struct InputEvent {
  using Kind = InputEventKind;

  InputEventKind kind{};
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> deltaX{};
  std::optional<double> deltaY{};
  std::optional<std::int64_t> button{};
  std::optional<double> scrollX{};
  std::optional<double> scrollY{};
  std::optional<std::uint32_t> keyCode{};
  std::optional<std::uint64_t> flags{};
  std::optional<Text> text{};
  std::optional<std::uint32_t> screenID{};
  std::optional<double> pressure{};
  std::optional<double> tiltX{};
  std::optional<double> tiltY{};
  std::optional<double> rotation{};
  std::optional<bool> isEraser{};

  bool operator==(const InputEvent&) const = default;
  KELVARIN_JSON_FIELDS(InputEvent, kind, x, y, deltaX, deltaY, button, scrollX, scrollY, keyCode, flags, text,
                       screenID, pressure, tiltX, tiltY, rotation, isEraser)
};

}  // namespace kelvarin
