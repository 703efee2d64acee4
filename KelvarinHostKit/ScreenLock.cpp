/*
 * Locks the screen by one of two routes: the shortcut goes to the sink only when lockSession() has
 * returned false.
 */
#include "KelvarinHostKit/ScreenLock.h"

namespace kelvarin {

ScreenLock::ScreenLock(std::shared_ptr<platform::PowerControl> power, platform::InputSink& sink,
                       SystemShortcut lockShortcut)
    : power_(std::move(power)), sink_(sink), lockShortcut_(std::move(lockShortcut)) {}

void ScreenLock::lockNow() {
  if (power_->lockSession()) return;
  lockShortcut_.post(sink_);
}

}  // namespace kelvarin
