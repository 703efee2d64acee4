// The host's answers to the person at this machine: the control window's buttons and switches.

#include "KelvarinHost/HostUIActions.h"

#include <system_error>
#include <utility>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/Log.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

namespace {

constexpr const char* hostDisconnectNotice = "对方电脑断开了这次远程";
// Passed to removeSession, whereas the notice above is what the viewer receives.
constexpr const char* hostDisconnectReason = "disconnected by host";
constexpr auto hostDisconnectDelay = std::chrono::milliseconds(300);
constexpr std::int64_t virtualDisplayWidth = 2560;
constexpr std::int64_t virtualDisplayHeight = 1440;
constexpr std::int64_t virtualDisplayRefreshRate = 60;
constexpr const char* virtualDisplayName = "Kelvarin Virtual Display";

// Falls back to the path as given when it cannot be resolved, for example when the file is gone.
// Two such paths then compare by their literal text.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

}  // namespace

// MARK: Agent operations

void HostAgent::rotateAccessCode() {
  // Generated outside the lock, so stateLock_ is held only for the assignment that accessCode()
  // readers compete with.
  const std::string code = CryptoSession::generateAccessCode(defaultAccessCodeDigits);
  {
    std::lock_guard guard(stateLock_);
    accessCode_ = code;
  }
  persisted_.accessCode = Text(code);
  persisted_.save(settingsPath_);
  Log::info("ACCESS CODE rotated -> " + code);
  if (!uiState_) return;
  // Reads the code again when the task runs instead of capturing it. After two quick rotations,
  // both tasks write the code that is current by then and the window does not fall back to the
  // older one.
  mainQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->uiState_->write(&HostUIFields::accessCode, self->accessCode());
  });
}

// The removal is scheduled even when no session is found for the id. The viewer is told not to
// reconnect, and the 300 ms wait gives that message time to go out.
void HostAgent::disconnectByHost(const std::string& id) {
  if (const auto viewer = session(id)) {
    viewer->send(ControlMessage::sessionClosed({.reason = Text(hostDisconnectNotice), .reconnect = false}));
  }
  // The notice leaves before the connection is torn down.
  mainQueue_.asyncAfter(hostDisconnectDelay, [weak = weak_from_this(), id] {
    // The task keeps only a weak reference, so a pending removal neither prolongs the agent's life
    // nor touches it after it is gone.
    if (auto self = weak.lock()) self->removeSession(id, hostDisconnectReason);
  });
}

void HostAgent::disconnectAllViewers() {
  for (const auto& viewer : allSessions()) disconnectByHost(viewer->id);
}

// Applies one viewer's access and brings everything that depends on it into line: held input,
// request priority, the input gate, the stream info and the window's list. The granted mode is
// written first because the later steps read it back. An unknown id changes no viewer, but the
// gate and the list are still refreshed.
void HostAgent::setViewerAccess(const std::string& id, AccessMode mode) {
  const auto viewer = session(id);
  // Without a trusted injector the request is lowered: asking for fullControl yields viewOnly,
  // which then also ends the viewer's input and takes its control priority away.
  if (viewer) viewer->grantedAccess = injector_->isTrusted() ? mode : AccessMode::viewOnly;
  // A viewer that may no longer control takes what it held down with it.
  if (viewer && viewer->grantedAccess != AccessMode::fullControl) endInputFrom(id);
  // What it waits for from the requests thread goes first only while it has control.
  if (viewer) peerRequests_.setControl(id, viewer->grantedAccess == AccessMode::fullControl);
  updateInputGate();
  if (viewer) {
    // Sent again because the enriched info is built for this viewer, after its access has changed.
    // Skipped while the capturer has no stream info.
    if (const auto info = capturer_->streamInfo()) {
      viewer->sendStreamInfo(enrichedStreamInfo(*info, *viewer));
    }
  }
  syncViewersToUI();
}

// Changes nothing before it returns: the field, the saved settings and the log line are all
// handled in one task on the main queue.
void HostAgent::setRequireConfirmation(bool value) {
  mainQueue_.async([weak = weak_from_this(), value] {
    auto self = weak.lock();
    if (!self) return;
    self->requireConfirmation_ = value;
    self->persisted_.requireConfirmation = value;
    self->persisted_.save(self->settingsPath_);
    Log::info(value ? "new connections need confirmation on this computer"
                    : "a correct access code connects without confirmation");
  });
}

void HostAgent::setDefaultViewOnly(bool value) {
  defaultViewOnly_ = value;
  if (!value) return;  // later admissions only
  // Each viewer goes through setViewerAccess, so its held input ends and the window is updated
  // too. Switching the default off later gives nobody control back.
  for (const auto& viewer : allAuthenticatedSessions()) setViewerAccess(viewer->id, AccessMode::viewOnly);
}

// Keeps the flag and the running capture in step; installHostUIActions shows the agent's flag in
// the window.
void HostAgent::setAudioEnabled(bool value) {
  audioEnabled_ = value;
  capturer_->updateAudioCapture(value);
}

void HostAgent::setPrivacyWhileControlled(bool value) {
  privacyWhileControlled_ = value;
  persisted_.privacyWhileControlled = value;
  // Saved before the check for viewers, so the choice is kept even when nobody is connected and
  // the screen itself stays untouched.
  persisted_.save(settingsPath_);
  if (allAuthenticatedSessions().empty()) return;  // takes effect at the next admission
  if (value) {
    services_.privacyScreen->enable();
  } else {
    services_.privacyScreen->disable();
  }
}

// Takes a snapshot of the authenticated viewers on the calling thread and hands it to the main
// queue, where the window's state is written. The whole list is replaced, so a viewer that has
// left disappears without a separate removal.
void HostAgent::syncViewersToUI() {
  if (!uiState_) return;
  std::vector<ViewerSummary> summaries;
  for (const auto& viewer : allAuthenticatedSessions()) {
    summaries.push_back({.id = viewer->id,
                         .name = viewer->peerName(),
                         .remote = viewer->remoteDescription,
                         .accessMode = viewer->grantedAccess,
                         .transportPath = viewer->transportPath,
                         .rendersLocalCursor = viewer->clientRendersCursor});
  }
  // The lambda is mutable so that the captured list can be moved into the state; in a const lambda
  // the move would turn into a copy.
  mainQueue_.async([weak = weak_from_this(), summaries = std::move(summaries)]() mutable {
    if (auto self = weak.lock()) self->uiState_->write(&HostUIFields::viewers, std::move(summaries));
  });
}

// MARK: The client program

bool openClientProgram(const std::filesystem::path& clientExecutable, platform::ProcessTable& processes,
                       platform::WindowSystem* windows, platform::ProcessLauncher& launcher) {
  const auto wanted = resolved(clientExecutable);
  // Any process running the same file counts, whatever its command line. Processes whose
  // executable cannot be read are passed over.
  for (const auto pid : processes.processIDs()) {
    const auto executable = processes.executable(pid);
    if (!executable || resolved(*executable) != wanted) continue;
    if (windows) {
      if (const auto list = windows->windows()) {
        for (const auto& window : *list) {
          if (window.pid != pid) continue;
          windows->activate(window.id);
          // One window is enough: the first one listed for the process is activated.
          break;
        }
      }
    }
    // Reached even when the process has no window or there is no window system, so a second copy
    // is not started beside a running one.
    return true;
  }
  try {
    launcher.spawnDetached(clientExecutable, {}, {});
  } catch (const std::exception& error) {
    Log::error(std::string("could not open the controller: ") + error.what());
  }
  // Also the result when the launch failed, which is only logged; false therefore does not prove
  // that the program has started.
  return false;
}

// MARK: Installing the callbacks

void installHostUIActions(const std::shared_ptr<HostAgent>& agent, HostUIState& state,
                          HostUIActionsEnvironment environment) {
  const std::weak_ptr<HostAgent> weak = agent;
  // Wraps an action that takes the agent first into a callback that takes only the remaining
  // arguments. The callback holds the agent weakly, so the state does not keep it alive, and a
  // click after the agent is gone does nothing.
  const auto with = [weak](auto action) {
    return [weak, action](auto&&... arguments) {
      if (auto self = weak.lock()) action(*self, std::forward<decltype(arguments)>(arguments)...);
    };
  };

  // The fields the agent owns, from its options and saved settings.
  const auto& options = agent->options();
  state.write(&HostUIFields::accessCode, agent->accessCode());
  state.write(&HostUIFields::requiresAccessCode, options.requireAccessCode);
  state.write(&HostUIFields::defaultViewOnly, agent->defaultViewOnly());
  state.write(&HostUIFields::audioEnabled, agent->audioEnabled());
  state.write(&HostUIFields::activeFrameRate, agent->activeFrameRate());
  state.write(&HostUIFields::requireConfirmation, agent->persisted().requireConfirmation);
  // The saved privacy setting is optional; a settings file that never recorded it shows the switch
  // as off.
  state.write(&HostUIFields::privacyScreenEnabled, agent->persisted().privacyWhileControlled.value_or(false));
  state.write(&HostUIFields::clipboardSyncEnabled, agent->services().clipboard->isEnabled());

  state.onRefreshAccessCode = with([](HostAgent& self) { self.rotateAccessCode(); });
  state.onDisconnectViewer = with([](HostAgent& self, const std::string& id) { self.disconnectByHost(id); });
  state.onDisconnectAllViewers = with([](HostAgent& self) { self.disconnectAllViewers(); });
  state.onSetViewerAccess =
      with([](HostAgent& self, const std::string& id, AccessMode mode) { self.setViewerAccess(id, mode); });
  state.onToggleViewOnly = with([](HostAgent& self, bool value) { self.setDefaultViewOnly(value); });
  state.onToggleRequireConfirmation = with([](HostAgent& self, bool value) { self.setRequireConfirmation(value); });
  state.onToggleAudio = with([](HostAgent& self, bool value) { self.setAudioEnabled(value); });
  state.onToggleClipboard = with([](HostAgent& self, bool value) { self.services().clipboard->setEnabled(value); });
  state.onTogglePrivacyScreen = with([](HostAgent& self, bool value) { self.setPrivacyWhileControlled(value); });
  // Both directions send the same 2560 by 1440, 60 Hz description and differ only in the action.
  // No viewer is behind the request, hence the null argument.
  state.onToggleVirtualDisplay = with([](HostAgent& self, bool value) {
    self.handleVirtualDisplayRequest({.action = value ? VirtualDisplayAction::create : VirtualDisplayAction::destroy,
                                      .width = virtualDisplayWidth,
                                      .height = virtualDisplayHeight,
                                      .refreshRate = virtualDisplayRefreshRate,
                                      .hiDPI = true,
                                      .name = Text(virtualDisplayName)},
                                     nullptr);
  });
  state.onToggleLaunchAtLogin = with([&state](HostAgent& self, bool value) {
    const auto& launchAgent = self.services().launchAgent;
    try {
      if (value) {
        launchAgent->install({});
      } else {
        launchAgent->uninstall();
      }
    } catch (const std::exception& error) {
      Log::error(std::string("start-at-login unit toggle failed: ") + error.what());
      // Leaves before the write below, so the window's field keeps its earlier value after a
      // failed toggle.
      return;
    }
    // Writes what the launch agent reports rather than the requested value, so the switch follows
    // the actual result.
    state.write(&HostUIFields::launchAtLoginInstalled, launchAgent->isInstalled());
  });
  // Not tied to the agent, so it works even without one.
  state.onOpenPermissionsWizard = [open = environment.openPermissionsWizard] {
    if (open) open();
  };
  // The folder is looked up at each click. The launcher is captured as a raw pointer and must
  // outlive this callback, as must the pointers captured for onOpenController.
  state.onOpenDownloadsFolder = with([launcher = environment.launcher,
                                      opener = environment.folderOpener](HostAgent& self) {
    const std::filesystem::path folder = self.services().fileTransfer->downloadDirectory();
    if (folder.empty() || !launcher) return;
    std::error_code ignored;
    // A failure here is ignored on purpose: the folder may exist anyway, and the opener is tried
    // in either case.
    std::filesystem::create_directories(folder, ignored);
    try {
      launcher->spawnDetached(opener, {folder.string()}, {});
    } catch (const std::exception& error) {
      Log::error(std::string("could not open the downloads folder: ") + error.what());
    }
  });
  // The order matters: the cursor monitor stops while the agent is still up, then the agent shuts
  // down, and only then does the main loop end.
  state.onQuit = with([terminate = environment.terminate](HostAgent& self) {
    self.services().cursorMonitor->stop();
    self.shutdown("quit from the control window");
    if (terminate) terminate();
  });
  std::error_code error;
  // Checked once, at installation. If the program, the launcher or the process table is missing,
  // onOpenController stays unset; a missing window system is accepted because openClientProgram
  // copes with null.
  if (environment.clientExecutable && environment.launcher && environment.processes &&
      std::filesystem::exists(*environment.clientExecutable, error)) {
    state.onOpenController = [client = *environment.clientExecutable, processes = environment.processes,
                              windows = environment.windows, launcher = environment.launcher] {
      openClientProgram(client, *processes, windows, *launcher);
    };
  }
}

}  // namespace kelvarin
