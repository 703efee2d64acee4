/*
 * Holds the latest latency samples in a ring of bounded size and derives an average and
 * percentiles from them. Recording appends until the ring is full and then replaces the oldest
 * sample; the ordered readers share one walk that starts at the oldest. Nothing here locks.
 */
#include "KelvarinCore/StageLatencyTracker.h"

#include <algorithm>
#include <cmath>

namespace kelvarin {

StageLatencyTracker::StageLatencyTracker(std::int64_t capacity)
    : capacity_(static_cast<std::size_t>(std::max(capacity, kMinCapacity))) {}

void StageLatencyTracker::record(double millis) {
  // A NaN would spoil the sum and break the ordering that the sort in percentile relies on.
  if (!std::isfinite(millis) || millis < 0) return;
  if (size_ < capacity_) {
    ring_.push_back(millis);
    ++size_;
    return;
  }
  // With capacity 3, recording 1, 2, 3, 4 leaves 4, 2, 3 with oldest_ at 1, which reads back as 2,
  // 3, 4.
  ring_[oldest_] = millis;
  oldest_ = (oldest_ + 1) % capacity_;
}

// Calls `fn` for each sample oldest first, after skipping the `skip` oldest.
template <typename Fn>
void StageLatencyTracker::forEachFrom(std::size_t skip, Fn&& fn) const {
  for (std::size_t i = skip; i < size_; ++i) fn(ring_[(oldest_ + i) % size_]);
}

double StageLatencyTracker::average() const {
  if (size_ == 0) return 0;
  double sum = 0;
  forEachFrom(0, [&](double v) { sum += v; });
  return sum / static_cast<double>(size_);
}

double StageLatencyTracker::percentile(double p) const {
  if (size_ == 0) return 0;
  std::vector<double> sorted(ring_.begin(), ring_.end());
  std::sort(sorted.begin(), sorted.end());
  const double last = static_cast<double>(size_ - 1);
  // The fraction is cut off, not interpolated: five samples at p = 0.95 give 3.8, so index 3.
  const double position = p * last;
  // Clamped before the conversion; NaN lands on the first sample.
  const std::size_t index = position >= last ? size_ - 1 : position > 0 ? static_cast<std::size_t>(position) : 0;
  return sorted[index];
}

std::vector<double> StageLatencyTracker::samples() const {
  std::vector<double> out;
  out.reserve(size_);
  forEachFrom(0, [&](double v) { out.push_back(v); });
  return out;
}

std::vector<double> StageLatencyTracker::recentSamples() const {
  const std::size_t skip = size_ > kRecentSampleCount ? size_ - kRecentSampleCount : 0;
  std::vector<double> out;
  out.reserve(size_ - skip);
  forEachFrom(skip, [&](double v) { out.push_back(v); });
  return out;
}

void StageLatencyTracker::reset() {
  ring_.clear();
  oldest_ = 0;
  size_ = 0;
}

}  // namespace kelvarin
