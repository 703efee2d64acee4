/*
 * Plain value types for layout, and the arithmetic that places a child inside its parent's area. A
 * parent offers a proposal, the child answers with a size, and the alignment function turns that
 * size into a rectangle. Nothing here rounds or clamps.
 */
#pragma once

#include <algorithm>
#include <optional>

namespace kelvarin::ui {

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle, origin top-left, y downward.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  float maxX() const { return x + width; }
  float maxY() const { return y + height; }
  float midX() const { return x + width / 2; }
  float midY() const { return y + height / 2; }
  // The left and top edges belong to the rectangle, the right and bottom ones do not, so two
  // rectangles sharing an edge never both contain a point on it. An empty rectangle contains
  // nothing.
  bool contains(float px, float py) const { return px >= x && py >= y && px < maxX() && py < maxY(); }
  // The origin is scaled along with the size: {10, 20, 30, 40} by 2 gives {20, 40, 60, 80}.
  Rect scaled(float factor) const { return {x * factor, y * factor, width * factor, height * factor}; }
  bool operator==(const Rect&) const = default;
};

// The size a parent offers a child: an absent dimension asks for the child's ideal size in it.
struct Proposal {
  // Absent is not the same as zero, which is a real offer of no space.
  std::optional<float> width;
  std::optional<float> height;
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
  HorizontalAlignment horizontal = HorizontalAlignment::center;
  VerticalAlignment vertical = VerticalAlignment::center;

  // The empty braces rely on both field defaults being center.
  static constexpr Alignment center() { return {}; }
  static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
  static constexpr Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
  static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
  static constexpr Alignment bottom() { return {HorizontalAlignment::center, VerticalAlignment::bottom}; }
  static constexpr Alignment topLeading() { return {HorizontalAlignment::leading, VerticalAlignment::top}; }
  static constexpr Alignment topTrailing() { return {HorizontalAlignment::trailing, VerticalAlignment::top}; }
  static constexpr Alignment bottomTrailing() { return {HorizontalAlignment::trailing, VerticalAlignment::bottom}; }
};

// Where a child of `size` goes inside `area` under `alignment`.
inline Rect aligned(Size size, const Rect& area, Alignment alignment) {
  float x = area.x;
  float y = area.y;
  switch (alignment.horizontal) {
    case HorizontalAlignment::leading: break;
    // In an area 100 wide, a child of 40 moves right by 30. A child of 140 moves left by 20, so it
    // overhangs both sides equally.
    case HorizontalAlignment::center: x += (area.width - size.width) / 2; break;
    case HorizontalAlignment::trailing: x += area.width - size.width; break;
  }
  switch (alignment.vertical) {
    case VerticalAlignment::top: break;
    case VerticalAlignment::center: y += (area.height - size.height) / 2; break;
    case VerticalAlignment::bottom: y += area.height - size.height; break;
  }
  return {x, y, size.width, size.height};
}

struct Insets {
  float top = 0;
  float leading = 0;
  float bottom = 0;
  float trailing = 0;

  static constexpr Insets all(float value) { return {value, value, value, value}; }
  static constexpr Insets horizontal(float value) { return {0, value, 0, value}; }
  static constexpr Insets vertical(float value) { return {value, 0, value, 0}; }
  // The horizontal value comes first here, while the fields start with top: symmetric(8, 4) gives
  // 4 at top and bottom, 8 at the sides.
  static constexpr Insets symmetric(float horizontalValue, float verticalValue) {
    return {verticalValue, horizontalValue, verticalValue, horizontalValue};
  }
};

}  // namespace kelvarin::ui
