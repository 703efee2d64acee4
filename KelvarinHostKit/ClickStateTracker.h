#pragma once

#include <limits>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin {

// Counts multi-clicks: a press of the same button within the double-click interval and within `slop`
// points of the previous press adds one; anything else starts again at 1.
struct ClickStateTracker {
  int clickState = 0;
  int lastButton = -1;
  double lastTime = -std::numeric_limits<double>::infinity();
  platform::InputPoint lastPoint{-10000, -10000};

  // Returns the new click count.
  int registerDown(int button, platform::InputPoint point, double time, double interval, double slop);
};

}  // namespace kelvarin
