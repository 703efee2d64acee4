/*
 * Compares each press with the one before it to keep a running click count.
 */
#include "KelvarinHostKit/ClickStateTracker.h"

#include <cmath>

namespace kelvarin {

int ClickStateTracker::registerDown(int button, platform::InputPoint point, double time, double interval, double slop) {
  const double distance = std::hypot(point.x - lastPoint.x, point.y - lastPoint.y);
  if (button == lastButton && time - lastTime <= interval && distance <= slop) {
    ++clickState;
  } else {
    clickState = 1;
  }
  // Stored on every press, so a triple click measures from its second press.
  lastButton = button;
  lastTime = time;
  lastPoint = point;
  return clickState;
}

}  // namespace kelvarin
