#pragma once

#include <algorithm>

namespace kelvarin {

// Points, sizes and rectangles of a view, in points (or in unit fractions of a picture), y downward.
struct ViewPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ViewPoint&) const = default;
};

struct ViewSize {
  double width = 0;
  double height = 0;
  bool operator==(const ViewSize&) const = default;
};

struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width * 0.5; }
  double midY() const { return y + height * 0.5; }
  // No area: zero or negative width or height.
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const ViewRect&) const = default;
};

// `value` held to lower…upper. Unlike std::clamp it is defined for any bounds: with lower above upper the
// result is `upper`, and a NaN stays NaN.
inline double clampedTo(double value, double lower, double upper) { return std::min(std::max(value, lower), upper); }

}  // namespace kelvarin
