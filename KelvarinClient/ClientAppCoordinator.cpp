#include "KelvarinClient/ClientAppCoordinator.h"

#include "KelvarinCore/Log.h"

namespace kelvarin {

ClientAppCoordinator::ClientAppCoordinator(ClientOptions initialOptions, SessionFactory makeSession,
                                           StartFailureAlert alert)
    : initialOptions_(std::move(initialOptions)), makeSession_(std::move(makeSession)), alert_(std::move(alert)) {}

bool ClientAppCoordinator::applicationDidFinishLaunching() {
  // Without a target the launcher would open; this build has none, so the entry point refuses first.
  if (!initialOptions_.hasTarget()) return false;
  return launchSession(initialOptions_);
}

bool ClientAppCoordinator::launchSession(const ClientOptions& options) {
  std::shared_ptr<ClientSession> session;
  try {
    session = makeSession_(options);
  } catch (const std::exception& error) {
    Log::error(std::string("client failed to start: ") + error.what());
    if (alert_) alert_(std::string(startFailureTitle), error.what());
    return false;
  }
  session->onClosed = [this] {
    // Released after the window has closed, on a later turn of the main loop.
    activeSession_.reset();
    if (onLastWindowClosed) onLastWindowClosed();
  };
  activeSession_ = session;
  session->window().show();
  session->connect();
  return true;
}

void ClientAppCoordinator::closeActiveSession() {
  if (auto session = activeSession_) session->closeWindow();
}

}  // namespace kelvarin
