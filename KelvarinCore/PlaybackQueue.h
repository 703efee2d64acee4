#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "KelvarinPlatform/AudioSink.h"
#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// Writes decoded audio to a sink and keeps what waits there from adding latency for good. The remote audio
// player and the host's microphone playback each own one.
//
// - At most `maximumQueuedMicros` may wait: beyond it the oldest audio is dropped, so a burst after a stall
//   plays at once rather than late.
// - A queue that never ran low for a whole `standingWindowMicros` (its lowest level, measured just before
//   each write, stayed above `standingLimitMicros`) holds audio no jitter needed: it is cut back to
//   `standingKeepMicros`. Without it, a sound device that starts late or a stall shorter than the cap would
//   leave the extra delay in place for as long as the stream runs, since audio arrives as fast as it plays.
class PlaybackQueue {
 public:
  static constexpr std::uint64_t maximumQueuedMicros = 200'000;
  static constexpr std::uint64_t standingWindowMicros = 1'000'000;
  static constexpr std::uint64_t standingLimitMicros = 100'000;
  static constexpr std::uint64_t standingKeepMicros = 60'000;

  PlaybackQueue(platform::AudioSink& sink, const Clock& clock) : sink_(sink), clock_(clock) {}

  // Plays one block of interleaved frames after what waits.
  void write(std::span<const float> frames);
  // Forgets the queue's history, for a new stream.
  void reset() { windowStart_.reset(); }

 private:
  platform::AudioSink& sink_;
  const Clock& clock_;
  std::optional<std::uint64_t> windowStart_;
  std::uint64_t windowLowest_ = 0;
};

}  // namespace kelvarin
