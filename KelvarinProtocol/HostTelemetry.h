#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's encoder and rate state, sent in answer to every quality report.
struct HostTelemetry {
  double encodeP50Millis{};
  double encodeP90Millis{};
  double encodeP99Millis{};
  std::int64_t targetBitrateBps{};
  std::int64_t targetFrameRate{};
  double resolutionScale{};
  bool fecEnabled{};
  std::uint64_t nackRetransmits{};

  bool operator==(const HostTelemetry&) const = default;
  KELVARIN_JSON_FIELDS(HostTelemetry, encodeP50Millis, encodeP90Millis, encodeP99Millis, targetBitrateBps,
                       targetFrameRate, resolutionScale, fecEnabled, nackRetransmits)
};

}  // namespace kelvarin
