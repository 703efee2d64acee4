#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/NormalizedRect.h"

namespace kelvarin {

// One window of a host app in the app catalogue.
struct RemoteWindowInfo {
  std::uint32_t windowID{};
  Text title{};
  std::optional<NormalizedRect> frame{};
  std::optional<bool> isMinimized{};

  // Identity for lists keyed by window.
  std::uint32_t id() const { return windowID; }

  bool operator==(const RemoteWindowInfo&) const = default;
  KELVARIN_JSON_FIELDS(RemoteWindowInfo, windowID, title, frame, isMinimized)
};

}  // namespace kelvarin
