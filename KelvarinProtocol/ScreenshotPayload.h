#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One still picture, or why there is none (no jpeg, width and height 0, an error text).
struct ScreenshotPayload {
  std::uint32_t id{};
  std::optional<Bytes> jpeg;
  std::int64_t width{};
  std::int64_t height{};
  std::optional<Text> error;

  bool operator==(const ScreenshotPayload&) const = default;
  KELVARIN_JSON_FIELDS(ScreenshotPayload, id, jpeg, width, height, error)
};

}  // namespace kelvarin
