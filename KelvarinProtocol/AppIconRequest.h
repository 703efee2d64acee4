#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Asks for the icons of some apps; `size` is the square edge in pixels.
struct AppIconRequest {
  std::vector<Text> appIDs{};
  std::optional<std::int64_t> size{};

  bool operator==(const AppIconRequest&) const = default;
  KELVARIN_JSON_FIELDS(AppIconRequest, appIDs, size)
};

}  // namespace kelvarin
