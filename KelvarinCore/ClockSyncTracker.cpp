#include "KelvarinCore/ClockSyncTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvarin {

namespace {

constexpr double kMicrosPerMilli = 1000;
constexpr double kHalf = 0.5;

// Time stamps are unsigned and may be anywhere on the clock: differences are taken modulo 2^64 and
// read as signed, which is exact whenever the true difference fits in 64 bits.
std::int64_t signedDifference(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

// Truncates toward zero, saturating instead of leaving the 64-bit range (an out-of-range
// conversion would be undefined).
std::int64_t truncateToInt64(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// Our send time plus half the round trip, truncated to whole microseconds: when the host answered,
// on our clock.
std::uint64_t midpointMicros(std::uint64_t sentAtMicros, double rttMicros) {
  return sentAtMicros + static_cast<std::uint64_t>(rttMicros * kHalf);
}

}  // namespace

double ClockSyncTracker::ingestPong(std::uint64_t sentAtMicros, std::optional<std::uint64_t> echoedAtMicros,
                                    std::uint64_t receivedAtMicros) {
  const double rttMicros = receivedAtMicros >= sentAtMicros ? static_cast<double>(receivedAtMicros - sentAtMicros) : 0;
  const double rttMillis = rttMicros / kMicrosPerMilli;

  std::lock_guard guard(lock_);
  if (hasSample_) {
    const double jitter =
        kJitterKeep * jitterMillis_.load() + (1 - kJitterKeep) * (std::fabs(rttMicros - lastRTTMicros_) / kMicrosPerMilli);
    jitterMillis_.store(jitter);
    lastRTTMicros_ = rttMicros;
    const double smoothed = kRTTSampleWeight * rttMillis + (1 - kRTTSampleWeight) * smoothedRTTMillis_.load();
    smoothedRTTMillis_.store(smoothed);
    if (echoedAtMicros) {
      const double sample = static_cast<double>(signedDifference(*echoedAtMicros, midpointMicros(sentAtMicros, rttMicros)));
      // A pong that took clearly longer than usual was probably queued on one leg: trust it less.
      const double gain = rttMillis <= kSteadyRTTFactor * smoothed ? kSteadyOffsetGain : kSlowOffsetGain;
      const double offset = static_cast<double>(estimatedClockOffsetMicros_.load());
      estimatedClockOffsetMicros_.store(truncateToInt64(gain * sample + (1 - gain) * offset));
    }
  } else {
    smoothedRTTMillis_.store(rttMillis);
    jitterMillis_.store(0);
    lastRTTMicros_ = rttMicros;
    if (echoedAtMicros) {
      estimatedClockOffsetMicros_.store(signedDifference(*echoedAtMicros, midpointMicros(sentAtMicros, rttMicros)));
    }
    hasSample_ = true;
  }
  return rttMillis;
}

double ClockSyncTracker::calibratedEndToEndMillis(std::uint64_t hostTimestampMicros,
                                                  std::uint64_t localNowMicros) const {
  bool hasSample = false;
  std::int64_t offset = 0;
  double smoothedRTT = 0;
  {
    std::lock_guard guard(lock_);
    hasSample = hasSample_;
    offset = estimatedClockOffsetMicros_.load();
    smoothedRTT = smoothedRTTMillis_.load();
  }
  if (hasSample) {
    // The host's time stamp moved onto our clock.
    const std::uint64_t hostOnLocal = hostTimestampMicros - static_cast<std::uint64_t>(offset);
    const std::int64_t delay = signedDifference(localNowMicros, hostOnLocal);
    if (delay >= 0 && delay <= kMaxCalibratedDelayMicros) return static_cast<double>(delay) / kMicrosPerMilli;
    return std::max(smoothedRTT * kHalf, 0.0);
  }
  // Clocks not related yet: only a plausible same-clock delay is believed.
  if (localNowMicros < hostTimestampMicros) return 0;
  const std::uint64_t delay = localNowMicros - hostTimestampMicros;
  if (delay > kMaxUncalibratedDelayMicros) return 0;
  return static_cast<double>(delay) / kMicrosPerMilli;
}

void ClockSyncTracker::reset() {
  std::lock_guard guard(lock_);
  hasSample_ = false;
  lastRTTMicros_ = 0;
  smoothedRTTMillis_.store(0);
  jitterMillis_.store(0);
  estimatedClockOffsetMicros_.store(0);
}

}  // namespace kelvarin
