#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's virtual display after a request, or the failure text.
struct VirtualDisplayStatus {
  bool active{};
  std::optional<std::uint32_t> displayID{};
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<Text> error{};

  bool operator==(const VirtualDisplayStatus&) const = default;
  KELVARIN_JSON_FIELDS(VirtualDisplayStatus, active, displayID, width, height, error)
};

}  // namespace kelvarin
