/*
 * Turns cursor moves, clicks and caret positions into proposed camera targets, measured against
 * the part of the picture the viewport shows. Cursor moves drive a small state machine: sustained
 * speed starts travelling and stores the current zoom, and sustained slowness ends it and proposes
 * that zoom again. Otherwise a dead zone decides whether the view must shift. A manual zoom sets a
 * time limit that clicks, text focus and the travel logic all compare with their own time
 * argument, so every caller must use one clock.
 */
#include "KelvarinCore/CameraDirector.h"

#include <algorithm>
#include <cmath>

namespace kelvarin {

namespace {

// Below this fraction of the picture on an axis the view counts as zoomed in.
constexpr double kWholePicture = 0.999;
// Slower than this share of the travel speed counts as settling.
constexpr double kSettleShare = 0.2;
// Travelling starts only when zoomed in beyond this multiple of the resting zoom, and pulls back by half.
constexpr double kTravelZoomShare = 1.25;
constexpr double kTravelPullBack = 0.5;
// A click zooms in only below this share of the readable zoom; text focus raises the zoom to this share.
constexpr double kClickZoomShare = 0.7;
constexpr double kTextZoomShare = 0.9;
// The caret sits this share of the visible height above the middle.
constexpr double kCaretLift = 0.1;

}  // namespace

ViewRect CameraDirector::visibleRect(const RemoteViewport& viewport) {
  const ViewSize content = viewport.contentSize();
  // The negated comparisons also catch NaN; the empty rectangle returned here makes cursorMoved
  // stop before it divides by the visible width.
  if (!(content.width > 0) || !(content.height > 0)) return {};
  const ViewSize visible = viewport.visibleSize();
  const ViewPoint topLeft = viewport.toContent({0, 0});
  const ViewPoint bottomRight = viewport.toContent({visible.width, visible.height});
  const double x = std::max(topLeft.x, 0.0), y = std::max(topLeft.y, 0.0);
  return {x, y, std::min(bottomRight.x, 1.0) - x, std::min(bottomRight.y, 1.0) - y};
}

std::optional<CameraTarget> CameraDirector::cursorMoved(ViewPoint to, double at, const RemoteViewport& viewport) {
  // Runs on every way out of cursorMoved, even while disabled, so the next speed is measured from
  // the latest move and not across a gap.
  const auto remember = [&] {
    lastCursor_ = to;
    lastCursorTime_ = at;
  };
  const ViewRect visible = visibleRect(viewport);
  if (!enabled_ || visible.isEmpty()) {
    remember();
    return std::nullopt;
  }

  // While a manual zoom is fresh, travelling neither starts nor ends.
  if (!(at < manualUntil_)) {
    double speed = 0;
    // A speed needs an earlier sample with a strictly smaller time, which also rules out dividing
    // by zero; without one the move counts as speed 0.
    if (lastCursor_ && lastCursorTime_ && *lastCursorTime_ < at) {
      const double distance = std::hypot(to.x - lastCursor_->x, to.y - lastCursor_->y);
      // Distance is scaled by the visible width, so the same move counts as faster when zoomed in:
      // 0.03 of the picture in 0.02 s with half the width visible gives 0.03 / 0.5 / 0.02 = 3
      // widths per second.
      speed = distance / visible.width / (at - *lastCursorTime_);
    }
    if (speed > config_.travelSpeed) {
      slowSince_.reset();
      if (!fastSince_) fastSince_ = at;
      if (!travelling_ && at - *fastSince_ >= config_.travelHold && viewport.zoom() > kTravelZoomShare * restingZoom_) {
        travelling_ = true;
        zoomBeforeTravel_ = viewport.zoom();
        remember();
        // Never pulls back past the resting zoom: with a resting zoom of 1, a zoom of 3 goes to
        // 1.5, but 1.5 goes to 1 and not 0.75.
        return CameraTarget{std::max(restingZoom_, viewport.zoom() * kTravelPullBack), to, kTravelRate};
      }
    } else {
      fastSince_.reset();
      if (travelling_) {
        // Speeds between the two thresholds, 0.48 and 2.4 by default, keep travelling on but
        // restart the settle timer.
        if (speed < kSettleShare * config_.travelSpeed) {
          if (!slowSince_) slowSince_ = at;
          if (at - *slowSince_ >= config_.settleTime) {
            travelling_ = false;
            slowSince_.reset();
            const double zoom = zoomBeforeTravel_.value_or(viewport.zoom());
            zoomBeforeTravel_.reset();
            remember();
            return CameraTarget{zoom, to, kSettleRate};
          }
        } else {
          slowSince_.reset();
        }
      }
    }
  }

  std::optional<CameraTarget> proposal;
  if (travelling_) {
    // While travelling the view centres on the cursor itself, without a dead zone.
    proposal = CameraTarget{viewport.zoom(), to, kTravelRate};
  } else {
    proposal = deadZoneFollow(to, kFollowRate, viewport);
  }
  remember();
  return proposal;
}

std::optional<CameraTarget> CameraDirector::deadZoneFollow(ViewPoint point, double rate,
                                                           const RemoteViewport& viewport) const {
  const ViewRect visible = visibleRect(viewport);
  if (!(visible.width < kWholePicture) && !(visible.height < kWholePicture)) return std::nullopt;
  const double insetX = config_.deadZone * visible.width, insetY = config_.deadZone * visible.height;
  const auto overshoot = [](double p, double lower, double upper) {
    if (p < lower) return p - lower;
    if (p > upper) return p - upper;
    return 0.0;
  };
  // With x from 0.2 to 0.6 visible and a dead zone of 0.22, the inset is 0.088 and the upper bound
  // 0.512; a cursor at 0.55 overshoots by 0.038, moving the centre from 0.4 to 0.438.
  const double dx = overshoot(point.x, visible.minX() + insetX, visible.maxX() - insetX);
  const double dy = overshoot(point.y, visible.minY() + insetY, visible.maxY() - insetY);
  if (dx == 0 && dy == 0) return std::nullopt;
  return CameraTarget{viewport.zoom(), {visible.midX() + dx, visible.midY() + dy}, rate};
}

std::optional<CameraTarget> CameraDirector::clicked(ViewPoint at, double time, const RemoteViewport& viewport) const {
  if (!enabled_ || !config_.zoomOnClick || time < manualUntil_ || travelling_) return std::nullopt;
  if (!(viewport.zoom() < kClickZoomShare * readableZoom_)) return std::nullopt;
  return CameraTarget{readableZoom_, at, kSettleRate};
}

std::optional<CameraTarget> CameraDirector::textFocused(ViewRect caret, double at, const RemoteViewport& viewport) const {
  if (!enabled_) return std::nullopt;
  double zoom = viewport.zoom();
  // A fresh manual zoom keeps its level here, yet the view still moves to the caret.
  if (!(at < manualUntil_)) zoom = std::max(zoom, kTextZoomShare * readableZoom_);
  // Zooms a copy, because the lift depends on the height visible at the proposed zoom, not at the
  // current one.
  RemoteViewport zoomed = viewport;
  const ViewSize visible = viewport.visibleSize();
  zoomed.setZoom(zoom, {visible.width / 2, visible.height / 2});
  const double lift = kCaretLift * visibleRect(zoomed).height;
  return CameraTarget{zoom, {caret.midX(), caret.midY() + lift}, kTextRate};
}

void CameraDirector::noteManualZoom(double at) {
  // Dropping the stored zoom as well keeps a later settle from undoing the zoom just chosen by
  // hand.
  manualUntil_ = at + config_.manualHold;
  travelling_ = false;
  zoomBeforeTravel_.reset();
}

double CameraDirector::readableZoom(double fitWidth, double remotePixelWidth, double remoteScale, double targetPoints) {
  if (!(fitWidth > 0) || !(remotePixelWidth > 0)) return 2;
  const double remotePoints = remotePixelWidth / std::max(remoteScale, 1.0);
  // A 3840-pixel picture at scale 2 is 1920 points wide; in a 1000-point view with a target of 1
  // point this gives 1.92.
  return clampedTo(targetPoints / (fitWidth / remotePoints), 1, 5);
}

}  // namespace kelvarin
