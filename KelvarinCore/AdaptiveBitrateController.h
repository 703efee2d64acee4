#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "KelvarinProtocol/QoSReport.h"

namespace kelvarin {

// Turns the viewer's once-a-second quality reports into the video bitrate, a frame-rate ceiling, a
// capture scale and whether to send parity: multiplicative cuts when the network suffers (loss, RTT
// rising above a slowly learned baseline, jitter), additive raises after two calm reports in a row,
// and hysteresis on parity. Any thread may call; each report is decided in one critical section.
class AdaptiveBitrateController {
 public:
  struct Recommendation {
    std::int64_t targetBitrate{};    // bit/s
    std::int64_t targetFrameRate{};  // frames/s
    double resolutionScale{};        // capture size factor, 1.0 = full
    bool enableFEC{};

    bool operator==(const Recommendation&) const = default;
  };

  static constexpr std::int64_t kMinBaseFrameRate = 15;
  // The baseline creeps up towards a higher RTT by this share of the difference per report.
  static constexpr double kBaselineRiseWeight = 0.005;
  static constexpr double kSevereLoss = 0.05;
  static constexpr double kSevereRTTRiseMillis = 45;
  static constexpr double kSevereJitterMillis = 25;
  static constexpr double kModerateLoss = 0.015;
  static constexpr double kModerateRTTRiseMillis = 20;
  static constexpr double kModerateJitterMillis = 12;
  static constexpr double kModerateParityLoss = 0.01;   // moderate trouble turns parity on from here
  static constexpr double kParityOffLoss = 0.003;       // calm reports turn it off below this
  static constexpr int kParityOffCalmReports = 5;
  static constexpr int kRaiseCalmReports = 2;
  // Cuts and raise as percentages of the current bitrate (exact integer arithmetic, truncated).
  static constexpr std::int64_t kSevereCutPercent = 72;
  static constexpr std::int64_t kModerateCutPercent = 88;
  static constexpr std::int64_t kRaisePercent = 8;
  static constexpr std::int64_t kMinRaiseBps = 350'000;

  AdaptiveBitrateController(std::int64_t initialBitrate, std::int64_t minBitrate, std::int64_t maxBitrate,
                            std::int64_t baseFrameRate);
  AdaptiveBitrateController(const AdaptiveBitrateController&) = delete;
  AdaptiveBitrateController& operator=(const AdaptiveBitrateController&) = delete;

  Recommendation evaluate(const QoSReport& report);
  void reset();
  std::int64_t bitrate() const;

  std::int64_t minBitrate() const { return minBitrate_; }
  std::int64_t maxBitrate() const { return maxBitrate_; }
  std::int64_t baseFrameRate() const { return baseFrameRate_; }
  std::int64_t initialBitrate() const { return initialBitrate_; }

 private:
  mutable std::mutex lock_;
  const std::int64_t minBitrate_;
  const std::int64_t maxBitrate_;
  const std::int64_t baseFrameRate_;
  const std::int64_t initialBitrate_;
  std::int64_t currentBitrate_;
  std::optional<double> baselineRTTMillis_;
  int stableIntervals_ = 0;
  bool fecActive_ = false;
};

}  // namespace kelvarin
