/*
 * Queues requests to cover or uncover the screens and carries them out one by one on the main
 * queue. Each request lives in a shared slot that is read only when its turn comes, which lets a
 * newer viewer request overwrite a waiting one. Raising and lowering both start by tearing down
 * what is there, then publish the new state under the lock and call the callbacks without it.
 */
#include "KelvarinHostKit/PrivacyScreenController.h"

#include "KelvarinCore/Log.h"

namespace kelvarin {

std::shared_ptr<PrivacyScreenController> PrivacyScreenController::create(platform::PrivacyCurtain& curtain,
                                                                         SerialQueue& mainQueue) {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // queued work and the key callback hold weak references.
  return std::shared_ptr<PrivacyScreenController>(new PrivacyScreenController(curtain, mainQueue));
}

PrivacyScreenController::PrivacyScreenController(platform::PrivacyCurtain& curtain, SerialQueue& mainQueue)
    : curtain_(curtain), mainQueue_(mainQueue) {}

void PrivacyScreenController::enable() { change(true, {}, false); }

void PrivacyScreenController::disable() { change(false, {}, false); }

void PrivacyScreenController::setEnabled(bool enabled) { change(enabled, {}, false); }

void PrivacyScreenController::request(bool enabled, const std::string& requester) { change(enabled, requester, true); }

void PrivacyScreenController::change(bool enabled, std::string requester, bool mayMerge) {
  std::shared_ptr<Change> slot;
  {
    std::lock_guard guard(lock_);
    if (mayMerge && open_) {
      // Not carried out yet: it would be undone by this one at once.
      *open_ = Change{enabled, std::move(requester)};
      return;
    }
    slot = std::make_shared<Change>(Change{enabled, std::move(requester)});
    // After a change of the host's own, a viewer's next change waits behind it instead of taking the place
    // of one asked for before it.
    open_ = mayMerge ? slot : nullptr;
  }
  // A weak reference, so waiting work does not keep the controller alive; if it is gone the change
  // is dropped.
  mainQueue_.async([weak = weak_from_this(), slot] {
    auto self = weak.lock();
    if (!self) return;
    Change due;
    {
      std::lock_guard guard(self->lock_);
      due = *slot;
      // Closes the slot to merging in the same locked step that reads it. A different open_
      // belongs to a later change and must stay.
      if (self->open_ == slot) self->open_.reset();
    }
    if (due.enabled) {
      self->raise(due.requester);
    } else {
      self->lower(due.requester);
    }
  });
}

void PrivacyScreenController::logLine(LogRateLimiter::Writer write, const std::string& requester, std::string line) {
  if (onLogLine) {
    onLogLine(write, requester, std::move(line));
  } else {
    write(line);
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

void PrivacyScreenController::raise(const std::string& requester) {
  tearDown();
  // The key first: the label tells the person at the machine whether it lifts the curtain.
  std::weak_ptr<PrivacyScreenController> weak = weak_from_this();
  // The key callback only queues a disable, so the monitor is never torn down from inside its own
  // callback.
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
    logLine(Log::warn, requester, "privacy screen not enabled: " + raised.failure);
    if (onStateChanged) onStateChanged(false);
    return;
  }
  {
    // Published before the callbacks, so a listener that asks for the state or the window IDs sees
    // the new ones.
    std::lock_guard guard(lock_);
    windowIDs_ = std::set<std::uint32_t>(raised.windowIDs.begin(), raised.windowIDs.end());
    label_ = text;
    isEnabled_ = true;
  }
  if (!escapeMonitor_) {
    logLine(Log::warn, requester,
            "privacy screen: Ctrl+Alt+Esc is held by another X client — the person at the machine cannot lift "
            "the curtain with it; only the controller or stopping the host can");
  }
  logLine(Log::info, requester, "privacy screen enabled across " + std::to_string(raised.windowIDs.size()) + " display(s)");
  if (onStateChanged) onStateChanged(true);
  if (!escapeMonitor_ && onNotice) onNotice(escapeUnavailableNotice);
}

void PrivacyScreenController::lower(const std::string& requester) {
  // Taken before tearDown clears the flag; lowering a curtain that is not up stays silent.
  const bool wasEnabled = isEnabled_.load();
  tearDown();
  if (!wasEnabled) return;
  logLine(Log::info, requester, "privacy screen disabled");
  if (onStateChanged) onStateChanged(false);
}

// May run with nothing raised: the key watch is ended only if one was set, while the curtain's
// lower is called regardless.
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
