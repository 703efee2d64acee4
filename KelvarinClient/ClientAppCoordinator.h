#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/ClientSession.h"

namespace kelvarin {

// Owns the running session of the client program: starts it for the command line's target, shows
// its window and connects it, and lets it go once its window has closed. Main thread only.
class ClientAppCoordinator {
 public:
  // Builds a session (throws when no picture can be drawn).
  using SessionFactory = std::function<std::shared_ptr<ClientSession>(const ClientOptions&)>;
  // Tells the user, where a display exists, that the client could not start, with the reason.
  using StartFailureAlert = std::function<void(const std::string& title, const std::string& description)>;

  static constexpr std::string_view startFailureTitle = "无法启动 Kelvarin 客户端";

  ClientAppCoordinator(ClientOptions initialOptions, SessionFactory makeSession, StartFailureAlert alert);

  const ClientOptions& initialOptions() const { return initialOptions_; }
  const std::shared_ptr<ClientSession>& activeSession() const { return activeSession_; }

  // The program has started: a session for the target. False when none could start.
  bool applicationDidFinishLaunching();
  // Builds, shows and connects one session; false (after the error line and the alert) when the
  // session cannot be built.
  bool launchSession(const ClientOptions& options);
  // Closes the session window (a termination signal, say).
  void closeActiveSession();

  // The last window has closed: the program ends.
  std::function<void()> onLastWindowClosed;

 private:
  ClientOptions initialOptions_;
  SessionFactory makeSession_;
  StartFailureAlert alert_;
  std::shared_ptr<ClientSession> activeSession_;
};

}  // namespace kelvarin
