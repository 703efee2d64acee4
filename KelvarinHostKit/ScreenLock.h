#pragma once

#include <memory>

#include "KelvarinHostKit/SystemShortcut.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/PowerControl.h"

namespace kelvarin {

// Locks the screen at once: the session manager locks the graphical session; when it does not answer,
// the desktop's lock shortcut is pressed.
class ScreenLock {
 public:
  ScreenLock(std::shared_ptr<platform::PowerControl> power, platform::InputSink& sink,
             SystemShortcut lockShortcut = SystemShortcuts{}.lockScreen);

  void lockNow();

 private:
  std::shared_ptr<platform::PowerControl> power_;
  platform::InputSink& sink_;
  SystemShortcut lockShortcut_;
};

}  // namespace kelvarin
