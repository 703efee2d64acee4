/*
 * Keeps one running bitrate, moves it with each quality report, and reads the frame-rate ceiling
 * and capture scale off the result. A report first updates the learned round-trip baseline, is
 * then sorted into severe, moderate or calm, and last meets the viewer's requested cap. Bitrate,
 * baseline, calm count and parity flag carry over between reports and change under one mutex; the
 * limits are fixed at construction.
 */
#include "KelvarinCore/AdaptiveBitrateController.h"

#include <algorithm>
#include <limits>

namespace kelvarin {

namespace {

constexpr std::int64_t kPercent = 100;

// ⌊value × percent / 100⌋ without overflow for any 64-bit value (bitrates are never negative here).
std::int64_t percentOf(std::int64_t value, std::int64_t percent) {
  const __int128 product = static_cast<__int128>(value) * percent / kPercent;
  if (product > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (product < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(product);
}

struct RateTier {
  std::int64_t fromBitrate;  // this tier applies from here up to the next one
  std::int64_t frameRateCeiling;
  double resolutionScale;
};

constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

// Frame-rate ceiling and capture scale by the resulting bitrate, highest tier first.
constexpr RateTier kRateTiers[] = {
    {3'500'000, kUnlimited, 1.0},
    {2'000'000, 30, 1.0},
    {1'200'000, 20, 1.0},
    {std::numeric_limits<std::int64_t>::min(), 15, 0.8},
};

}  // namespace

// Members initialise in declaration order, so the ceiling is lifted to the floor before
// `std::clamp` uses both, which needs low <= high. A minimum of 5,000,000 with a maximum of
// 3,000,000 makes both limits and the start 5,000,000.
AdaptiveBitrateController::AdaptiveBitrateController(std::int64_t initialBitrate, std::int64_t minBitrate,
                                                     std::int64_t maxBitrate, std::int64_t baseFrameRate)
    : minBitrate_(minBitrate),
      maxBitrate_(std::max(maxBitrate, minBitrate)),
      baseFrameRate_(std::max(baseFrameRate, kMinBaseFrameRate)),
      initialBitrate_(std::clamp(initialBitrate, minBitrate_, maxBitrate_)),
      currentBitrate_(initialBitrate_) {}

AdaptiveBitrateController::Recommendation AdaptiveBitrateController::evaluate(const QoSReport& report) {
  const double loss = report.packetLossRate.value_or(0);
  const double jitter = report.jitterMillis.value_or(0);
  const double rtt = report.roundTripMillis;

  std::lock_guard guard(lock_);
  // A lower RTT replaces the baseline at once, a higher one pulls it up by 0.5% of the gap: 40 ms
  // followed by 100 ms gives 40.3, a rise of 59.7, which is severe.
  if (rtt > 0) {
    baselineRTTMillis_ = baselineRTTMillis_
                             ? std::min(rtt, (1 - kBaselineRiseWeight) * *baselineRTTMillis_ + kBaselineRiseWeight * rtt)
                             : rtt;
  }
  // Without a baseline the RTT tests are false.
  const auto riseAbove = [&](double millis) { return baselineRTTMillis_ && rtt - *baselineRTTMillis_ > millis; };

  if (loss >= kSevereLoss || riseAbove(kSevereRTTRiseMillis) || jitter > kSevereJitterMillis) {
    currentBitrate_ = std::max(minBitrate_, percentOf(currentBitrate_, kSevereCutPercent));
    stableIntervals_ = 0;
    fecActive_ = true;
  } else if (loss >= kModerateLoss || riseAbove(kModerateRTTRiseMillis) || jitter > kModerateJitterMillis) {
    currentBitrate_ = std::max(minBitrate_, percentOf(currentBitrate_, kModerateCutPercent));
    stableIntervals_ = 0;
    // Trouble from jitter or RTT with less loss than this leaves parity as it was.
    if (loss >= kModerateParityLoss) fecActive_ = true;
  } else {
    if (stableIntervals_ < std::numeric_limits<int>::max()) ++stableIntervals_;
    // A raise does not clear the count, so each further calm report raises again. At 4,000,000 the
    // 8% is 320,000 and the 350,000 minimum applies; at 10,000,000 the step is 800,000.
    if (stableIntervals_ >= kRaiseCalmReports) {
      const std::int64_t step = std::max(percentOf(currentBitrate_, kRaisePercent), kMinRaiseBps);
      currentBitrate_ = static_cast<std::int64_t>(
          std::min(static_cast<__int128>(currentBitrate_) + step, static_cast<__int128>(maxBitrate_)));
      if (stableIntervals_ >= kParityOffCalmReports && loss < kParityOffLoss) fecActive_ = false;
    }
  }
  // The viewer's own cap persists, but never below the floor.
  if (report.requestedBitrate >= 1) {
    currentBitrate_ = std::min(currentBitrate_, std::max(report.requestedBitrate, minBitrate_));
  }

  const std::int64_t b = currentBitrate_;
  // The last row starts at the smallest 64-bit value, so the search needs no end check. With a
  // base of 60, 2,500,000 gives 30 frames at full scale.
  const RateTier* tier = std::begin(kRateTiers);
  while (b < tier->fromBitrate) ++tier;
  return Recommendation{b, std::min(baseFrameRate_, tier->frameRateCeiling), tier->resolutionScale, fecActive_};
}

// The next positive RTT becomes the new baseline.
void AdaptiveBitrateController::reset() {
  std::lock_guard guard(lock_);
  currentBitrate_ = initialBitrate_;
  baselineRTTMillis_.reset();
  stableIntervals_ = 0;
  fecActive_ = false;
}

std::int64_t AdaptiveBitrateController::bitrate() const {
  std::lock_guard guard(lock_);
  return currentBitrate_;
}

}  // namespace kelvarin
