/*
 * Turns a fitted, zoomed and panned content rectangle into view coordinates and back. Each size
 * derives from the one before: the fit size and aspect give the base size, the zoom scales it, and
 * the pan then places its origin, which the point conversions and the render mapping read. Nothing
 * derived is stored, so a changed size or zoom shows at the next call. The operations that move or
 * resize the view finish by clamping the pan, because the range it may take depends on the current
 * zoom and sizes.
 */
#include "KelvarinCore/RemoteViewport.h"

#include <algorithm>
#include <cmath>

namespace kelvarin {

namespace {

constexpr double kDefaultAspect = 16.0 / 9.0;

}  // namespace

RemoteViewport::RemoteViewport(ViewSize fitSize, std::optional<ViewSize> visibleSize, double contentAspect)
    : fitSize_(fitSize),
      visibleSize_(visibleSize.value_or(fitSize)),
      contentAspect_(contentAspect <= 0 ? kDefaultAspect : contentAspect) {}

void RemoteViewport::setFitSize(ViewSize size) {
  fitSize_ = size;
  clampPan();
}

void RemoteViewport::setVisibleSize(ViewSize size) {
  visibleSize_ = size;
  clampPan();
}

// Unlike in the constructor, an aspect of 0 or less is kept as given, and baseSize then returns an
// empty size.
void RemoteViewport::setContentAspect(double aspect) {
  contentAspect_ = aspect;
  clampPan();
}

ViewSize RemoteViewport::baseSize() const {
  const double fw = fitSize_.width, fh = fitSize_.height, a = contentAspect_;
  // The comparisons are negated so that NaN is turned away along with zero and negative values.
  if (!(fw > 0) || !(fh > 0) || !(a > 0)) return {};
  // With an aspect of 16:9, a 1600x1200 fit size gives 1600x900 here; 1600x800 is too low for that
  // height and gives about 1422x800 below.
  if (fh >= fw / a) return {fw, fw / a};  // width-bound
  return {fh * a, fh};                    // height-bound
}

ViewSize RemoteViewport::contentSize() const {
  const ViewSize base = baseSize();
  return {base.width * zoom_, base.height * zoom_};
}

ViewPoint RemoteViewport::contentOrigin() const {
  const ViewSize content = contentSize();
  const double vw = visibleSize_.width, vh = visibleSize_.height;
  // An axis with room to spare is centred and ignores the pan. Otherwise the origin is negative:
  // content 2000 wide with a pan of 0.25 starts at -500.
  return {vw >= content.width ? (vw - content.width) / 2 : -pan_.x * content.width,
          vh >= content.height ? (vh - content.height) / 2 : -pan_.y * content.height};
}

ViewPoint RemoteViewport::toContent(ViewPoint point) const {
  const ViewSize content = contentSize();
  // Empty content has no extent to divide by, so every point maps to its middle.
  if (!(content.width > 0) || !(content.height > 0)) return {0.5, 0.5};
  const ViewPoint origin = contentOrigin();
  return {(point.x - origin.x) / content.width, (point.y - origin.y) / content.height};
}

ViewPoint RemoteViewport::toRegion(ViewPoint unit) const {
  const ViewSize content = contentSize();
  const ViewPoint origin = contentOrigin();
  return {origin.x + unit.x * content.width, origin.y + unit.y * content.height};
}

ViewPoint RemoteViewport::clampUnit(ViewPoint unit) { return {clampedTo(unit.x, 0, 1), clampedTo(unit.y, 0, 1)}; }

void RemoteViewport::clampPan() {
  const ViewSize content = contentSize();
  const auto clampAxis = [](double pan, double contentExtent, double visibleExtent) {
    if (contentExtent <= visibleExtent) return 0.0;
    // The largest pan puts the content's far edge on the visible area's far edge: 1000 visible of
    // 2000 gives 0.5.
    const double upper = contentExtent > 0 ? 1 - visibleExtent / contentExtent : 0;
    return clampedTo(pan, 0, upper);
  };
  pan_.x = clampAxis(pan_.x, content.width, visibleSize_.width);
  pan_.y = clampAxis(pan_.y, content.height, visibleSize_.height);
}

double RemoteViewport::snappedZoom(double zoom) {
  const double clamped = clampedTo(zoom, minZoom, maxZoom);
  // The range is applied first, so 7 becomes 5 and 0.4 becomes 1, while 1.02 snaps to 1.
  return clamped < snapToFitBelow ? 1 : clamped;
}

void RemoteViewport::setZoom(double zoom, ViewPoint focal) {
  if (!(zoom > 0) || !std::isfinite(zoom)) return;
  // Must be read before zoom_ changes, since toContent works with the current zoom.
  const ViewPoint unit = toContent(focal);
  zoom_ = snappedZoom(zoom);
  const ViewSize base = baseSize();
  const ViewSize content = contentSize();
  if (content.width > 0 && content.height > 0) {
    // Solves contentOrigin for the pan that puts the same content point back under the focal
    // point. With a base and visible width of 1000, going from zoom 1 to 2 at focal 500 gives 0.5
    // - 500 / 2000 = 0.25, so the origin is -500 and the point lands at 500 again. Near an edge
    // clampPan may still move it.
    pan_ = {unit.x - focal.x / (zoom_ * base.width), unit.y - focal.y / (zoom_ * base.height)};
  }
  clampPan();
}

void RemoteViewport::pan(ViewPoint delta) {
  const ViewSize content = contentSize();
  if (content.width > 0 && content.height > 0) {
    // Dragging right moves the content right, so the view looks further left.
    pan_.x -= delta.x / content.width;
    pan_.y -= delta.y / content.height;
  }
  clampPan();
}

void RemoteViewport::follow(ViewPoint unit, double margin) {
  const ViewSize content = contentSize();
  if (!(content.width > 0) || !(content.height > 0)) return;
  const ViewPoint origin = contentOrigin();
  const auto followAxis = [margin](double& pan, double originAxis, double unitAxis, double contentExtent,
                                   double visibleExtent) {
    if (!(contentExtent > visibleExtent)) return;
    // Capped at half the visible extent so that the two edge bands cannot overlap and pull against
    // each other.
    const double m = std::min(margin, visibleExtent / 2);
    const double p = originAxis + unitAxis * contentExtent;
    if (p < m) {
      pan -= (m - p) / contentExtent;
    } else if (p > visibleExtent - m) {
      // With 1000 visible of 2000, a margin of 50 and an origin of 0, unit 0.6 lies at 1200; the
      // pan grows by 250 / 2000 = 0.125, which brings the point to 950.
      pan += (p - (visibleExtent - m)) / contentExtent;
    }
  };
  followAxis(pan_.x, origin.x, unit.x, content.width, visibleSize_.width);
  followAxis(pan_.y, origin.y, unit.y, content.height, visibleSize_.height);
  clampPan();
}

void RemoteViewport::center(ViewPoint unit) {
  const ViewSize content = contentSize();
  if (!(content.width > 0) || !(content.height > 0)) return;
  pan_ = {unit.x - visibleSize_.width * 0.5 / content.width, unit.y - visibleSize_.height * 0.5 / content.height};
  clampPan();
}

void RemoteViewport::fit(ViewRect unitRect, double margin) {
  const ViewSize base = baseSize();
  const double vw = visibleSize_.width, vh = visibleSize_.height;
  if (!(base.width > 0) || !(base.height > 0) || !(unitRect.width > 0) || !(unitRect.height > 0) || !(vw > 0) ||
      !(vh > 0)) {
    return;
  }
  // The tighter axis decides. With base and visible sizes both 1000x500, a rectangle of 0.5x0.25
  // and a margin of 0.1, this is 0.9 * min(2, 4) = 1.8.
  const double wanted =
      (1 - margin) * std::min(vw / (base.width * unitRect.width), vh / (base.height * unitRect.height));
  // Same rule as setZoom: a zoom that is not a finite number is no zoom at all.
  if (!std::isfinite(wanted)) return;
  // The zoom has to be set before center, which turns half the visible area into content units at
  // the current zoom.
  zoom_ = snappedZoom(wanted);
  center({unitRect.midX(), unitRect.midY()});
}

void RemoteViewport::reset() {
  zoom_ = 1;
  pan_ = {};
}

GLVideoRenderer::RenderViewport RemoteViewport::renderMapping() const {
  const ViewSize content = contentSize();
  const double vw = visibleSize_.width, vh = visibleSize_.height;
  if (!(content.width > 0) || !(content.height > 0) || !(vw > 0) || !(vh > 0)) return GLVideoRenderer::RenderViewport::full;
  const ViewPoint origin = contentOrigin();
  // Only the overlap of content and visible area is drawn. Content 2000 wide at origin -500 in a
  // view of 1000 overlaps from 0 to 1000: the source starts at 0.25 with width 0.5, and the
  // destination spans the full width.
  const double minX = std::max(origin.x, 0.0), minY = std::max(origin.y, 0.0);
  const double maxX = std::min(origin.x + content.width, vw), maxY = std::min(origin.y + content.height, vh);
  const ViewRect intersection{minX, minY, maxX - minX, maxY - minY};
  if (intersection.isEmpty()) return {};
  return {
      .source = {(intersection.minX() - origin.x) / content.width, (intersection.minY() - origin.y) / content.height,
                 intersection.width / content.width, intersection.height / content.height},
      .destination = {intersection.minX() / vw, intersection.minY() / vh, intersection.width / vw,
                      intersection.height / vh},
  };
}

}  // namespace kelvarin
