/*
 * Keeps a zoom scale and an offset from the view's centre, and maps points between the screen and
 * the unzoomed view with them. Resizing, zooming and panning end in the same clamping step, so the
 * mappings work on bounded values.
 */
#include "KelvarinCore/ZoomViewport.h"

#include <cmath>

namespace kelvarin {

ZoomViewport::ZoomViewport(ViewSize size) : size_(size) {}

void ZoomViewport::setSize(ViewSize size) {
  size_ = size;
  clamp();
}

void ZoomViewport::reset() {
  scale_ = 1;
  offset_ = {};
}

void ZoomViewport::clamp() {
  if (scale_ < snapToIdentityBelow) {
    reset();
    return;
  }
  // Scaling about the centre adds half the extra size on each side: a width of 400 at scale 2 may
  // shift by up to 200.
  const double limitX = std::abs(size_.width * (scale_ - 1) * 0.5);
  const double limitY = std::abs(size_.height * (scale_ - 1) * 0.5);
  offset_ = {clampedTo(offset_.x, -limitX, limitX), clampedTo(offset_.y, -limitY, limitY)};
}

void ZoomViewport::zoom(double factor, ViewPoint focal) {
  // Written as a negation so that NaN is refused too.
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const double next = clampedTo(scale_ * factor, minScale, maxScale);
  if (next == scale_) return;
  const ViewPoint c = centre();
  const ViewPoint g{focal.x - c.x, focal.y - c.y};
  const double ratio = next / scale_;
  // With the focal point 100 right of the centre, no offset and a ratio of 2, the offset becomes
  // -100; the point then lands at -100 + 100 * 2 = 100, where it was. The clamp below may still
  // shift it near an edge.
  offset_ = {g.x - (g.x - offset_.x) * ratio, g.y - (g.y - offset_.y) * ratio};
  scale_ = next;
  clamp();
}

void ZoomViewport::pan(ViewPoint delta) {
  if (!(scale_ > 1)) return;
  offset_ = {offset_.x + delta.x, offset_.y + delta.y};
  clamp();
}

ViewPoint ZoomViewport::localToScreen(ViewPoint point) const {
  const ViewPoint c = centre();
  return {c.x + offset_.x + (point.x - c.x) * scale_, c.y + offset_.y + (point.y - c.y) * scale_};
}

ViewPoint ZoomViewport::screenToLocal(ViewPoint point) const {
  const ViewPoint c = centre();
  // Inverse of localToScreen; the scale stays at 1 or more, so the division is defined.
  return {c.x + (point.x - c.x - offset_.x) / scale_, c.y + (point.y - c.y - offset_.y) / scale_};
}

std::pair<double, double> ZoomViewport::normalized(ViewPoint local) const {
  if (!(size_.width > 0) || !(size_.height > 0)) return {0, 0};
  return {clampedTo(local.x / size_.width, 0, 1), clampedTo(local.y / size_.height, 0, 1)};
}

std::pair<double, double> ZoomViewport::normalizedScreen(ViewPoint screen) const {
  return normalized(screenToLocal(screen));
}

ViewPoint ZoomViewport::loupeAim(ViewPoint finger, double lift, ViewSize size) {
  // A finger at y 30 with a lift of 80 would aim at -50, so it is held at 0.
  return {clampedTo(finger.x, 0, size.width), clampedTo(finger.y - lift, 0, size.height)};
}

}  // namespace kelvarin
