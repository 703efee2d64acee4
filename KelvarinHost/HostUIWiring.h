#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostUIViewFactory.h"
#include "KelvarinHost/HostUIViews.h"

namespace kelvarin {

namespace platform {
class ProcessLauncher;
class ProcessTable;
class WindowSystem;
class TrayIcon;
}  // namespace platform
class HostMenuBar;
class PermissionGuide;
class SDLApprovalPresenter;
class SDLControlWindow;
class SDLSetupWizardWindow;
class HostWindowLoop;

// The host's desktop interface: the mark in the system tray and the control window under it, the approval
// prompts, the setup wizard and the permission guide, and the main loop that serves their windows
// together with the main queue. Main thread only.
class HostUI {
 public:
  struct Environment {
    platform::ScreenSource* screenSource = nullptr;
    platform::InputSink* inputSink = nullptr;
    const HostServices* services = nullptr;
    std::function<std::optional<std::string>()> primaryMAC;
    platform::ProcessLauncher* launcher = nullptr;
    platform::ProcessTable* processes = nullptr;
    platform::WindowSystem* windows = nullptr;
    // The running host program; the client program is looked for next to it.
    std::filesystem::path hostExecutable;
    // The desktop's clipboard, shared with the clipboard sync (absent: the copy buttons do nothing).
    std::shared_ptr<platform::Pasteboard> pasteboard;
  };
  // Makes the windows' contents once the guide, the wizard and the services they reach exist.
  using ViewMaker = std::function<HostUIViewFactory(HostUIViewEnvironment)>;

  // Null when there is no desktop to show it on (no X display).
  static std::unique_ptr<HostUI> create(ViewMaker makeViews, Environment environment);
  ~HostUI();

  // Before the agent is made: what the agent shows through, and the approval prompt it asks through.
  void prepare(HostAgent::Environment& agentEnvironment);
  // After the agent is made, before it runs: the controls' actions, the permission guide's grant, the
  // tray icon.
  void install(const std::shared_ptr<HostAgent>& agent);
  // Closes the control window and shows the setup wizard.
  void showSetupWizard();
  // The agent could not start: without screen access the setup wizard shows what is missing.
  void agentFailedToStart();

  // Serves the main queue and the windows until `stop()`.
  void run();
  void stop();

  const std::shared_ptr<HostUIState>& state() const { return state_; }
  const std::shared_ptr<PermissionGuide>& permissionGuide() const { return guide_; }
  const std::shared_ptr<HostMenuBar>& menuBar() const { return menuBar_; }
  platform::TrayIcon& trayIcon() { return *tray_; }
  SDLControlWindow& controlWindow() { return *controlWindow_; }
  SDLApprovalPresenter& approvalPresenter() { return *presenter_; }
  SDLSetupWizardWindow& setupWizard() { return *wizard_; }

 private:
  HostUI() = default;

  Environment environment_;
  ViewMaker makeViews_;
  std::unique_ptr<platform::TrayIcon> tray_;
  std::shared_ptr<HostUIState> state_;
  std::shared_ptr<PermissionGuide> guide_;
  std::shared_ptr<SDLControlWindow> controlWindow_;
  std::shared_ptr<SDLApprovalPresenter> presenter_;
  std::shared_ptr<SDLSetupWizardWindow> wizard_;
  std::shared_ptr<HostMenuBar> menuBar_;
  std::shared_ptr<HostMenuBarControllerService> approval_;
  std::unique_ptr<HostWindowLoop> loop_;
  bool holdsVideo_ = false;
};

// Plain content for the host's windows: the state's main facts, the prompt's texts and buttons, the wizard's
// rows, without the brand's layout. Tests put it in real windows.
HostUIViewFactory plainHostUIViews(HostUIViewEnvironment environment = {});

}  // namespace kelvarin
