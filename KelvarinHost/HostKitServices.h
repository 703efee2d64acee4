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

// The left-behind ledger, the window placer, the app catalog and the text-focus watcher of this desktop.
struct DesktopControlServices {
  std::shared_ptr<LeftBehindLedgerService> leftBehindLedger;
  std::shared_ptr<WindowPlacerService> windowPlacer;
  std::shared_ptr<RemoteAppCatalogService> appCatalog;
  std::shared_ptr<TextFocusWatcherService> textFocusWatcher;
};
DesktopControlServices makeDesktopControlServices(const DesktopControlPorts& ports);

}  // namespace kelvarin
