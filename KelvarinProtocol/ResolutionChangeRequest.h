#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Match a host display's mode to the controller's screen (points, rounded), or put the original back
// (`restoreOriginal`, target fields ignored). No `displayID` means the streamed display.
struct ResolutionChangeRequest {
  std::int64_t targetWidth{};
  std::int64_t targetHeight{};
  std::optional<double> targetScale{};
  std::optional<std::uint32_t> displayID{};
  bool restoreOriginal{};

  bool operator==(const ResolutionChangeRequest&) const = default;
  KELVARIN_JSON_FIELDS(ResolutionChangeRequest, targetWidth, targetHeight, targetScale, displayID, restoreOriginal)
};

}  // namespace kelvarin
