#pragma once

#include <limits>
#include <optional>

#include "KelvarinCore/RemoteViewport.h"
#include "KelvarinCore/ViewGeometry.h"

namespace kelvarin {

// Where an automatic camera proposes to look: a zoom, a centre in unit coordinates of the remote picture, and
// the rate at which the caller should move toward it.
struct CameraTarget {
  double zoom = 1;
  ViewPoint center;
  double rate = 0;
  bool operator==(const CameraTarget&) const = default;
};

// The decisions of an automatic camera over a zoomed view of the remote screen. Fed with the remote cursor's
// moves, clicks and the focused caret, it proposes targets for a RemoteViewport: it pulls back while the
// cursor travels fast and zooms in again once it settles, follows the cursor with a dead zone, zooms to a
// readable level on a click or on text focus, and keeps quiet for a while after a manual zoom. It only
// computes; applying a target is the caller's job. Positions are unit coordinates (0…1) of the remote
// picture; times are seconds on any monotonic clock.
class CameraDirector {
 public:
  struct Config {
    // Fraction of the visible width (and height) on each side within which the cursor moves freely.
    double deadZone = 0.22;
    // Visible widths per second above which the cursor counts as travelling.
    double travelSpeed = 2.4;
    double travelHold = 0.12;  // seconds of fast movement before pulling back
    double settleTime = 0.35;  // seconds of slow movement before zooming in again
    double manualHold = 10;    // seconds of quiet after a manual zoom
    bool zoomOnClick = true;
    bool operator==(const Config&) const = default;
  };

  // Movement rates proposed with the targets.
  static constexpr double kSettleRate = 7;
  static constexpr double kTextRate = 8;
  static constexpr double kTravelRate = 9;
  static constexpr double kFollowRate = 14;

  CameraDirector() = default;

  const Config& config() const { return config_; }
  void setConfig(const Config& config) { config_ = config; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  double readableZoom() const { return readableZoom_; }
  void setReadableZoom(double zoom) { readableZoom_ = zoom; }
  double restingZoom() const { return restingZoom_; }
  void setRestingZoom(double zoom) { restingZoom_ = zoom; }
  bool isTravelling() const { return travelling_; }

  std::optional<CameraTarget> cursorMoved(ViewPoint to, double at, const RemoteViewport& viewport);
  std::optional<CameraTarget> clicked(ViewPoint at, double time, const RemoteViewport& viewport) const;
  std::optional<CameraTarget> textFocused(ViewRect caret, double at, const RemoteViewport& viewport) const;
  void noteManualZoom(double at);

  // A suggested readable zoom: the zoom at which one point of the remote screen spans `targetPoints` points
  // of a view `fitWidth` points wide showing a picture `remotePixelWidth` pixels wide at `remoteScale`.
  static double readableZoom(double fitWidth, double remotePixelWidth, double remoteScale, double targetPoints);
  // The visible part of the picture, in unit coordinates.
  static ViewRect visibleRect(const RemoteViewport& viewport);

  bool operator==(const CameraDirector&) const = default;

 private:
  std::optional<CameraTarget> deadZoneFollow(ViewPoint point, double rate, const RemoteViewport& viewport) const;

  Config config_;
  bool enabled_ = true;
  double readableZoom_ = 2.0;
  double restingZoom_ = 1.0;
  bool travelling_ = false;
  std::optional<double> zoomBeforeTravel_;
  std::optional<double> fastSince_;
  std::optional<double> slowSince_;
  std::optional<ViewPoint> lastCursor_;
  std::optional<double> lastCursorTime_;
  double manualUntil_ = -std::numeric_limits<double>::infinity();
};

}  // namespace kelvarin
