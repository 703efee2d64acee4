#pragma once

#include <vector>

namespace kelvarin {

// One command of an open path: move to, or draw a straight line to, a point.
struct PathElement {
  enum class Kind { move, line };
  Kind kind = Kind::line;
  double x = 0;
  double y = 0;

  bool operator==(const PathElement&) const = default;
};
using MarkPath = std::vector<PathElement>;

// The brand mark: two hook-shaped open strokes in a 64-unit box, origin top-left, y downward, meant to be
// stroked with round caps and never filled. Each call computes a new path.
namespace KLinkGeometry {

inline constexpr double kBoxSize = 64;

// From (46, 12) left to (26, 12), then a half circle of radius 10 around (26, 22) bulging left to (26, 32).
MarkPath top();
// From (38, 32) a half circle of radius 10 around (38, 42) bulging right to (38, 52), then left to (18, 52).
MarkPath bottom();
// `path` with the 64-unit box scaled to fit the shorter side of the rectangle and centred in it.
MarkPath fitted(const MarkPath& path, double x, double y, double width, double height);

}  // namespace KLinkGeometry

}  // namespace kelvarin
