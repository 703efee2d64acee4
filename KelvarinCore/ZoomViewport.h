#pragma once

#include <utility>

#include "KelvarinCore/ViewGeometry.h"

namespace kelvarin {

// A simpler zoom of a view around its centre: a scale (1…4) and an offset in points, held so the zoomed
// picture always covers the view. Also aims a loupe a little above a finger. Pure arithmetic, y downward.
class ZoomViewport {
 public:
  static constexpr double minScale = 1;
  static constexpr double maxScale = 4;
  // A scale this close to 1 snaps back to exactly 1 with no offset.
  static constexpr double snapToIdentityBelow = 1.02;

  explicit ZoomViewport(ViewSize size);

  ViewSize size() const { return size_; }
  // Holds scale and offset to their bounds again.
  void setSize(ViewSize size);
  double scale() const { return scale_; }
  ViewPoint offset() const { return offset_; }
  bool isZoomed() const { return scale_ > 1; }

  void reset();
  // Multiplies the scale by `factor` (positive and finite, else nothing) keeping the point under `focal` put.
  void zoom(double factor, ViewPoint focal);
  // Moves the zoomed picture by `delta` points; only while zoomed.
  void pan(ViewPoint delta);

  ViewPoint localToScreen(ViewPoint point) const;
  ViewPoint screenToLocal(ViewPoint point) const;
  // Fractions 0…1 of the view's size; (0, 0) when the view has no size.
  std::pair<double, double> normalized(ViewPoint local) const;
  std::pair<double, double> normalizedScreen(ViewPoint screen) const;

  // Where a loupe aims: `lift` points above the finger, kept inside a view of `size`.
  static ViewPoint loupeAim(ViewPoint finger, double lift, ViewSize size);

  bool operator==(const ZoomViewport&) const = default;

 private:
  void clamp();
  ViewPoint centre() const { return {size_.width / 2, size_.height / 2}; }

  ViewSize size_;
  double scale_ = 1;
  ViewPoint offset_;
};

}  // namespace kelvarin
