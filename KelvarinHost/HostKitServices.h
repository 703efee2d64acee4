#pragma once

// The host services this system already has, behind the interfaces the agent drives.

#include <filesystem>
#include <memory>
#include <optional>

#include "KelvarinHost/HostServices.h"
#include "KelvarinHostKit/CursorMonitor.h"
#include "KelvarinPlatform/DesktopEntries.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinPlatform/ProcessTable.h"
#include "KelvarinPlatform/TextFocusSource.h"
#include "KelvarinPlatform/WindowSystem.h"
#include "KelvarinHostKit/DisplayModeController.h"
#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinHostKit/LaunchAgentManager.h"
#include "KelvarinHostKit/LaunchDaemonManager.h"
#include "KelvarinHostKit/PowerAssertionManager.h"
#include "KelvarinHostKit/ScreenLock.h"
#include "KelvarinHostKit/VirtualDisplayManager.h"

namespace kelvarin {

// The pointer-shape feed of the X desktop for viewers that draw the pointer themselves.
std::shared_ptr<CursorMonitorService> makeCursorMonitorService(std::shared_ptr<CursorMonitor> monitor);

// The ports the window, app and text-focus services work on; all outlive the services.
struct DesktopControlPorts {
  platform::WindowSystem* windows = nullptr;
  platform::DesktopEntries* entries = nullptr;
  platform::ProcessTable* processes = nullptr;
  platform::ProcessLauncher* launcher = nullptr;
  platform::InputSink* input = nullptr;
  platform::TextFocusSource* textFocus = nullptr;
  // Where the journals live; none: nothing is journalled (and so nothing is ever placed).
  std::optional<std::filesystem::path> stateFolder;
};

struct DesktopControl;

// The left-behind ledger, the window placer, the app catalog and the text-focus watcher of this desktop.
struct DesktopControlServices {
  std::shared_ptr<LeftBehindLedgerService> leftBehindLedger;
  std::shared_ptr<WindowPlacerService> windowPlacer;
  std::shared_ptr<RemoteAppCatalogService> appCatalog;
  std::shared_ptr<TextFocusWatcherService> textFocusWatcher;
  // The classes behind them, for the services built on the same placer and font zoom.
  std::shared_ptr<DesktopControl> control;
};
DesktopControlServices makeDesktopControlServices(const DesktopControlPorts& ports);

// Display modes and virtual displays on the desktop's display configuration, which they keep alive.
std::shared_ptr<DisplayModeControllerService> makeDisplayModeControllerService(
    std::shared_ptr<platform::DisplayConfig> displays, std::optional<std::filesystem::path> journal);
std::shared_ptr<DisplayModeHelperService> makeDisplayModeHelperService(DisplayModeHelper::DisplayConfigFactory open);
std::shared_ptr<VirtualDisplayManagerService> makeVirtualDisplayManagerService(
    std::shared_ptr<platform::DisplayConfig> displays);

// Power, the screen lock and the login units.
std::shared_ptr<PowerAssertionManagerService> makePowerAssertionService(std::shared_ptr<platform::PowerControl> power);
std::shared_ptr<ScreenLockService> makeScreenLockService(std::shared_ptr<ScreenLock> lock);
std::shared_ptr<LaunchAgentManagerService> makeLaunchAgentService(LaunchAgentManager manager);
std::shared_ptr<LaunchDaemonManagerService> makeLaunchDaemonService(std::shared_ptr<platform::ProcessLauncher> launcher);
// A controller's system commands, carried out by the agent's own injector (which knows view-only).
std::shared_ptr<SystemCommandService> makeSystemCommandService(InputInjector& injector);

}  // namespace kelvarin
