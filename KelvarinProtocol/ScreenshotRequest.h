#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Asks the host for one JPEG still picture; the id comes back in the answer.
struct ScreenshotRequest {
  std::uint32_t id{};

  bool operator==(const ScreenshotRequest&) const = default;
  KELVARIN_JSON_FIELDS(ScreenshotRequest, id)
};

}  // namespace kelvarin
