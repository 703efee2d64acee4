#pragma once

#include <cstdint>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Asks the host to capture another display.
struct SwitchDisplayRequest {
  std::uint32_t displayID{};

  bool operator==(const SwitchDisplayRequest&) const = default;
  KELVARIN_JSON_FIELDS(SwitchDisplayRequest, displayID)
};

}  // namespace kelvarin
