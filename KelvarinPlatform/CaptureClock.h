#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kelvarin {

// Stamps the buffers of a capture that delivers its frames in order and without holes, except where it says
// so. A buffer starts where the previous one ended by the count of frames, as long as the clock's reading
// of it agrees within `toleranceMicros`. A reading that disagrees now and then is a late wake-up on a busy
// machine, not the stream's, and is passed over: only a disagreement that lasts `patience` buffers in a row
// (the two clocks drifting apart, or frames lost without notice) moves the count onto the clock, by the
// least of the disagreements seen, the reading least delayed. After a known gap (`restart`) the next
// reading is taken as it is. Stamps never go back.
class CaptureClock {
 public:
  CaptureClock(int sampleRate, std::int64_t toleranceMicros, int patience)
      : sampleRate_(sampleRate > 0 ? sampleRate : 1), toleranceMicros_(toleranceMicros), patience_(patience) {}

  // Frames were lost or held back: the next buffer starts at its reading.
  void restart() { anchored_ = false; }

  // The stamp of a buffer of `frames` frames whose first frame the clock puts at `measuredMicros`.
  std::int64_t stamp(std::int64_t measuredMicros, std::int64_t frames) {
    std::optional<std::int64_t> time;
    if (anchored_) {
      const std::int64_t expected = anchorMicros_ + framesSinceAnchor_ * 1'000'000 / sampleRate_;
      const std::int64_t off = measuredMicros - expected;
      if (std::llabs(off) <= toleranceMicros_) {
        disagreements_ = 0;
        time = expected;
      } else {
        if (disagreements_ == 0 || std::llabs(off) < std::llabs(leastOff_)) leastOff_ = off;
        if (++disagreements_ < patience_) time = expected;
        else measuredMicros = expected + leastOff_;
      }
    }
    if (!time) {
      time = measuredMicros;
      if (stamped_ && *time <= lastMicros_) time = lastMicros_ + 1;
      anchorMicros_ = *time;
      anchored_ = true;
      framesSinceAnchor_ = 0;
      disagreements_ = 0;
    }
    framesSinceAnchor_ += frames;
    lastMicros_ = *time;
    stamped_ = true;
    return *time;
  }

 private:
  const std::int64_t sampleRate_;
  const std::int64_t toleranceMicros_;
  const int patience_;
  bool anchored_ = false;
  std::int64_t anchorMicros_ = 0;
  std::int64_t framesSinceAnchor_ = 0;
  int disagreements_ = 0;
  std::int64_t leastOff_ = 0;
  bool stamped_ = false;
  std::int64_t lastMicros_ = 0;
};

}  // namespace kelvarin
