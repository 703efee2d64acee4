/*
 * Carries one set of counters, timings and requested stream settings as a plain value that can be
 * compared and mapped to JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The controller's once-a-second reception statistics.
struct QoSReport {
  std::uint64_t receivedFrames{};
  std::uint64_t decodedFrames{};
  std::uint64_t droppedFrames{};
  double averageDecodeMillis{};
  double averageEndToEndMillis{};
  double roundTripMillis{};
  double bytesPerSecond{};
  std::int64_t requestedBitrate{};
  // From here on the fields are optional, so a value that was not given stays distinct from a
  // measured zero, such as no loss at all.
  std::optional<double> packetLossRate;
  std::optional<double> jitterMillis;
  std::optional<std::int64_t> clockOffsetMicros;
  std::optional<std::int64_t> requestedFrameRate;
  std::optional<std::int64_t> requestedMaxWidth;
  std::optional<std::int64_t> requestedMaxHeight;
  std::optional<std::uint64_t> nackCount;
  std::optional<std::uint64_t> fecRecoveredCount;
  std::optional<double> assemblyMillis;
  std::optional<double> renderMillis;

  bool operator==(const QoSReport&) const = default;
  // A new field has to be added to this list as well, while the defaulted comparison above picks
  // it up by itself.
  KELVARIN_JSON_FIELDS(QoSReport, receivedFrames, decodedFrames, droppedFrames, averageDecodeMillis,
                       averageEndToEndMillis, roundTripMillis, bytesPerSecond, requestedBitrate, packetLossRate,
                       jitterMillis, clockOffsetMicros, requestedFrameRate, requestedMaxWidth, requestedMaxHeight,
                       nackCount, fecRecoveredCount, assemblyMillis, renderMillis)
};

}  // namespace kelvarin
