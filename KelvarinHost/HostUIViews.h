#pragma once

#include <functional>
#include <memory>

#include "KelvarinHost/HostUIViewFactory.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinPlatform/Pasteboard.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

class LaunchAgentManagerService;

// What the host's window contents reach beyond the state they show.
struct HostUIViewEnvironment {
  std::shared_ptr<PermissionGuide> guide;                  // the "开启" buttons
  std::shared_ptr<platform::Pasteboard> pasteboard;        // the copy buttons (absent: they do nothing)
  std::shared_ptr<LaunchAgentManagerService> launchAgent;  // the wizard's start-at-login switch
  // With both set: copy confirmations run out after 1.5 s and the wizard polls every 1.5 s while shown.
  TaskScheduler* scheduler = nullptr;
  std::shared_ptr<SerialQueue> mainQueue;
  // "完成" (or Return) in the wizard: closes its window.
  std::function<void()> closeWizard;
};

// The contents of the control window, the approval prompt and the setup wizard. Each call makes a new
// content object that lives as long as the window keeps the returned function: the control window re-reads
// the permissions and starts with the code masked and the extra switches closed; the wizard polls its
// state while its content lives, so a window should drop it when hidden.
HostUIViewFactory makeHostUIViews(HostUIViewEnvironment environment);

}  // namespace kelvarin
