#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KelvarinCore/StageLatencyTracker.h"

namespace kelvarin {
namespace {

std::vector<double> range(double from, double to) {
  std::vector<double> out;
  for (double v = from; v <= to; ++v) out.push_back(v);
  return out;
}

TEST(StageLatencyTrackerTest, CapacityAndRollingWindow) {
  EXPECT_EQ(StageLatencyTracker(3).capacity(), 10u);
  EXPECT_EQ(StageLatencyTracker(-4).capacity(), 10u);
  EXPECT_EQ(StageLatencyTracker(180).capacity(), 180u);

  StageLatencyTracker t(180);
  for (int v = 1; v <= 200; ++v) t.record(v);
  EXPECT_EQ(t.count(), 180u);
  EXPECT_EQ(t.samples(), range(21, 200));
  EXPECT_EQ(t.recentSamples(), range(141, 200));
  EXPECT_DOUBLE_EQ(t.average(), (21 + 200) / 2.0);
  // 180 samples 21…200: p90 is index 161, p99 index 177, p50 index 89.
  EXPECT_DOUBLE_EQ(t.p90(), 21 + 161);
  EXPECT_DOUBLE_EQ(t.p99(), 21 + 177);
  EXPECT_DOUBLE_EQ(t.p50(), 21 + 89);

  StageLatencyTracker few(10);
  for (double v : {5.0, 4.0, 3.0}) few.record(v);
  EXPECT_EQ(few.recentSamples(), (std::vector<double>{5, 4, 3}));
  t.reset();
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.capacity(), 180u);
  t.record(7);
  EXPECT_EQ(t.samples(), std::vector<double>{7});
}

TEST(StageLatencyTrackerTest, OnlyFiniteNonNegativeValuesAreKept) {
  StageLatencyTracker t(10);
  for (double v : {-1.0, -1e-300, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    t.record(v);
  }
  EXPECT_EQ(t.count(), 0u);
  t.record(0.0);
  t.record(-0.0);
  EXPECT_EQ(t.count(), 2u);
}

TEST(StageLatencyTrackerTest, PercentilesWithoutInterpolation) {
  StageLatencyTracker t(10);
  EXPECT_DOUBLE_EQ(t.p50(), 0);
  EXPECT_DOUBLE_EQ(t.average(), 0);
  t.record(7.5);
  for (double p : {0.0, 0.5, 0.99, 1.0}) EXPECT_DOUBLE_EQ(t.percentile(p), 7.5);
  t.reset();
  for (double v : {40.0, 10.0, 30.0, 20.0}) t.record(v);  // unsorted on purpose
  EXPECT_DOUBLE_EQ(t.p50(), 20);  // index ⌊1.5⌋
  EXPECT_DOUBLE_EQ(t.p90(), 30);  // index ⌊2.7⌋
  EXPECT_DOUBLE_EQ(t.p99(), 30);  // index ⌊2.97⌋
  EXPECT_DOUBLE_EQ(t.average(), 25);
  // Out-of-range fractions are clamped to the ends.
  EXPECT_DOUBLE_EQ(t.percentile(-1), 10);
  EXPECT_DOUBLE_EQ(t.percentile(2), 40);
  EXPECT_DOUBLE_EQ(t.percentile(std::numeric_limits<double>::quiet_NaN()), 10);
  EXPECT_DOUBLE_EQ(t.percentile(std::numeric_limits<double>::infinity()), 40);
}

TEST(StageLatencyTrackerTest, IsAValue) {
  StageLatencyTracker a(10);
  a.record(1);
  StageLatencyTracker b = a;
  b.record(2);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(b.count(), 2u);
}

}  // namespace
}  // namespace kelvarin
