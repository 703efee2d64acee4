#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinPlatform/ProcessTable.h"
#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin {

class HostAgent;
class HostUIState;

// What the control window's buttons reach beyond the agent.
struct HostUIActionsEnvironment {
  platform::ProcessLauncher* launcher = nullptr;
  platform::ProcessTable* processes = nullptr;
  platform::WindowSystem* windows = nullptr;  // absent: a running client is left where it is
  // Opens a folder in the file browser.
  std::filesystem::path folderOpener = "/usr/bin/xdg-open";
  // The client program next to the host's executable; absent or missing: no "open the client" action.
  std::optional<std::filesystem::path> clientExecutable;
  // Closes the control window and shows the setup wizard; absent: nothing happens.
  std::function<void()> openPermissionsWizard;
  // Ends the program's main loop (after the agent has shut down).
  std::function<void()> terminate;
};

// Fills `state` from the agent and installs the fifteen callbacks. Main thread, once, before the agent runs.
void installHostUIActions(const std::shared_ptr<HostAgent>& agent, HostUIState& state,
                          HostUIActionsEnvironment environment);

// Brings the client program forward when a process runs `clientExecutable` (links resolved on both
// sides), else starts it detached with its output discarded. Returns whether it was already running.
bool openClientProgram(const std::filesystem::path& clientExecutable, platform::ProcessTable& processes,
                       platform::WindowSystem* windows, platform::ProcessLauncher& launcher);

}  // namespace kelvarin
