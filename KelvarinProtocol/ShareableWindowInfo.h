#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One window of the host that could be shared on its own. Sizes in points, rounded.
struct ShareableWindowInfo {
  std::uint32_t windowID{};
  Text title{};
  Text appName{};
  std::optional<Text> bundleID{};
  std::int64_t width{};
  std::int64_t height{};
  bool isOnScreen{};

  // Identity for lists keyed by window.
  std::uint32_t id() const { return windowID; }

  bool operator==(const ShareableWindowInfo&) const = default;
  KELVARIN_JSON_FIELDS(ShareableWindowInfo, windowID, title, appName, bundleID, width, height, isOnScreen)
};

}  // namespace kelvarin
