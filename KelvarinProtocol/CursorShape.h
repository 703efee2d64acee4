#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's current mouse cursor, for controllers that draw it themselves. Sizes and the hot spot
// are in points; `hash` identifies picture and hot spot; `systemHint` names a standard cursor.
struct CursorShape {
  Text hash{};
  double width{};
  double height{};
  double hotSpotX{};
  double hotSpotY{};
  std::optional<Bytes> pngData{};
  bool isHidden{};
  std::optional<Text> systemHint{};

  bool operator==(const CursorShape&) const = default;
  KELVARIN_JSON_FIELDS(CursorShape, hash, width, height, hotSpotX, hotSpotY, pngData, isHidden, systemHint)
};

}  // namespace kelvarin
