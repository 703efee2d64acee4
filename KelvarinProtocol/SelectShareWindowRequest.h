#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Share one window, or (no window) the whole desktop again.
struct SelectShareWindowRequest {
  std::optional<std::uint32_t> windowID{};

  bool operator==(const SelectShareWindowRequest&) const = default;
  KELVARIN_JSON_FIELDS(SelectShareWindowRequest, windowID)
};

}  // namespace kelvarin
