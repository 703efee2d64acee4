#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A rectangle on one host display as fractions of that display (origin top-left, y downwards).
struct NormalizedRect {
  double x{};
  double y{};
  double width{};
  double height{};

  bool operator==(const NormalizedRect&) const = default;
  KELVARIN_JSON_FIELDS(NormalizedRect, x, y, width, height)
};

}  // namespace kelvarin
