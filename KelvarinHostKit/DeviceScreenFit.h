#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/ViewGeometry.h"
#include "KelvarinProtocol/DeviceScreenRequest.h"

namespace kelvarin {

// The geometry of the phone-shaped screen made for a controller: orientation, height-to-width ratio,
// the width it starts at and the ladder of widths, 10 points apart, it may be widened along so that a
// placed window fits. Points throughout; a plain value.
struct DeviceScreenFit {
  static constexpr double minLongSide = 800;
  static constexpr double minShortSide = 525;
  static constexpr int minPhoneWidth = 540;
  static constexpr int step = 10;
  static constexpr double tabletScale = 1.24;
  static constexpr double portraitRatioMin = 1.0;
  static constexpr double portraitRatioMax = 2.3;
  static constexpr double landscapeRatioMin = 0.3;
  static constexpr double landscapeRatioMax = 1.0;
  static constexpr ViewSize portraitPixels{2160, 4968};
  static constexpr ViewSize landscapePixels{6144, 3840};

  double ratio = 1;
  bool isPortrait = true;
  int baseWidth = 0;
  std::vector<int> widths;

  explicit DeviceScreenFit(const DeviceScreenRequest& request);
  DeviceScreenFit(double ratio, bool portrait, std::optional<int> wantedWidth);

  ViewSize maxPixels() const { return isPortrait ? portraitPixels : landscapePixels; }
  // Largest first: the order the screen's sizes are offered in.
  std::vector<int> registrationOrder() const { return {widths.rbegin(), widths.rend()}; }
  ViewSize size(int width) const;
  ViewSize baseSize() const { return size(baseWidth); }
  // "540×1169"
  std::string description() const;

  // The ladder width at which a window of `window` size (after it was fitted into `area` at width `at`)
  // fits; `at` when it fits already.
  int width(ViewSize toFit, ViewSize in, int at) const;

  // The largest width a screen of this orientation and ratio may have.
  int maxWidth() const;

  bool operator==(const DeviceScreenFit&) const = default;
};

}  // namespace kelvarin
