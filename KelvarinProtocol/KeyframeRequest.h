#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Asks the host for a key frame soon; the reason is only logged.
struct KeyframeRequest {
  Text reason;
  std::optional<std::uint32_t> lastReceivedFrameID;

  bool operator==(const KeyframeRequest&) const = default;
  KELVARIN_JSON_FIELDS(KeyframeRequest, reason, lastReceivedFrameID)
};

}  // namespace kelvarin
