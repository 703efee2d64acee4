#include "KelvarinHostKit/PrivacyScreenController.h"

#include "KelvarinCore/Log.h"

namespace kelvarin {

std::shared_ptr<PrivacyScreenController> PrivacyScreenController::create(platform::PrivacyCurtain& curtain,
                                                                         SerialQueue& mainQueue) {
  return std::shared_ptr<PrivacyScreenController>(new PrivacyScreenController(curtain, mainQueue));
}

PrivacyScreenController::PrivacyScreenController(platform::PrivacyCurtain& curtain, SerialQueue& mainQueue)
    : curtain_(curtain), mainQueue_(mainQueue) {}

void PrivacyScreenController::enable() {
  mainQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->raise();
  });
}

void PrivacyScreenController::disable() {
  mainQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->lower();
  });
}

void PrivacyScreenController::setEnabled(bool enabled) {
  if (enabled) {
    enable();
  } else {
    disable();
  }
}

std::set<std::uint32_t> PrivacyScreenController::curtainWindowIDs() const {
  std::lock_guard guard(lock_);
  return windowIDs_;
}

void PrivacyScreenController::raise() {
  tearDown();
  const auto raised = curtain_.raise(label);
  if (raised.windowIDs.empty()) {
    // Nothing covers the screens: the curtain is not up, and whoever asked must hear so.
    Log::warn("privacy screen not enabled: " + raised.failure);
    if (onStateChanged) onStateChanged(false);
    return;
  }
  {
    std::lock_guard guard(lock_);
    windowIDs_ = std::set<std::uint32_t>(raised.windowIDs.begin(), raised.windowIDs.end());
    isEnabled_ = true;
  }
  std::weak_ptr<PrivacyScreenController> weak = weak_from_this();
  escapeMonitor_ = curtain_.watchEscape([weak] {
    auto self = weak.lock();
    if (!self) return;
    Log::info("local emergency Ctrl+Alt+Esc triggered — disabling privacy screen");
    self->disable();
  });
  Log::info("privacy screen enabled across " + std::to_string(raised.windowIDs.size()) + " display(s)");
  if (onStateChanged) onStateChanged(true);
}

void PrivacyScreenController::lower() {
  const bool wasEnabled = isEnabled_.load();
  tearDown();
  if (!wasEnabled) return;
  Log::info("privacy screen disabled");
  if (onStateChanged) onStateChanged(false);
}

void PrivacyScreenController::tearDown() {
  if (escapeMonitor_) {
    curtain_.stopWatchingEscape();
    escapeMonitor_ = false;
  }
  {
    std::lock_guard guard(lock_);
    windowIDs_.clear();
    isEnabled_ = false;
  }
  curtain_.lower();
}

}  // namespace kelvarin
