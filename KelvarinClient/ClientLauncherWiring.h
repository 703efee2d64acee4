#pragma once

#include <memory>

#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinClient/ClientAppCoordinator.h"
#include "KelvarinClient/LauncherController.h"
#include "KelvarinClient/SavedHostsStore.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

// The program's saved hosts, stored access codes and launcher, on this machine's real back ends: the
// preferences file, the Secret Service, procfs. Lives as long as the program.
struct ClientLauncherWiring {
  PreferencesFile preferences{PreferencesFile::defaultPath()};
  // Reached only from the access-code store's own thread.
  AccessCodeStore accessCodes{std::make_shared<platform::LibsecretSecretStore>(), sharedMainQueue()};
  std::shared_ptr<RecentHostsStore> recentHosts = std::make_shared<RecentHostsStore>(preferences);
  platform::ProcFsProcessTable processes;
};

// The launcher window of this build; null while the program has none.
std::shared_ptr<LauncherPresenter> makeLauncherWindow();

// Gives the coordinator its launcher (when this build has a window for it).
std::unique_ptr<ClientLauncherWiring> wireLauncher(ClientAppCoordinator& coordinator);

}  // namespace kelvarin
