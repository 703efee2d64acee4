/*
 * Builds the two strokes of the mark as point lists in box units and maps such a list into a
 * rectangle. Curves are approximated by short straight lines, so users of a path need to handle
 * only moves and lines.
 */
#include "KelvarinCore/KLinkGeometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvarin::KLinkGeometry {

namespace {

constexpr double kRadius = 10;
// 48 steps of 3.75° make exactly 180°; change one and the other must follow.
constexpr int kArcSteps = 48;
constexpr double kArcStepDegrees = 3.75;

// 49 points of a half circle from the top of the circle, turning by `direction` × 3.75° a step.
void appendArc(MarkPath& path, double centreX, double centreY, double direction) {
  for (int i = 0; i <= kArcSteps; ++i) {
    const double degrees = -90.0 + direction * i * kArcStepDegrees;
    const double radians = degrees * std::numbers::pi / 180.0;
    path.push_back({PathElement::Kind::line, centreX + kRadius * std::cos(radians), centreY + kRadius * std::sin(radians)});
  }
}

}  // namespace

MarkPath top() {
  MarkPath path{{PathElement::Kind::move, 46, 12}, {PathElement::Kind::line, 26, 12}};
  // With y downward, turning by -1 runs from -90° through -180°, the leftmost point, to -270°, the
  // bottom. The arc's first point repeats the line's end, giving a segment of zero length.
  appendArc(path, 26, 22, -1);
  return path;
}

MarkPath bottom() {
  MarkPath path{{PathElement::Kind::move, 38, 32}};
  appendArc(path, 38, 42, +1);
  path.push_back({PathElement::Kind::line, 18, 52});
  return path;
}

MarkPath fitted(const MarkPath& path, double x, double y, double width, double height) {
  // A 128 × 64 rectangle at (0, 0) gives scale 1 and origin (32, 0).
  const double scale = std::min(width, height) / kBoxSize;
  const double originX = x + width / 2 - kBoxSize / 2 * scale;
  const double originY = y + height / 2 - kBoxSize / 2 * scale;
  MarkPath result;
  result.reserve(path.size());
  for (const auto& element : path) result.push_back({element.kind, originX + element.x * scale, originY + element.y * scale});
  return result;
}

}  // namespace kelvarin::KLinkGeometry
