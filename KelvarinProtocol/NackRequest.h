#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The chunks of one media frame that never arrived.
struct NackRequest {
  std::uint32_t frameID{};
  std::vector<std::uint16_t> missingChunks;

  bool operator==(const NackRequest&) const = default;
  KELVARIN_JSON_FIELDS(NackRequest, frameID, missingChunks)
};

}  // namespace kelvarin
