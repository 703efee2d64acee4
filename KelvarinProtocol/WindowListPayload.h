#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/ShareableWindowInfo.h"

namespace kelvarin {

// The shareable windows and the one being shared (absent while the whole display is shared).
struct WindowListPayload {
  std::vector<ShareableWindowInfo> windows{};
  std::optional<std::uint32_t> activeWindowID{};

  bool operator==(const WindowListPayload&) const = default;
  KELVARIN_JSON_FIELDS(WindowListPayload, windows, activeWindowID)
};

}  // namespace kelvarin
