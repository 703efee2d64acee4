#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One display of the host. Sizes are in points; the origin is in the host's global display space
// (top-left of the main display, y growing downwards).
struct DisplayDescriptor {
  std::uint32_t displayID{};
  Text name{};
  std::int64_t width{};
  std::int64_t height{};
  double scaleFactor{};
  double originX{};
  double originY{};
  bool isMain{};
  std::optional<bool> isVirtual{};

  // Identity for lists keyed by display.
  std::uint32_t id() const { return displayID; }

  bool operator==(const DisplayDescriptor&) const = default;
  KELVARIN_JSON_FIELDS(DisplayDescriptor, displayID, name, width, height, scaleFactor, originX, originY, isMain,
                       isVirtual)
};

}  // namespace kelvarin
