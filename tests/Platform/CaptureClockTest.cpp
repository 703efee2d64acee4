#include "KelvarinPlatform/CaptureClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvarin {
namespace {

constexpr int kRate = 48'000;
constexpr std::int64_t kFrames = 960;  // 20 ms
constexpr std::int64_t kBuffer = 20'000;
constexpr std::int64_t kStart = 1'000'000;

// Stamps of buffers of 20 ms whose readings are on time, plus the lateness given for each.
std::vector<std::int64_t> stamps(CaptureClock& clock, const std::vector<std::int64_t>& lateness) {
  std::vector<std::int64_t> result;
  for (std::size_t i = 0; i < lateness.size(); ++i) {
    result.push_back(clock.stamp(kStart + static_cast<std::int64_t>(i) * kBuffer + lateness[i], kFrames));
  }
  return result;
}

TEST(CaptureClockTest, ReadingsAreFollowedOnlyWhenTheyDisagreeForLong) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> lateness;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"jitter within the tolerance keeps the count", {0, 7'000, -5'000, 9'000}, {0, 20'000, 40'000, 60'000}},
      // A wake-up 31 ms late, then on time again: the count goes on as if nothing happened.
      {"a late reading now and then is passed over",
       {0, 31'000, 0, 45'000, 0, 0},
       {0, 20'000, 40'000, 60'000, 80'000, 100'000}},
      // 40 ms of frames went missing unannounced: the third reading in a row moves the count, by the least
      // of the three disagreements.
      {"a lasting disagreement moves the count onto the clock",
       {0, 40'000, 46'000, 40'000, 40'000},
       {0, 20'000, 40'000, 100'000, 120'000}},
      {"a clock running behind moves the count back, never behind the last stamp",
       {0, -80'000, -80'000, -80'000, -80'000},
       {0, 20'000, 40'000, 40'001, 60'001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureClock clock(kRate, 20'000, 3);
    std::vector<std::int64_t> expected;
    for (auto offset : c.expected) expected.push_back(kStart + offset);
    EXPECT_EQ(stamps(clock, c.lateness), expected);
  }
}

TEST(CaptureClockTest, AfterARestartTheNextReadingIsTakenAsItIs) {
  CaptureClock clock(kRate, 20'000, 3);
  EXPECT_EQ(clock.stamp(kStart, kFrames), kStart);
  clock.restart();
  EXPECT_EQ(clock.stamp(kStart + 500'000, kFrames), kStart + 500'000);
  EXPECT_EQ(clock.stamp(kStart + 531'000, kFrames), kStart + 520'000);
  // A restart reading earlier than the last stamp still moves forward.
  clock.restart();
  EXPECT_EQ(clock.stamp(kStart, kFrames), kStart + 520'001);
}

}  // namespace
}  // namespace kelvarin
