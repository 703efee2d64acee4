// HostAgent: putting the machine back when the last viewer leaves, the delayed phone-screen removal and
// screen lock, and the periodic duties (silence reaper, network watch, left-behind sweep, app-list and
// text-focus pushes).

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "KelvarinCore/Log.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

namespace {

constexpr const char* loopbackAddress = "127.0.0.1";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Whether a new text focus is worth a message, against the one last sent.
bool sameTextFocus(const TextFocusPayload& previous, const TextFocusPayload& next) {
  if (previous.active != next.active || previous.isSecure != next.isSecure) return false;
  if (!previous.caret && !next.caret) return true;
  if (!previous.caret || !next.caret) return false;
  return std::abs(previous.caret->x - next.caret->x) <= HostAgent::caretToleranceX &&
         std::abs(previous.caret->y - next.caret->y) <= HostAgent::caretToleranceY;
}

}  // namespace

// MARK: After the last viewer

std::chrono::seconds HostAgent::deviceScreenTeardownDelay(const std::string& reason) {
  // A viewer that went away on purpose is not coming back at once; a lost connection may.
  return contains(reason, "disconnect") ? deviceScreenShortGrace : deviceScreenLongGrace;
}

std::chrono::seconds HostAgent::lockDelay(const std::string& reason) {
  return contains(reason, "disconnect") ? lockAfterDisconnectDelay : lockAfterSilenceDelay;
}

void HostAgent::restoreAfterLastViewer(const std::shared_ptr<ViewerSession>& removed, const std::string& reason) {
  stopStreaming();
  scheduleDeviceScreenTeardown(reason);
  // The host user's own disconnect or refusal never locks the screen for the viewer.
  if (removed->lockOnDisconnect && !contains(reason, "by host")) scheduleLock(reason);
  services_.displayModeController->restoreAllOriginalModes();
  {
    std::lock_guard guard(sessionLock_);
    resolutionOwnerIDs_.clear();
  }
  // The last viewer gone: no window stays shared.
  capturer_->clearSharedWindow();
  syncInjectorWithSharedWindow();
  // A virtual display a viewer asked for goes with the last viewer; one made by the host user stays.
  if (virtualDisplayFromViewer_ && services_.virtualDisplay->activeDisplayID()) {
    virtualDisplayFromViewer_ = false;
    handleVirtualDisplayRequest({.action = VirtualDisplayRequest::Action::destroy,
                                 .width = 1920,
                                 .height = 1080,
                                 .refreshRate = 60,
                                 .hiDPI = true,
                                 .name = Text(std::string(defaultVirtualDisplayName))},
                                nullptr);
    Log::info("virtual display removed with the last viewer");
  }
  services_.reverseMic->stop();
  services_.usbBridge->stopAll();
  services_.clipboard->stop();
  injector_->releaseAll();
  services_.privacyScreen->disable();
  services_.powerAssertion->release();
  bwe_->reset();
  fecEnabled_ = false;
  rsParityCount_ = 0;
  currentResolutionScale_ = 1.0;
  writeUI([](HostUIState& ui) { ui.write(&HostUIFields::statsSummary, std::string("Idle")); });
}

void HostAgent::scheduleDeviceScreenTeardown(const std::string& reason) {
  if (!services_.deviceScreen->displayID()) return;
  std::lock_guard guard(timerLock_);
  deviceScreenTeardown_.cancel();
  deviceScreenTeardown_ = mainQueue_.asyncAfter(deviceScreenTeardownDelay(reason), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->timerLock_);
      self->deviceScreenTeardown_ = {};
    }
    const auto viewers = self->allAuthenticatedSessions();
    // In use again: a viewer asked for it within the grace time.
    if (std::any_of(viewers.begin(), viewers.end(), [](const auto& viewer) { return viewer->wantsDeviceScreen.load(); })) {
      return;
    }
    Log::info("phone screen: session over, putting windows back and removing it");
    self->services_.deviceScreen->teardown(nullptr);
  });
}

void HostAgent::scheduleLock(const std::string& reason) {
  const auto lockIfNobodyCame = [](const std::shared_ptr<HostAgent>& self) {
    // A controller admitted meanwhile keeps the screen unlocked.
    if (!self->allAuthenticatedSessions().empty()) return;
    Log::info("locking this computer (the controller asked to lock after disconnecting)");
    self->services_.screenLock->lockNow();
  };
  std::lock_guard guard(timerLock_);
  lockWork_.cancel();
  lockWork_ = {};
  const std::uint64_t generation = ++lockGeneration_;
  if (scheduleOnMain_) {
    // The injected timer cannot be cancelled: a newer request outdates this one instead.
    lockPendingOnScheduler_ = true;
    scheduleOnMain_(std::chrono::duration_cast<std::chrono::milliseconds>(lockDelay(reason)),
                    [weak = weak_from_this(), generation, lockIfNobodyCame] {
                      auto self = weak.lock();
                      if (!self) return;
                      {
                        std::lock_guard guard(self->timerLock_);
                        if (generation != self->lockGeneration_ || !self->lockPendingOnScheduler_) return;
                        self->lockPendingOnScheduler_ = false;
                      }
                      lockIfNobodyCame(self);
                    });
    return;
  }
  lockWork_ = mainQueue_.asyncAfter(lockDelay(reason), [weak = weak_from_this(), lockIfNobodyCame] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->timerLock_);
      self->lockWork_ = {};
    }
    lockIfNobodyCame(self);
  });
}

bool HostAgent::isLockPending() {
  std::lock_guard guard(timerLock_);
  return static_cast<bool>(lockWork_) || lockPendingOnScheduler_;
}

// MARK: Periodic duties

void HostAgent::startHeartbeatReaper() {
  heartbeatReaper_ = mainQueue_.scheduleRepeating(heartbeatInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reapSilentViewers();
  });
}

void HostAgent::reapSilentViewers() {
  const std::uint64_t current = now();
  std::vector<std::string> silent;
  {
    std::lock_guard guard(sessionLock_);
    for (const auto& [id, viewer] : sessions_) {
      // Its user is deciding, or its answer is being checked: the controller says nothing meanwhile.
      const ViewerAuthState state = viewer->authState();
      if (state == ViewerAuthState::awaitingApproval || state == ViewerAuthState::checking) continue;
      const std::uint64_t lastSeen = viewer->lastSeenMicros.load();
      if (lastSeen <= current && current - lastSeen > heartbeatTimeoutMicros) silent.push_back(id);
    }
  }
  for (const auto& id : silent) {
    removeSession(id, "heartbeat timeout (" + std::to_string(heartbeatTimeoutSeconds) + " s silent)");
  }
  // A flood that has ended still says how much of it was held back, whichever lines it caused.
  peerLog_.flush();
  // What viewers that went held (their queues, their buffers) is handed back to the system, not kept in
  // the allocator's free lists for good after a burst of connections.
  if (viewersLeft_.exchange(false)) ::malloc_trim(0);
}

void HostAgent::startNetworkWatch() {
  networkWatchTimer_ = mainQueue_.scheduleRepeating(networkWatchInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkNetworkAddress();
  });
}

bool HostAgent::runsAsLoginAgent() const {
  return runsAsLoginAgent_ ? *runsAsLoginAgent_ : relaunchStatus() == relaunchExitStatus;
}

void HostAgent::checkNetworkAddress() {
  const std::string address = network_.defaultSafeBindAddress();
  const std::string bound = boundAddress();
  if (address == bound || address == loopbackAddress) return;
  // Connected viewers are never cut off for it: looked at again later.
  if (!allSessions().empty()) return;
  const std::string change = "LAN address changed " + bound + " -> " + address;
  if (runsAsLoginAgent()) {
    // The login service starts the host again, bound to the new address.
    shutdown(change);
    requestExit(relaunchExitStatus);
    return;
  }
  if (warnedAddressChange_) return;
  warnedAddressChange_ = true;
  Log::warn(change + "; restart the host for LAN connections (relay still works)");
}

void HostAgent::startLeftBehindSweep() {
  leftBehindTimer_ = workQueue_.scheduleRepeating(leftBehindSweepInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sweepLeftBehind();
  });
}

void HostAgent::sweepLeftBehind() {
  if (services_.leftBehindLedger->isEmpty()) return;
  // Windows now on the phone screen stay there.
  services_.leftBehindLedger->sweep(services_.deviceScreen->displayID());
}

void HostAgent::updateAppListTimer() {
  const auto viewers = allAuthenticatedSessions();
  const bool subscribed =
      std::any_of(viewers.begin(), viewers.end(), [](const auto& viewer) { return viewer->appListSubscribed.load(); });
  bool stopped = false;
  {
    std::lock_guard guard(timerLock_);
    if (subscribed && !appListTimer_ && !timersStopped_) {
      appListTimer_ = mainQueue_.scheduleRepeating(appListInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pushAppListIfChanged();
      });
    } else if (!subscribed && appListTimer_) {
      appListTimer_.cancel();
      appListTimer_ = {};
      stopped = true;
    }
  }
  if (stopped) {
    // The next subscriber gets a whole list at once.
    std::lock_guard guard(sessionLock_);
    lastAppList_.reset();
  }
}

void HostAgent::pushAppListIfChanged() {
  auto subscribers = allAuthenticatedSessions();
  std::erase_if(subscribers, [](const auto& viewer) { return !viewer->appListSubscribed; });
  if (subscribers.empty()) {
    updateAppListTimer();
    return;
  }
  AppListPayload snapshot = services_.appCatalog->snapshot(referenceDisplayBounds());
  {
    std::lock_guard guard(sessionLock_);
    if (lastAppList_ && *lastAppList_ == snapshot) return;
    lastAppList_ = snapshot;
  }
  for (const auto& viewer : subscribers) viewer->send(ControlMessage::appList(snapshot));
}

std::vector<std::shared_ptr<ViewerSession>> HostAgent::textFocusViewers() const {
  auto viewers = allAuthenticatedSessions();
  std::erase_if(viewers, [](const auto& viewer) {
    return !viewer->capabilities().supportsTextFocus.value_or(false) || viewer->grantedAccess != AccessMode::fullControl;
  });
  return viewers;
}

void HostAgent::updateTextFocusTimer() {
  const bool wanted = !textFocusViewers().empty();
  std::lock_guard guard(timerLock_);
  if (wanted && !textFocusTimer_ && !timersStopped_) {
    // Off the main queue: the focused application answers when it can, and may not answer at all.
    textFocusTimer_ = textFocusQueue_.scheduleRepeating(textFocusInterval, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pushTextFocusIfChanged();
    });
  } else if (!wanted && textFocusTimer_) {
    textFocusTimer_.cancel();
    textFocusTimer_ = {};
    lastTextFocus_.reset();
  }
}

void HostAgent::pushTextFocusIfChanged() {
  const auto viewers = textFocusViewers();
  if (viewers.empty()) {
    updateTextFocusTimer();
    return;
  }
  TextFocusPayload focus = services_.textFocusWatcher->current(referenceDisplayBounds());
  // One shared window: a caret placed on the whole display would point at the wrong spot.
  if (services_.windowSharing->activeSharedWindowID()) focus.caret.reset();
  {
    std::lock_guard guard(timerLock_);
    if (lastTextFocus_ && sameTextFocus(*lastTextFocus_, focus)) return;
    lastTextFocus_ = focus;
  }
  for (const auto& viewer : viewers) viewer->send(ControlMessage::textFocus(focus));
}

}  // namespace kelvarin
