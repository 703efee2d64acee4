#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kelvarin {

// Estimates, from ping/pong time probes, the smoothed round-trip time, its jitter and how far the
// host's clock is ahead of ours, and turns a host media time stamp into an end-to-end delay on our
// clock. All times are microseconds of the monotonic clock of the side that took them.
// Any thread may call.
class ClockSyncTracker {
 public:
  static constexpr double kJitterKeep = 0.85;          // weight of the old jitter
  static constexpr double kRTTSampleWeight = 0.2;      // weight of a new RTT in the smoothed RTT
  static constexpr double kSteadyOffsetGain = 0.25;    // offset gain for a pong near the smoothed RTT
  static constexpr double kSlowOffsetGain = 0.05;      // ... and for one more than 10 % above it
  static constexpr double kSteadyRTTFactor = 1.1;
  static constexpr std::int64_t kMaxCalibratedDelayMicros = 9'999'999;
  static constexpr std::uint64_t kMaxUncalibratedDelayMicros = 4'999'999;

  ClockSyncTracker() = default;
  ClockSyncTracker(const ClockSyncTracker&) = delete;
  ClockSyncTracker& operator=(const ClockSyncTracker&) = delete;

  // Takes in one pong: our send time, the host's answer time (absent when the host left it out) and
  // our receive time. Returns this pong's round-trip time in milliseconds.
  double ingestPong(std::uint64_t sentAtMicros, std::optional<std::uint64_t> echoedAtMicros,
                    std::uint64_t receivedAtMicros);
  // The delay in milliseconds between the host stamping a frame and `localNowMicros`.
  double calibratedEndToEndMillis(std::uint64_t hostTimestampMicros, std::uint64_t localNowMicros) const;
  void reset();

  // Read without the lock; each is written whole under it.
  double smoothedRTTMillis() const { return smoothedRTTMillis_.load(std::memory_order_relaxed); }
  double jitterMillis() const { return jitterMillis_.load(std::memory_order_relaxed); }
  std::int64_t estimatedClockOffsetMicros() const {
    return estimatedClockOffsetMicros_.load(std::memory_order_relaxed);
  }

 private:
  mutable std::mutex lock_;
  bool hasSample_ = false;
  double lastRTTMicros_ = 0;
  std::atomic<double> smoothedRTTMillis_{0};
  std::atomic<double> jitterMillis_{0};
  std::atomic<std::int64_t> estimatedClockOffsetMicros_{0};
};

}  // namespace kelvarin
