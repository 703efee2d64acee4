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

std::string PrivacyScreenController::currentLabel() const {
  std::lock_guard guard(lock_);
  return label_;
}

void PrivacyScreenController::raise() {
  tearDown();
  // The key first: the label tells the person at the machine whether it lifts the curtain.
  std::weak_ptr<PrivacyScreenController> weak = weak_from_this();
  escapeMonitor_ = curtain_.watchEscape([weak] {
    auto self = weak.lock();
    if (!self) return;
    Log::info("local emergency Ctrl+Alt+Esc triggered — disabling privacy screen");
    self->disable();
  });
  const std::string text = escapeMonitor_ ? label : labelWithoutEscape;
  const auto raised = curtain_.raise(text);
  if (raised.windowIDs.empty()) {
    // Nothing covers the screens: the curtain is not up, and whoever asked must hear so.
    tearDown();
    Log::warn("privacy screen not enabled: " + raised.failure);
    if (onStateChanged) onStateChanged(false);
    return;
  }
  {
    std::lock_guard guard(lock_);
    windowIDs_ = std::set<std::uint32_t>(raised.windowIDs.begin(), raised.windowIDs.end());
    label_ = text;
    isEnabled_ = true;
  }
  if (!escapeMonitor_) {
    Log::warn("privacy screen: Ctrl+Alt+Esc is held by another X client — the person at the machine cannot lift "
              "the curtain with it; only the controller or stopping the host can");
  }
  Log::info("privacy screen enabled across " + std::to_string(raised.windowIDs.size()) + " display(s)");
  if (onStateChanged) onStateChanged(true);
  if (!escapeMonitor_ && onNotice) onNotice(escapeUnavailableNotice);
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
    label_.clear();
    isEnabled_ = false;
  }
  curtain_.lower();
}

}  // namespace kelvarin
