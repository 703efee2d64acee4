#include <gtest/gtest.h>

#include <limits>

#include "KelvarinCore/AdaptiveBitrateController.h"

namespace kelvarin {
namespace {

using Recommendation = AdaptiveBitrateController::Recommendation;

QoSReport report(double rtt, std::optional<double> loss = std::nullopt, std::optional<double> jitter = std::nullopt,
                 std::int64_t requested = 0) {
  QoSReport r;
  r.roundTripMillis = rtt;
  r.packetLossRate = loss;
  r.jitterMillis = jitter;
  r.requestedBitrate = requested;
  return r;
}

TEST(AdaptiveBitrateControllerTest, ConstructionClamps) {
  AdaptiveBitrateController c(500'000, 1'200'000, 800'000, 10);
  EXPECT_EQ(c.minBitrate(), 1'200'000);
  EXPECT_EQ(c.maxBitrate(), 1'200'000);
  EXPECT_EQ(c.initialBitrate(), 1'200'000);
  EXPECT_EQ(c.baseFrameRate(), 15);
  EXPECT_EQ(c.bitrate(), 1'200'000);
  AdaptiveBitrateController high(90'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_EQ(high.bitrate(), 35'000'000);
}

TEST(AdaptiveBitrateControllerTest, SevereAndModerateCutsFlooredAtMinimum) {
  AdaptiveBitrateController c(12'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_EQ(c.evaluate(report(10, 0.06)), (Recommendation{8'640'000, 60, 1.0, true}));
  EXPECT_EQ(c.evaluate(report(10, 0.06)).targetBitrate, 6'220'800);
  EXPECT_EQ(c.evaluate(report(10, 0.02)).targetBitrate, 5'474'304);  // ⌊6,220,800 × 0.88⌋
  EXPECT_EQ(c.evaluate(report(10, 0.02)).targetBitrate, 4'817'387);  // ⌊4,817,387.52⌋: truncated
  for (int i = 0; i < 20; ++i) c.evaluate(report(10, 0.5));
  EXPECT_EQ(c.evaluate(report(10, 0.5)), (Recommendation{1'200'000, 20, 1.0, true}));
}

// Each trouble signal at its threshold: ≥ for loss, > for RTT rise and jitter.
TEST(AdaptiveBitrateControllerTest, ClassificationThresholds) {
  struct Case {
    std::optional<double> loss, jitter;
    double secondRTT;  // after a first report at 40 ms that sets the baseline
    std::int64_t bitrate;
  };
  // From 10,000,000: a severe cut, a moderate cut, or the raise of a second calm report.
  constexpr std::int64_t kSevere = 7'200'000, kModerate = 8'800'000, kCalm = 10'800'000;
  const Case cases[] = {
      {0.05, {}, 40, kSevere},       {0.0499, {}, 40, kModerate}, {0.015, {}, 40, kModerate},
      {0.0149, {}, 40, kCalm},      {{}, 25.01, 40, kSevere},    {{}, 25, 40, kModerate},
      {{}, 12.01, 40, kModerate},    {{}, 12, 40, kCalm},
      // RTT rise above the baseline after it crept up by 0.5 % of the difference.
      {{}, {}, 70, kModerate},       // baseline 40.15, rise 29.85
      {{}, {}, 85.3, kSevere},       // baseline 40.2265, rise 45.07
      {{}, {}, 85.2, kModerate},     // baseline 40.226, rise 44.97
      {{}, {}, 60.2, kModerate},     // baseline 40.101, rise 20.099
      {{}, {}, 60.1, kCalm},         // baseline 40.1005, rise 19.9995
      {{}, {}, 30, kCalm},           // a lower RTT becomes the baseline at once
  };
  for (const Case& k : cases) {
    AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
    c.evaluate(report(40));
    EXPECT_EQ(c.evaluate(report(k.secondRTT, k.loss, k.jitter)).targetBitrate, k.bitrate)
        << k.loss.value_or(-1) << " " << k.jitter.value_or(-1) << " " << k.secondRTT;
  }
}

TEST(AdaptiveBitrateControllerTest, BaselineLearning) {
  AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
  // Without a baseline (no positive RTT yet) a large RTT means nothing.
  EXPECT_EQ(c.evaluate(report(0)).targetBitrate, 10'000'000);
  EXPECT_EQ(c.evaluate(report(-3)).targetBitrate, 10'800'000);
  AdaptiveBitrateController d(10'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_EQ(d.evaluate(report(40)).targetBitrate, 10'000'000);  // calm, rise 0
  EXPECT_EQ(d.evaluate(report(70)).targetBitrate, 8'800'000);   // moderate, rise 29.85
  EXPECT_EQ(d.evaluate(report(90)).targetBitrate, 6'336'000);   // severe, rise ≈ 49.6
  EXPECT_EQ(d.evaluate(report(0)).targetBitrate, 6'336'000);    // RTT 0: baseline kept, calm
}

TEST(AdaptiveBitrateControllerTest, CalmRaisesFromSecondReportUpToMaximum) {
  AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_EQ(c.evaluate(report(20)).targetBitrate, 10'000'000);
  EXPECT_EQ(c.evaluate(report(20)).targetBitrate, 10'800'000);
  EXPECT_EQ(c.evaluate(report(20)).targetBitrate, 11'664'000);
  for (int i = 0; i < 40; ++i) c.evaluate(report(20));
  EXPECT_EQ(c.bitrate(), 35'000'000);

  AdaptiveBitrateController low(2'000'000, 1'200'000, 35'000'000, 60);
  low.evaluate(report(20));
  EXPECT_EQ(low.evaluate(report(20)).targetBitrate, 2'350'000);  // at least 350,000 per step

  // A moderate report breaks the streak: the next calm one does not raise.
  low.evaluate(report(20, 0.02));
  const std::int64_t after = low.bitrate();
  EXPECT_EQ(low.evaluate(report(20)).targetBitrate, after);
}

TEST(AdaptiveBitrateControllerTest, ParityHysteresis) {
  AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_FALSE(c.evaluate(report(20, 0.005, 15)).enableFEC);  // moderate, loss 0.5 %: stays off
  EXPECT_TRUE(c.evaluate(report(20, 0.012, 15)).enableFEC);   // moderate, loss 1.2 %: on
  EXPECT_TRUE(c.evaluate(report(20, 0.005, 15)).enableFEC);   // moderate, 0.5 %: stays on
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(c.evaluate(report(20, 0.0)).enableFEC) << i;
  EXPECT_FALSE(c.evaluate(report(20, 0.0029)).enableFEC);  // fifth calm report, loss < 0.3 %

  AdaptiveBitrateController d(10'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_TRUE(d.evaluate(report(20, 0.06)).enableFEC);  // severe: on
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(d.evaluate(report(20, 0.003)).enableFEC) << i;
  EXPECT_FALSE(d.evaluate(report(20, 0.0)).enableFEC);
}

TEST(AdaptiveBitrateControllerTest, ClientCapPersistsAndNeverBelowFloor) {
  AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
  EXPECT_EQ(c.evaluate(report(20, {}, {}, 3'000'000)), (Recommendation{3'000'000, 30, 1.0, false}));
  EXPECT_EQ(c.bitrate(), 3'000'000);
  // Without a cap the raise continues from the capped value.
  EXPECT_EQ(c.evaluate(report(20, {}, {}, 0)).targetBitrate, 3'350'000);
  EXPECT_EQ(c.evaluate(report(20, {}, {}, 1'000'000)), (Recommendation{1'200'000, 20, 1.0, false}));
  EXPECT_EQ(c.evaluate(report(20, {}, {}, -1)).targetBitrate, 1'550'000);
}

TEST(AdaptiveBitrateControllerTest, FrameRateAndScaleTiers) {
  struct Case {
    std::int64_t bitrate, baseRate, frameRate;
    double scale;
  };
  const Case cases[] = {
      {1'199'999, 60, 15, 0.8}, {1'200'000, 60, 20, 1.0}, {1'999'999, 60, 20, 1.0}, {2'000'000, 60, 30, 1.0},
      {3'499'999, 60, 30, 1.0}, {3'500'000, 60, 60, 1.0}, {1'000'000, 15, 15, 0.8}, {2'500'000, 24, 24, 1.0},
  };
  for (const Case& k : cases) {
    // The floor sits at the case's bitrate so a first calm report returns exactly it.
    AdaptiveBitrateController c(k.bitrate, k.bitrate, 35'000'000, k.baseRate);
    EXPECT_EQ(c.evaluate(report(20)), (Recommendation{k.bitrate, k.frameRate, k.scale, false})) << k.bitrate;
  }
}

TEST(AdaptiveBitrateControllerTest, ResetStartsOver) {
  AdaptiveBitrateController c(10'000'000, 1'200'000, 35'000'000, 60);
  c.evaluate(report(40));
  c.evaluate(report(40, 0.06));
  c.evaluate(report(40));
  c.reset();
  EXPECT_EQ(c.bitrate(), 10'000'000);
  // The streak starts again (no raise) and the baseline is learned anew (100 ms is not a rise).
  EXPECT_EQ(c.evaluate(report(100)), (Recommendation{10'000'000, 60, 1.0, false}));
}

TEST(AdaptiveBitrateControllerTest, HugeBitratesDoNotOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  AdaptiveBitrateController c(kMax - 10, 1'200'000, kMax, 60);
  c.evaluate(report(20));
  EXPECT_EQ(c.evaluate(report(20)).targetBitrate, kMax);
  EXPECT_EQ(c.evaluate(report(20, 0.06)).targetBitrate, kMax / 100 * 72 + kMax % 100 * 72 / 100);
}

}  // namespace
}  // namespace kelvarin
