/*
 * Eases numbers towards their targets without anything running in between: a value is worked out
 * from its track's start time and the clock whenever it is asked for. `value` creates or redirects
 * a track and marks it used. `sweep` drops the unmarked tracks and clears the other marks, so two
 * sweeps with no `value` calls between them forget every key.
 */
#include "KelvarinCore/UITween.h"

#include <algorithm>
#include <cmath>

namespace kelvarin::ui {

double curveValue(Curve curve, double progress) {
  const double t = std::clamp(progress, 0.0, 1.0);
  switch (curve) {
    case Curve::linear: return t;
    // The system's standard curves: cubic Béziers (0, 0, 0.58, 1) and (0.42, 0, 0.58, 1), solved for x = t.
    case Curve::easeOut:
    case Curve::easeInOut: {
      const double x1 = curve == Curve::easeOut ? 0.0 : 0.42;
      const double x2 = 0.58;
      const auto bezier = [](double a, double b, double s) {
        return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s;
      };
      double low = 0;
      double high = 1;
      // Along both curves x rises steadily with s, so halving the interval 40 times closes in on
      // the one s where x equals t.
      for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (bezier(x1, x2, mid) < t ? low : high) = mid;
      }
      // Both curves have their control points at heights 0 and 1.
      return bezier(0.0, 1.0, (low + high) / 2);
    }
  }
  return t;
}

double Tweens::current(const Track& track, std::uint64_t now) const {
  if (track.animation.seconds <= 0) return track.to;
  // The `min` keeps the unsigned difference from wrapping when the clock reads earlier than the
  // start.
  const double elapsed = static_cast<double>(now - std::min(now, track.startMicros)) / 1e6;
  const double progress = elapsed / track.animation.seconds;
  if (progress >= 1) return track.to;
  return track.from + (track.to - track.from) * curveValue(track.animation.curve, progress);
}

double Tweens::value(std::string_view key, double target, Animation animation) {
  const std::uint64_t now = clock_.nowMicros();
  auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    tracks_.emplace(std::string(key), Track{target, target, now, animation, true});
    return target;
  }
  Track& track = it->second;
  track.used = true;
  if (track.to != target) {
    // Read before the track changes, so a movement redirected halfway continues from there without
    // a jump.
    track.from = current(track, now);
    track.to = target;
    track.startMicros = now;
    track.animation = animation;
  }
  return current(track, now);
}

bool Tweens::running() const {
  const std::uint64_t now = clock_.nowMicros();
  return std::any_of(tracks_.begin(), tracks_.end(), [&](const auto& entry) {
    const Track& track = entry.second;
    return track.from != track.to && current(track, now) != track.to;
  });
}

void Tweens::sweep() {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (!it->second.used) {
      it = tracks_.erase(it);
    } else {
      it->second.used = false;
      ++it;
    }
  }
}

}  // namespace kelvarin::ui
