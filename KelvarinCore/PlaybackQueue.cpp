/*
 * Each write trims a standing surplus first, then appends the block and applies the cap, so the
 * new block counts toward it.
 */
#include "KelvarinCore/PlaybackQueue.h"

#include <algorithm>

namespace kelvarin {

void PlaybackQueue::write(std::span<const float> frames) {
  const std::uint64_t now = clock_.nowMicros();
  const std::uint64_t before = sink_.queuedMicros();
  if (!windowStart_) {
    windowStart_ = now;
    windowLowest_ = before;
  }
  windowLowest_ = std::min(windowLowest_, before);
  if (now - *windowStart_ >= standingWindowMicros) {
    // A lowest level of 150 ms drops 90 ms; whatever was queued above that low mark stays as
    // jitter room.
    if (windowLowest_ > standingLimitMicros) sink_.discardOldest(windowLowest_ - standingKeepMicros);
    windowStart_ = now;
    windowLowest_ = sink_.queuedMicros();
  }

  sink_.write(frames);
  const std::uint64_t queued = sink_.queuedMicros();
  if (queued > maximumQueuedMicros) sink_.discardOldest(queued - maximumQueuedMicros);
}

}  // namespace kelvarin
