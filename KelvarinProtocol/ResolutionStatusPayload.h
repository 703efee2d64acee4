#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The outcome of a resolution request, with the user-facing message.
struct ResolutionStatusPayload {
  bool applied{};
  std::int64_t width{};
  std::int64_t height{};
  std::optional<std::int64_t> originalWidth{};
  std::optional<std::int64_t> originalHeight{};
  bool restored{};
  Text message{};

  bool operator==(const ResolutionStatusPayload&) const = default;
  KELVARIN_JSON_FIELDS(ResolutionStatusPayload, applied, width, height, originalWidth, originalHeight, restored,
                       message)
};

}  // namespace kelvarin
