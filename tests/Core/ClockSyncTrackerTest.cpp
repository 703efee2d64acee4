#include <gtest/gtest.h>

#include <limits>

#include "KelvarinCore/ClockSyncTracker.h"

namespace kelvarin {
namespace {

TEST(ClockSyncTrackerTest, FirstAndFollowingPongs) {
  ClockSyncTracker t;
  EXPECT_DOUBLE_EQ(t.ingestPong(1'000'000, 5'000'400, 1'000'800), 0.8);
  EXPECT_DOUBLE_EQ(t.smoothedRTTMillis(), 0.8);
  EXPECT_DOUBLE_EQ(t.jitterMillis(), 0);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 4'000'000);

  // RTT 2,000 µs: jitter 0.15 × 1.2, smoothed 0.2 × 2 + 0.8 × 0.8; 2.0 > 1.1 × 1.04, so gain 0.05.
  // Sample = 6,004,000 − (2,000,000 + 1,000) = 4,003,000.
  EXPECT_DOUBLE_EQ(t.ingestPong(2'000'000, 6'004'000, 2'002'000), 2.0);
  EXPECT_NEAR(t.jitterMillis(), 0.18, 1e-12);
  EXPECT_NEAR(t.smoothedRTTMillis(), 1.04, 1e-12);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 4'000'150);  // 0.05 × 4,003,000 + 0.95 × 4,000,000
}

// The offset update truncates toward zero (it never rounds), in both directions.
TEST(ClockSyncTrackerTest, OffsetUpdateTruncatesTowardZero) {
  struct Case {
    std::uint64_t firstEcho;   // first pong: sent 1,000,000, received 1,000,100 (midpoint 1,000,050)
    std::uint64_t secondEcho;  // second pong: sent 2,000,000, received 2,000,100 (gain 0.25)
    std::int64_t offset;
  };
  const Case cases[] = {
      // 0.25 × 4,000,550 + 0.75 × 4,000,000 = 4,000,137.5 → 4,000,137
      {5'000'050, 6'000'600, 4'000'137},
      // 0.25 × −4,000,550 + 0.75 × −4,000,000 = −4,000,137.5 → −4,000,137
      {std::uint64_t(1'000'050) - 4'000'000, std::uint64_t(2'000'050) - 4'000'550, -4'000'137},
  };
  for (const Case& c : cases) {
    ClockSyncTracker t;
    t.ingestPong(1'000'000, c.firstEcho, 1'000'100);
    t.ingestPong(2'000'000, c.secondEcho, 2'000'100);
    EXPECT_EQ(t.estimatedClockOffsetMicros(), c.offset);
  }
}

TEST(ClockSyncTrackerTest, OddRTTHalvesTruncatedAndNoEcho) {
  ClockSyncTracker t;
  // RTT 801: midpoint 1,000,400 (half truncated), offset 5,000,400 − 1,000,400.
  EXPECT_DOUBLE_EQ(t.ingestPong(1'000'000, 5'000'400, 1'000'801), 0.801);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 4'000'000);
  // No echo: RTT and jitter move, the offset does not.
  t.ingestPong(2'000'000, std::nullopt, 2'001'801);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 4'000'000);
  EXPECT_NEAR(t.jitterMillis(), 0.15, 1e-12);
  // Received before sent counts as RTT 0.
  EXPECT_DOUBLE_EQ(t.ingestPong(3'000'000, std::nullopt, 2'999'000), 0);
  EXPECT_NEAR(t.smoothedRTTMillis(), 0.8 * (0.2 * 1.801 + 0.8 * 0.801), 1e-12);

  // A first pong without echo is still a first sample: the next one with echo is smoothed.
  ClockSyncTracker u;
  u.ingestPong(1'000'000, std::nullopt, 1'000'800);
  u.ingestPong(2'000'000, 2'000'400 + 1'000'000, 2'000'800);
  EXPECT_EQ(u.estimatedClockOffsetMicros(), 250'000);  // 0.25 × 1,000,000 + 0.75 × 0
}

TEST(ClockSyncTrackerTest, EndToEndDelay) {
  ClockSyncTracker t;
  struct Case {
    std::uint64_t host, local;
    double millis;
  };
  // Clocks not related yet.
  const Case uncalibrated[] = {
      {10'000'000, 10'001'000, 1.0},       // 1 ms ago
      {10'000'000, 14'999'999, 4999.999},  // at the limit
      {10'000'000, 15'000'000, 0},         // just past it
      {10'000'000, 16'000'000, 0},         // 6 s ago
      {10'000'000, 9'000'000, 0},          // in the future
  };
  for (const Case& c : uncalibrated) EXPECT_DOUBLE_EQ(t.calibratedEndToEndMillis(c.host, c.local), c.millis) << c.local;

  t.ingestPong(1'000'000, 5'000'400, 1'000'800);  // offset 4,000,000, smoothed RTT 0.8
  const Case calibrated[] = {
      {10'000'000, 6'010'000, 10.0},
      {10'000'000, 6'000'000, 0},           // 0 is accepted
      {10'000'000, 15'999'999, 9999.999},   // 9,999,999 µs is the last accepted delay
      {10'000'000, 16'000'000, 0.4},        // 10 s: half the smoothed RTT instead
      {10'000'000, 18'000'000, 0.4},        // 12 s
      {10'000'000, 5'995'000, 0.4},         // −5 ms
  };
  for (const Case& c : calibrated) EXPECT_DOUBLE_EQ(t.calibratedEndToEndMillis(c.host, c.local), c.millis) << c.local;
}

// Clocks that are far apart (the host's uptime much larger or smaller than ours) and time stamps near
// the ends of the 64-bit range stay well defined: differences wrap instead of overflowing.
TEST(ClockSyncTrackerTest, ExtremeTimeStamps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
  ClockSyncTracker t;
  t.ingestPong(kMax - 1000, 5, kMax - 200);  // our clock about to wrap, the host's just past zero
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 5 + 601);
  EXPECT_DOUBLE_EQ(t.calibratedEndToEndMillis(100, kMax - 5), 0.5);  // host 100 is our kMax − 505
  EXPECT_DOUBLE_EQ(t.calibratedEndToEndMillis(1000, 1394), 1.0);     // host 1000 is our 394

  // Offsets at the edge of the signed range: the smoothed value saturates instead of overflowing.
  ClockSyncTracker u;
  u.ingestPong(0, static_cast<std::uint64_t>(kMaxOffset), 0);
  EXPECT_EQ(u.estimatedClockOffsetMicros(), kMaxOffset);
  u.ingestPong(0, static_cast<std::uint64_t>(kMaxOffset), 0);
  EXPECT_EQ(u.estimatedClockOffsetMicros(), kMaxOffset);
  u.ingestPong(0, std::uint64_t(1) << 63, 0);  // the most negative sample
  EXPECT_LT(u.estimatedClockOffsetMicros(), kMaxOffset);
  EXPECT_GT(u.estimatedClockOffsetMicros(), 0);
}

TEST(ClockSyncTrackerTest, ResetMakesTheNextPongAFirstSample) {
  ClockSyncTracker t;
  t.ingestPong(1'000'000, 5'000'400, 1'000'800);
  t.ingestPong(2'000'000, 9'000'000, 2'010'000);
  t.reset();
  EXPECT_DOUBLE_EQ(t.smoothedRTTMillis(), 0);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 0);
  EXPECT_DOUBLE_EQ(t.calibratedEndToEndMillis(10'000'000, 16'000'000), 0);  // uncalibrated again
  t.ingestPong(1'000'000, 3'000'500, 1'001'000);
  EXPECT_DOUBLE_EQ(t.smoothedRTTMillis(), 1.0);
  EXPECT_DOUBLE_EQ(t.jitterMillis(), 0);
  EXPECT_EQ(t.estimatedClockOffsetMicros(), 2'000'000);
}

}  // namespace
}  // namespace kelvarin
