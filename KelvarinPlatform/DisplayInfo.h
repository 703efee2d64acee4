#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvarin::platform {

// One host display as the capturer describes it to the rest of the host: size in points, origin in the
// global display space (top-left of the main display, y downward). Same fields as the display record the
// protocol sends, so it converts field by field.
struct DisplayInfo {
  std::uint32_t displayID = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scaleFactor = 1;
  double originX = 0;
  double originY = 0;
  bool isMain = false;
  std::optional<bool> isVirtual;

  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace kelvarin::platform
