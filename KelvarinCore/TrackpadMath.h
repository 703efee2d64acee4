#pragma once

#include <algorithm>

namespace kelvarin {

// Constants and pointer acceleration for trackpad-style control of the remote pointer.
struct TrackpadMath {
  // A touch that moves less than this (points) and lifts within `tapMaxDuration` is a tap.
  static constexpr double tapSlop = 7;
  // Seconds a still touch waits before it becomes a press-and-hold.
  static constexpr double holdDelay = 0.42;
  // Seconds a still touch waits before the loupe shows.
  static constexpr double loupeDelay = 0.3;
  static constexpr double tapMaxDuration = 0.32;

  // Pointer gain for a finger moving at `speed`: 1.15 × sensitivity at rest, rising linearly to
  // 2.95 × sensitivity at speeds of 1.2857… and above; a negative speed counts as rest.
  static double gain(double speed, double sensitivity) {
    if (speed >= 0) return sensitivity * (1.15 + std::min(1.4 * speed, 1.8));
    return sensitivity * 1.15;
  }
};

}  // namespace kelvarin
