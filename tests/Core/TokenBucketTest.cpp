// The token bucket behind the host's answers to pings before a login: a burst, then a steady rate.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KelvarinCore/TokenBucket.h"

namespace kelvarin {
namespace {

// How many of `tries` takes at one moment succeed.
int takes(TokenBucket& bucket, std::uint64_t atMicros, int tries) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += bucket.take(atMicros) ? 1 : 0;
  return taken;
}

TEST(TokenBucket, GivesItsBurstThenItsRateAndNeverMoreThanTheBurst) {
  TokenBucket bucket(4, 2);
  struct Step {
    std::uint64_t atMicros;
    int tries;
    int taken;
  };
  const std::vector<Step> steps{
      {1'000'000, 10, 4},   // full at first
      {1'400'000, 10, 0},   // 0.8 of a token
      {1'500'000, 10, 1},   // a whole one after 0.5 s
      {2'500'000, 10, 2},   // two a second
      {60'000'000, 10, 4},  // a long quiet fills it up to the burst only
      {59'000'000, 10, 0},  // a clock that goes back adds nothing
      {60'500'000, 10, 1},
  };
  for (const auto& step : steps) EXPECT_EQ(takes(bucket, step.atMicros, step.tries), step.taken) << step.atMicros;
}

}  // namespace
}  // namespace kelvarin
