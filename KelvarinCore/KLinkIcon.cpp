/*
 * Draws the mark on the CPU by measuring, for each pixel, how far its centre lies from the nearest
 * segment of the strokes. render() fits both paths into the image, flattens them into one segment
 * list and turns each distance into a coverage, which either mixes stroke and background or
 * becomes the alpha.
 */
#include "KelvarinCore/KLinkIcon.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "KelvarinCore/KLinkGeometry.h"

namespace kelvarin {

namespace {

struct Segment {
  double x0, y0, x1, y1;
};

std::vector<Segment> segmentsOf(const MarkPath& path) {
  std::vector<Segment> segments;
  double x = 0;
  double y = 0;
  for (const auto& element : path) {
    // A move only sets the point from which the next line starts, so separate strokes are not
    // joined.
    if (element.kind == PathElement::Kind::line) segments.push_back({x, y, element.x, element.y});
    x = element.x;
    y = element.y;
  }
  return segments;
}

double distanceTo(const Segment& s, double px, double py) {
  const double dx = s.x1 - s.x0;
  const double dy = s.y1 - s.y0;
  const double length2 = dx * dx + dy * dy;
  // The position of the nearest point along the segment, 0 at its start and 1 at its end. The
  // arcs' zero-length first segments would divide by zero, so they count as a point.
  double t = length2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / length2 : 0;
  // Keeping to the segment's ends is what gives the strokes their round caps.
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

platform::RgbaImage KLinkIcon::render(int size, BrandColor stroke, std::optional<BrandColor> background) {
  platform::RgbaImage image;
  // A negative size would become a huge one in the conversion to std::size_t below.
  if (size <= 0) return image;
  image.width = size;
  image.height = size;
  image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);

  const double side = size * markFraction;
  const double inset = (size - side) / 2;
  std::vector<Segment> segments = segmentsOf(KLinkGeometry::fitted(KLinkGeometry::top(), inset, inset, side, side));
  const auto bottom = segmentsOf(KLinkGeometry::fitted(KLinkGeometry::bottom(), inset, inset, side, side));
  segments.insert(segments.end(), bottom.begin(), bottom.end());
  // For size 22, side is 18 and this is 10 × 18 / 64 / 2 = 1.40625 pixels. Coverage is then full
  // up to a distance of 0.90625 and gone from 1.90625.
  const double halfWidth = strokeWidthUnits * side / KLinkGeometry::kBoxSize / 2;

  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      const double px = column + 0.5;
      const double py = row + 0.5;
      double nearest = INFINITY;
      for (const auto& segment : segments) nearest = std::min(nearest, distanceTo(segment, px, py));
      // One pixel of ramp across the stroke's edge.
      const float coverage = static_cast<float>(std::clamp(halfWidth + 0.5 - nearest, 0.0, 1.0)) * stroke.alpha;
      auto* pixel = &image.pixels[(static_cast<std::size_t>(row) * size + column) * 4];
      if (background) {
        pixel[0] = channel(stroke.red * coverage + background->red * (1 - coverage));
        pixel[1] = channel(stroke.green * coverage + background->green * (1 - coverage));
        pixel[2] = channel(stroke.blue * coverage + background->blue * (1 - coverage));
        pixel[3] = channel(coverage + background->alpha * (1 - coverage));
      } else {
        // Colour is not multiplied by coverage: the alpha alone carries the edge, and fully
        // transparent pixels hold the stroke's colour too.
        pixel[0] = channel(stroke.red);
        pixel[1] = channel(stroke.green);
        pixel[2] = channel(stroke.blue);
        pixel[3] = channel(coverage);
      }
    }
  }
  return image;
}

}  // namespace kelvarin
