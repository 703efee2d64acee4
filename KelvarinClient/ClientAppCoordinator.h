#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/LauncherController.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

// Owns what the client program shows: the session for the command line's target, or the launcher
// when there is none; starts a session when the launcher asks for one, brings the launcher back when
// a session cannot start, and lets the session go once its window has closed. Main thread.
class ClientAppCoordinator {
 public:
  // Builds a session (throws when no picture can be drawn).
  using SessionFactory = std::function<std::shared_ptr<ClientSession>(const ClientOptions&)>;
  // Tells the user, where a display exists, that the client could not start, with the reason.
  using StartFailureAlert = std::function<void(const std::string& title, const std::string& description)>;
  // Builds the launcher with the callback that starts its sessions; null where this build has no
  // launcher window.
  using LauncherFactory =
      std::function<std::shared_ptr<LauncherController>(LauncherController::ConnectCallback onConnect)>;

  static constexpr std::string_view startFailureTitle = "无法启动 Kelvarin 客户端";
  // The toast after the keyring failed to keep a code the sheet promised to keep.
  static constexpr std::string_view notKeptToast = "密钥环未能保存访问码，下次连接需重新输入";

  ClientAppCoordinator(ClientOptions initialOptions, SessionFactory makeSession, StartFailureAlert alert);
  ~ClientAppCoordinator();

  // The launcher path: how to build the launcher, where an accepted access code is stored, and the
  // main queue that releases a closed launcher after its callback has returned.
  void enableLauncher(LauncherFactory makeLauncher, AccessCodeStore* accessCodes,
                      std::shared_ptr<SerialQueue> mainQueue);

  const ClientOptions& initialOptions() const { return initialOptions_; }
  const std::shared_ptr<ClientSession>& activeSession() const { return activeSession_; }
  const std::shared_ptr<LauncherController>& launcher() const { return launcher_; }

  // The program has started: a session for the target, else the launcher. False when nothing could be
  // shown.
  bool applicationDidFinishLaunching();
  // Builds, shows and connects one session; on failure logs, alerts and shows the launcher, and
  // returns false. `codeToSave` (the launcher's) is stored once the host has accepted the session. A
  // session of the command line without a code first takes the one kept for its host, and keeps a code
  // typed into its sheet once the host has accepted it. A kept code the host refuses as wrong is forgotten.
  bool launchSession(const ClientOptions& options, std::optional<AccessCodeToSave> codeToSave = std::nullopt);
  // The account a target's access code is kept under: the id of the saved entry for it.
  static std::string accessCodeAccount(const ClientOptions& options);
  // Builds and shows the launcher; false when this build has none.
  bool showLauncher();
  // Closes the session window (a termination signal, say).
  void closeActiveSession();

  // The last window has closed: the program ends.
  std::function<void()> onLastWindowClosed;

 private:
  void launchFromLauncher(const ClientOptions& options, const AccessCodeToSave& code);

  ClientOptions initialOptions_;
  SessionFactory makeSession_;
  StartFailureAlert alert_;
  LauncherFactory makeLauncher_;
  AccessCodeStore* accessCodes_ = nullptr;
  std::shared_ptr<SerialQueue> mainQueue_;
  std::shared_ptr<ClientSession> activeSession_;
  std::shared_ptr<LauncherController> launcher_;
  // Closed launchers whose callback may still be on the stack; released on a later turn.
  std::vector<std::shared_ptr<LauncherController>> closedLaunchers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvarin
