#pragma once

#include <optional>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinPlatform/RgbaImage.h"

namespace kelvarin {

// The mark as a small icon picture, drawn without a GPU: both strokes in `stroke`, 10 box units wide with
// round ends, fitted into the middle `markFraction` of a `size` × `size` square, antialiased. Over
// `background` when given (an opaque icon), else on transparent pixels.
struct KLinkIcon {
  static constexpr double strokeWidthUnits = 10;
  static constexpr double markFraction = 18.0 / 22.0;  // an 18-point mark in a 22-point tray slot

  static platform::RgbaImage render(int size, BrandColor stroke, std::optional<BrandColor> background);
};

}  // namespace kelvarin
