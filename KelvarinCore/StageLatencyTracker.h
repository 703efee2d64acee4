#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvarin {

// A rolling window of latency samples (milliseconds) of one pipeline stage, with its average and
// percentiles. A value type without a lock: its owner uses it on one thread or queue.
class StageLatencyTracker {
 public:
  static constexpr std::int64_t kMinCapacity = 10;
  static constexpr std::size_t kRecentSampleCount = 60;  // samples a sparkline shows
  static constexpr double kP50 = 0.5;
  static constexpr double kP90 = 0.9;
  static constexpr double kP99 = 0.99;

  explicit StageLatencyTracker(std::int64_t capacity);

  // Keeps `millis` if it is finite and not negative, dropping the oldest sample beyond the capacity.
  void record(double millis);
  std::size_t count() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Mean of the samples, summed oldest first; 0 when empty.
  double average() const;
  // The sample at index ⌊p·(count−1)⌋ of the sorted window (no interpolation); 0 when empty.
  double percentile(double p) const;
  double p50() const { return percentile(kP50); }
  double p90() const { return percentile(kP90); }
  double p99() const { return percentile(kP99); }
  // The whole window, oldest first.
  std::vector<double> samples() const;
  // The newest `kRecentSampleCount` samples (or all), oldest first.
  std::vector<double> recentSamples() const;
  void reset();

 private:
  template <typename Fn>
  void forEachFrom(std::size_t skip, Fn&& fn) const;

  std::size_t capacity_;
  std::vector<double> ring_;  // grows to `capacity_`, then wraps
  std::size_t oldest_ = 0;    // index of the oldest sample once the ring is full
  std::size_t size_ = 0;
};

}  // namespace kelvarin
