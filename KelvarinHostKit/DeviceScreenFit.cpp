#include "KelvarinHostKit/DeviceScreenFit.h"

#include <algorithm>
#include <cmath>

namespace kelvarin {

namespace {

// Half the largest pixel size: the screen shows every point as two pixels.
constexpr ViewSize portraitLimit{1080, 2484};
constexpr ViewSize landscapeLimit{3072, 1920};
// The other side's minimum less one half, so that the rounded other side reaches the minimum.
constexpr double portraitOtherSide = DeviceScreenFit::minLongSide - 0.5;
constexpr double landscapeOtherSide = DeviceScreenFit::minShortSide - 0.5;

// A side below 1, or not a number, counts as 1.
double usableSide(double side) { return side >= 1 ? side : 1; }

double clampedRatio(double ratio, double lower, double upper) {
  // Two infinite sides give no ratio at all: the squarest one allowed.
  if (std::isnan(ratio)) return lower;
  return std::clamp(ratio, lower, upper);
}

// Rounds half away from zero a value that is known to lie within int's range.
int roundedInt(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

DeviceScreenFit::DeviceScreenFit(const DeviceScreenRequest& request)
    : DeviceScreenFit(1, true, std::nullopt) {
  const double w = usableSide(request.widthPoints);
  const double h = usableSide(request.heightPoints);
  const bool portrait = w <= h;
  const double ratio = portrait ? clampedRatio(h / w, portraitRatioMin, portraitRatioMax)
                                : clampedRatio(h / w, landscapeRatioMin, landscapeRatioMax);
  std::optional<double> wanted;
  switch (request.kind) {
    case DeviceScreenKind::phone:
      if (portrait) wanted = minPhoneWidth;
      break;
    case DeviceScreenKind::tablet: wanted = w / tabletScale; break;
    case DeviceScreenKind::computer: wanted = w; break;
  }
  std::optional<int> wantedWidth;
  if (wanted) {
    // A width from the peer is held to the largest one before it becomes an integer: a huge or infinite
    // width would not fit one.
    DeviceScreenFit shape(ratio, portrait, std::nullopt);
    wantedWidth = roundedInt(std::min(*wanted, static_cast<double>(shape.maxWidth())));
  }
  *this = DeviceScreenFit(ratio, portrait, wantedWidth);
}

DeviceScreenFit::DeviceScreenFit(double ratio_, bool portrait, std::optional<int> wantedWidth)
    : ratio(ratio_), isPortrait(portrait) {
  const int largest = maxWidth();
  const double shortest = portrait ? minShortSide : minLongSide;
  const double otherSide = portrait ? portraitOtherSide : landscapeOtherSide;
  const int smallest = static_cast<int>(std::max(shortest, std::ceil(otherSide / ratio)));
  baseWidth = std::min(wantedWidth ? std::max(smallest, *wantedWidth) : smallest, largest);
  const int top = std::min(2 * baseWidth, largest);
  for (int w = baseWidth; w <= top; w += step) widths.push_back(w);
}

int DeviceScreenFit::maxWidth() const {
  const ViewSize limit = isPortrait ? portraitLimit : landscapeLimit;
  // Written so that a ratio that is not a number gives the width limit.
  return static_cast<int>(std::min(limit.width, std::floor(limit.height / ratio)));
}

ViewSize DeviceScreenFit::size(int width) const {
  return {static_cast<double>(width), std::round(static_cast<double>(width) * ratio)};
}

std::string DeviceScreenFit::description() const {
  return std::to_string(baseWidth) + "\u00D7" + std::to_string(static_cast<long long>(baseSize().height));
}

int DeviceScreenFit::width(ViewSize window, ViewSize area, int at) const {
  constexpr double slack = 2;
  if (window.width <= area.width + slack && window.height <= area.height + slack) return at;
  if (widths.empty()) return at;
  // Compared as a floating-point value: an empty area makes it infinite.
  const double need = std::ceil(std::max(window.width * at / area.width, window.height * at / area.height));
  for (const int w : widths) {
    if (w >= need) return w;
  }
  return widths.back();
}

}  // namespace kelvarin
