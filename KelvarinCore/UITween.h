#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin::ui {

enum class Curve { linear, easeOut, easeInOut };

struct Animation {
  double seconds = 0;
  Curve curve = Curve::easeOut;

  // A switch's knob and colours; a disclosure's turn.
  static constexpr Animation switchEaseOut() { return {0.15, Curve::easeOut}; }
  // A bar sliding in or out with a fade.
  static constexpr Animation slide() { return {0.2, Curve::easeInOut}; }
};

// The fraction of a transition done at `progress` (0…1) of its time.
double curveValue(Curve curve, double progress);

// Values that follow their targets over time, each under a key: the first value a key is given is taken at
// once; a later change of target moves there from wherever the value is, along the animation's curve.
// Time comes from the clock it is given, so tests drive it by hand.
class Tweens {
 public:
  explicit Tweens(const Clock& clock) : clock_(clock) {}

  // The value under `key` now, heading for `target`.
  double value(std::string_view key, double target, Animation animation);
  // Whether any value is still on its way (as of the last `value` calls).
  bool running() const;
  // Forgets keys not asked for since the last call (a control that went away).
  void sweep();

 private:
  struct Track {
    double from = 0;
    double to = 0;
    std::uint64_t startMicros = 0;
    Animation animation;
    bool used = true;
  };
  double current(const Track& track, std::uint64_t now) const;

  const Clock& clock_;
  std::map<std::string, Track, std::less<>> tracks_;
};

}  // namespace kelvarin::ui
