// Single-window sharing on the agent: selecting and leaving a window, and following the shared window.
#include "KelvarinCore/Log.h"
#include "KelvarinHost/HostAgent.h"

namespace kelvarin {

namespace {

// The description of the caught error is appended to this prefix, and the result goes only to the
// viewer that asked for the window.
constexpr const char* kSelectFailedPrefix = "切换隐私窗口失败: ";
constexpr const char* kClosedText = "共享窗口已关闭：为保护隐私不会切回整个桌面，远程输入已暂停，请重新选择窗口";
constexpr const char* kHiddenText = "共享窗口已最小化或隐藏：远程输入已暂停，窗口恢复后自动继续";
constexpr const char* kResumedText = "共享窗口已恢复，远程输入已继续";

}  // namespace

// The viewer is held weakly and used only to report a failure, so a selection still goes through
// if that viewer has since gone. A failed selection returns before the injector, encoder or window
// list is touched.
void HostAgent::handleSelectShareWindow(std::optional<std::uint32_t> windowID,
                                        const std::shared_ptr<ViewerSession>& viewer) {
  // On the stream queue, so a selection never runs beside a stream start or stop.
  streamQueue_.async([weak = weak_from_this(), windowID, weakViewer = std::weak_ptr<ViewerSession>(viewer)] {
    auto self = weak.lock();
    if (!self) return;
    StreamInfo info;
    try {
      info = self->capturer_->selectShareWindow(windowID).first;
    } catch (const std::exception& error) {
      if (auto viewer = weakViewer.lock()) viewer->send(ControlMessage::error(Text(kSelectFailedPrefix + describeError(error))));
      return;
    }
    // This runs on the stream queue, so the call normally just posts itself to the main queue; the
    // injector may switch after the steps below have finished.
    self->syncInjectorWithSharedWindow();
    std::shared_ptr<VideoEncoder> previous;
    {
      // The encoder is taken out under the lock but stopped after the lock is released, so stop()
      // never runs with streamLock_ held.
      std::lock_guard guard(self->streamLock_);
      previous = std::move(self->encoder_);
      self->encoder_.reset();
      self->lastParameterSets_.reset();
    }
    // With no earlier encoder nothing is rebuilt here, and viewers only receive the new stream
    // description and window list.
    if (previous) {
      previous->stop();
      try {
        self->rebuildEncoderForCurrentStream(info);
      } catch (const std::exception&) {
        // The stream goes on without pictures until the next start; viewers still get the description.
      }
    }
    for (const auto& viewer : self->allAuthenticatedSessions()) {
      viewer->sendStreamInfo(self->enrichedStreamInfo(info, *viewer));
    }
    self->sendWindowListToAuthenticated(self->capturer_->activeSharedWindowID());
  });
}

// If listing throws, viewers still get a message, with an empty list and the given active ID.
void HostAgent::sendWindowListToAuthenticated(std::optional<std::uint32_t> active) {
  std::vector<ShareableWindowInfo> windows;
  try {
    windows = services_.windowSharing->listShareableWindows();
  } catch (const std::exception&) {
    windows.clear();
  }
  sendToAuthenticated(ControlMessage::windowList({.windows = std::move(windows), .activeWindowID = active}));
}

// May be called from another queue; the work is then reposted to the main queue. The capturer is
// read when the body runs, so after two quick selections the injector ends up on the later one.
void HostAgent::syncInjectorWithSharedWindow() {
  if (!mainQueue_.isCurrent()) {
    mainQueue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->syncInjectorWithSharedWindow();
    });
    return;
  }
  injector_->setCustomTarget(capturer_->activeSharedWindowFrame(), capturer_->activeSharedWindowPID());
  // Lifts a suspension left by a previous window that was hidden or closed. When no window is
  // shared the tracker is stopped, so no later tick could lift it.
  injector_->setWindowInputSuspended(false);
  sharedWindowSuspended_ = false;
  // A size still waiting to be applied belongs to the previous window.
  pendingSharedWindowResize_.reset();
  if (capturer_->activeSharedWindowID()) {
    startSharedWindowTracker();
  } else {
    stopSharedWindowTracker();
  }
}

void HostAgent::startSharedWindowTracker() {
  std::lock_guard guard(sharedWindowTrackerLock_);
  // Changing from one window to another keeps the running timer, because each tick asks the
  // capturer for the current window ID.
  if (sharedWindowTrackerArmed_) return;
  sharedWindowTrackerArmed_ = true;
  sharedWindowTracker_ = mainQueue_.scheduleRepeating(sharedWindowTrackerInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tickSharedWindowTracker();
  });
}

void HostAgent::stopSharedWindowTracker() {
  std::lock_guard guard(sharedWindowTrackerLock_);
  sharedWindowTracker_.cancel();
  sharedWindowTracker_ = {};
  sharedWindowTrackerArmed_ = false;
}

bool HostAgent::sharedWindowTrackerRunning() const {
  std::lock_guard guard(sharedWindowTrackerLock_);
  return sharedWindowTrackerArmed_;
}

void HostAgent::tickSharedWindowTracker() {
  const auto windowID = capturer_->activeSharedWindowID();
  if (!windowID) {
    stopSharedWindowTracker();
    return;
  }
  const std::string id = std::to_string(*windowID);
  // Compares the frame the capturer has on record with a fresh snapshot of the window.
  const auto change = classifySharedWindowChange(capturer_->activeSharedWindowFrame(),
                                                 capturer_->sharedWindowSnapshot(*windowID), sharedWindowTolerance);
  using Kind = SharedWindowChange::Kind;
  if (change.kind == Kind::hidden || change.kind == Kind::closed) {
    pendingSharedWindowResize_.reset();
    if (sharedWindowSuspended_) return;  // the viewers were told once
    sharedWindowSuspended_ = true;
    injector_->setWindowInputSuspended(true);
    injector_->releaseAll();  // no key or button stays down
    const bool closed = change.kind == Kind::closed;
    Log::info("shared window " + id + " " + (closed ? "closed" : "hidden/minimised") + "; remote input suspended");
    noticeToAuthenticated(closed ? kClosedText : kHiddenText);
    if (closed) {
      // The capture stays on the closed window: the host never falls back to showing the whole desktop.
      workQueue_.async([weak = weak_from_this()] {
        // Sends no active ID although the capturer still holds the closed window, so viewers see
        // that a new choice is needed.
        if (auto self = weak.lock()) self->sendWindowListToAuthenticated(std::nullopt);
      });
    }
    return;
  }
  // Hidden and closed windows have returned above, so the window is visible here. The tick then
  // carries on, so a move made while hidden is handled at once.
  if (sharedWindowSuspended_) {
    sharedWindowSuspended_ = false;
    injector_->setWindowInputSuspended(false);
    Log::info("shared window " + id + " visible again; remote input resumed");
    noticeToAuthenticated(kResumedText);
  }
  const auto pid = capturer_->activeSharedWindowPID();
  switch (change.kind) {
    case Kind::moved:
      // Moves the baseline for the next comparison; otherwise the same move would be reported
      // again on each tick.
      capturer_->setActiveSharedWindowFrame(change.frame);
      injector_->setCustomTarget(change.frame, pid);
      break;
    case Kind::resized:
      // Input follows the new frame at once, while the recorded frame is left alone so that the
      // next tick still sees a resize. For example, 800x600 becoming 1000x700 is stored on the
      // first tick and applied if the second tick sees the same frame; if that one sees 1100x700,
      // the new frame replaces it and the wait starts over.
      injector_->setCustomTarget(change.frame, pid);
      // Applied once the same size is seen on two ticks in a row: the window is no longer being dragged.
      if (pendingSharedWindowResize_ == change.frame) {
        pendingSharedWindowResize_.reset();
        applySharedWindowResize(*change.frame);
      } else {
        pendingSharedWindowResize_ = change.frame;
      }
      break;
    case Kind::unchanged:
      if (pendingSharedWindowResize_) {
        // Copied first, because reset() destroys the stored frame.
        const WindowFrame frame = *pendingSharedWindowResize_;
        pendingSharedWindowResize_.reset();
        applySharedWindowResize(frame);
      }
      break;
    case Kind::hidden:
    case Kind::closed:
      break;
  }
}

// The frame is captured by copy, since the caller's value may be gone when the stream queue runs
// the task.
void HostAgent::applySharedWindowResize(const WindowFrame& frame) {
  streamQueue_.async([weak = weak_from_this(), frame] {
    auto self = weak.lock();
    if (!self || !self->isStreaming()) return;  // a resize while not streaming is dropped
    StreamInfo info;
    try {
      info = self->capturer_->resizeSharedWindowCapture(frame);
      {
        std::lock_guard guard(self->streamLock_);
        self->lastParameterSets_.reset();  // the next key frame announces the new size
      }
      self->currentResolutionScale_ = 1.0;
      // There may be no encoder, for instance after a failed rebuild in handleSelectShareWindow;
      // viewers are then still told the new size.
      if (const auto encoder = self->encoder()) {
        encoder->reconfigure(info.width, info.height, info.frameRate,
                             self->optionsBitrateOverride().value_or(self->options_.bitrate));
      }
    } catch (const std::exception& error) {
      // Also reached when reconfigure() throws after the capture was resized; in either case no
      // new stream description is sent.
      Log::error("shared window resize reconfigure failed: " + describeError(error));
      return;
    }
    for (const auto& viewer : self->streamingViewers()) {
      viewer->sendStreamInfo(self->enrichedStreamInfo(info, *viewer));
    }
  });
}

}  // namespace kelvarin
