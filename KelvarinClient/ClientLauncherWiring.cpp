#include "KelvarinClient/ClientLauncherWiring.h"

#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

std::shared_ptr<LauncherPresenter> makeLauncherWindow() {
  // The SDL launcher window plugs in here; without it the program needs a target on its command line.
  return nullptr;
}

std::unique_ptr<ClientLauncherWiring> wireLauncher(ClientAppCoordinator& coordinator) {
  auto wiring = std::make_unique<ClientLauncherWiring>();
  if (!makeLauncherWindow()) return wiring;
  ClientLauncherWiring* stores = wiring.get();
  coordinator.enableLauncher(
      [stores](LauncherController::ConnectCallback onConnect) -> std::shared_ptr<LauncherController> {
        auto presenter = makeLauncherWindow();
        if (!presenter) return nullptr;
        LauncherController::Environment environment;
        environment.preferences = &stores->preferences;
        environment.recentHosts = stores->recentHosts.get();
        environment.accessCodes = &stores->accessCodes;
        environment.loadLocalHost = [stores] { return LocalHostInfo::load(LocalHostInfo::settingsPath(), stores->processes); };
        environment.wallClock = &platform::SystemWallClock::shared();
        environment.scheduler = &QueueTaskScheduler::shared();
        environment.mainQueue = sharedMainQueue();
        environment.presenter = std::move(presenter);
        return std::make_shared<LauncherController>(std::move(environment), std::move(onConnect));
      },
      &stores->accessCodes, sharedMainQueue());
  return wiring;
}

}  // namespace kelvarin
