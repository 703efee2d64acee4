#pragma once

#include <optional>

#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinCore/ViewGeometry.h"

namespace kelvarin {

// A zoomable, pannable view of remote content of a given aspect inside a view. At zoom 1 the content is
// fitted into `fitSize`; zooming scales it around a focal point, and the pan (the content point, in unit
// coordinates, at the visible area's top-left corner) is held so that no empty space shows on an axis where
// the content is larger than the visible area. Pure arithmetic in points, y downward.
class RemoteViewport {
 public:
  static constexpr double minZoom = 1;
  static constexpr double maxZoom = 5;
  // A zoom this close to 1 snaps back to exactly 1.
  static constexpr double snapToFitBelow = 1.03;

  // `visibleSize` absent: the same as `fitSize`. A content aspect of 0 or less becomes 16:9.
  RemoteViewport(ViewSize fitSize, std::optional<ViewSize> visibleSize, double contentAspect);

  ViewSize fitSize() const { return fitSize_; }
  ViewSize visibleSize() const { return visibleSize_; }
  double contentAspect() const { return contentAspect_; }
  double zoom() const { return zoom_; }
  ViewPoint pan() const { return pan_; }
  // Each setter holds the pan to its bounds again.
  void setFitSize(ViewSize size);
  void setVisibleSize(ViewSize size);
  void setContentAspect(double aspect);

  // The content fitted into `fitSize` at zoom 1.
  ViewSize baseSize() const;
  // The base size times the zoom.
  ViewSize contentSize() const;
  // Where the content's top-left corner lands in the view.
  ViewPoint contentOrigin() const;
  bool isZoomed() const { return zoom_ > 1; }
  // The part of the frame to draw and where it lands in the view, both in unit coordinates.
  GLVideoRenderer::RenderViewport renderMapping() const;

  // View point → unit content point, and back.
  ViewPoint toContent(ViewPoint point) const;
  ViewPoint toRegion(ViewPoint unit) const;
  static ViewPoint clampUnit(ViewPoint unit);

  // Zooms to `zoom` (1…5) keeping the content point under `focal` in place; a zoom that is not positive and
  // finite changes nothing.
  void setZoom(double zoom, ViewPoint focal);
  // Moves the content with a drag of `delta` points.
  void pan(ViewPoint delta);
  // Pans just enough to keep the unit content point at least `margin` points inside the visible edges.
  void follow(ViewPoint unit, double margin);
  // Pans so the unit content point sits in the middle of the visible area.
  void center(ViewPoint unit);
  // Zooms so the unit rectangle fills the visible area less a `margin` fraction, centred on it.
  void fit(ViewRect unitRect, double margin);
  void reset();

  bool operator==(const RemoteViewport&) const = default;

 private:
  void clampPan();
  static double snappedZoom(double zoom);

  ViewSize fitSize_;
  ViewSize visibleSize_;
  double contentAspect_;
  double zoom_ = 1;
  ViewPoint pan_;
};

}  // namespace kelvarin
