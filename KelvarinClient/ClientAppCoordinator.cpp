#include "KelvarinClient/ClientAppCoordinator.h"

#include <algorithm>
#include <vector>

#include "KelvarinCore/Log.h"

namespace kelvarin {

ClientAppCoordinator::ClientAppCoordinator(ClientOptions initialOptions, SessionFactory makeSession,
                                           StartFailureAlert alert)
    : initialOptions_(std::move(initialOptions)), makeSession_(std::move(makeSession)), alert_(std::move(alert)) {}

ClientAppCoordinator::~ClientAppCoordinator() {
  if (launcher_) launcher_->onWindowClosed = nullptr;
}

void ClientAppCoordinator::enableLauncher(LauncherFactory makeLauncher, AccessCodeStore* accessCodes,
                                          std::shared_ptr<SerialQueue> mainQueue) {
  makeLauncher_ = std::move(makeLauncher);
  accessCodes_ = accessCodes;
  mainQueue_ = std::move(mainQueue);
}

bool ClientAppCoordinator::applicationDidFinishLaunching() {
  if (initialOptions_.hasTarget()) return launchSession(initialOptions_) || launcher_ != nullptr;
  return showLauncher();
}

bool ClientAppCoordinator::launchSession(const ClientOptions& options, std::optional<AccessCodeToSave> codeToSave) {
  std::shared_ptr<ClientSession> session;
  try {
    session = makeSession_(options);
  } catch (const std::exception& error) {
    Log::error(std::string("client failed to start: ") + error.what());
    if (alert_) alert_(std::string(startFailureTitle), error.what());
    showLauncher();
    return false;
  }
  session->onClosed = [this] {
    // Released after the window has closed, on a later turn of the main loop.
    activeSession_.reset();
    if (onLastWindowClosed) onLastWindowClosed();
  };
  const bool fromLauncher = codeToSave.has_value();
  const std::string account = fromLauncher ? codeToSave->account : accessCodeAccount(options);
  std::weak_ptr<ClientSession> weak = session;
  // What the keyring holds for this host as far as this session knows (main queue): the code it was given from
  // there, or the one it kept once the host took it; and the codes whose saves the keyring has not answered yet.
  struct KeptCode {
    std::optional<std::string> code;
    std::vector<std::string> saving;
  };
  auto kept = std::make_shared<KeptCode>();
  if (fromLauncher && codeToSave->kept) kept->code = codeToSave->code;
  if (accessCodes_) {
    session->keepsTypedAccessCode = [this] { return accessCodes_ && accessCodes_->canKeep(); };
    // Remembered only once the host has taken it: a mistyped or refused code is never offered again. The
    // code taken is the session's own, which a new one typed after a refusal replaces. One given on the
    // command line stays there.
    session->onAccepted = [this, account, fromLauncher, weak, kept] {
      auto accepted = weak.lock();
      if (!accessCodes_ || !accepted) return;
      const auto code = accepted->options().accessCode;
      if (!code || (!fromLauncher && accepted->accessCodeOrigin() != ClientSession::AccessCodeOrigin::typed)) return;
      // Where the sheet promised to keep it, a keyring that did not is told of: the next connect asks again.
      const bool promised = accessCodes_->canKeep();
      kept->saving.push_back(*code);
      const auto answered = [weak, kept, code = *code, promised](const platform::SecretStore::Saved& saved) {
        const auto pending = std::find(kept->saving.begin(), kept->saving.end(), code);
        // The host refused this code while the keyring was keeping it: the refusal forgot it already.
        if (pending == kept->saving.end()) return;
        kept->saving.erase(pending);
        if (saved.stored) {
          kept->code = code;
          return;
        }
        Log::warn("the access code was not kept in the keyring: " + saved.failure);
        auto told = weak.lock();
        if (promised && told && !told->isWindowClosed()) told->hudState().showToast(std::string(notKeptToast));
      };
      // The keyring may ask the user first; the session goes on meanwhile, and a refusal only costs the
      // next connect its shortcut.
      accessCodes_->save(*code, account, answered);
    };
    // A kept code the host no longer takes would be sent again at every connect, each time counting against
    // the address until the host locks it out: forget it, so the next connect asks. Only that very code: a
    // refusal of another one (typed, or given on the command line) says nothing of the kept one. A code the
    // keyring is still saving counts as kept: the removal runs after the save, so the refusal has the last word.
    session->onAccessCodeRefused = [this, account, kept](const std::string& code) {
      const bool saving = std::erase(kept->saving, code) > 0;
      if (!accessCodes_ || (kept->code != code && !saving)) return;
      kept->code.reset();
      Log::info("the host refused the kept access code as wrong: it is forgotten, and asked for at the next connect");
      accessCodes_->remove(account);
    };
  }
  activeSession_ = session;
  session->window().show();
  if (!fromLauncher && !options.accessCode && accessCodes_) {
    // The keyring may ask the user first (to unlock it): the session connects once it has answered.
    accessCodes_->load(account, [weak, kept](std::optional<std::string> stored) {
      auto waiting = weak.lock();
      if (!waiting || waiting->isWindowClosed()) return;
      if (stored) {
        kept->code = *stored;
        waiting->useKeptAccessCode(std::move(*stored));
      }
      waiting->connect();
    });
    return true;
  }
  session->connect();
  return true;
}

std::string ClientAppCoordinator::accessCodeAccount(const ClientOptions& options) {
  SavedHostEntry entry;
  const bool viaRelay = options.relayHost && !options.relayHost->empty() && options.deviceID && !options.deviceID->empty();
  entry.mode = viaRelay ? ConnectionMode::relay : ConnectionMode::direct;
  entry.host = viaRelay ? std::string() : options.host;
  entry.deviceID = viaRelay ? *options.deviceID : std::string();
  entry.controlPort = options.controlPort;
  return entry.id();
}

bool ClientAppCoordinator::showLauncher() {
  if (!makeLauncher_) return false;
  if (launcher_) {
    launcher_->onWindowClosed = nullptr;
    launcher_->hide();
    closedLaunchers_.push_back(std::move(launcher_));
  }
  launcher_ = makeLauncher_([this](const ClientOptions& options, const AccessCodeToSave& code) {
    launchFromLauncher(options, code);
  });
  if (!launcher_) return false;
  launcher_->onWindowClosed = [this] {
    // The launcher's own window went with no session to follow: nothing is left on screen.
    if (!activeSession_ && onLastWindowClosed) onLastWindowClosed();
  };
  launcher_->show();
  return true;
}

void ClientAppCoordinator::launchFromLauncher(const ClientOptions& options, const AccessCodeToSave& code) {
  // The launcher runs this callback: close its window now, let it go once the callback has returned.
  if (launcher_) {
    launcher_->onWindowClosed = nullptr;
    launcher_->hide();
    closedLaunchers_.push_back(std::move(launcher_));
    if (mainQueue_) {
      mainQueue_->async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) closedLaunchers_.clear();
      });
    }
  }
  launchSession(options, code);
}

void ClientAppCoordinator::closeActiveSession() {
  if (auto session = activeSession_) session->closeWindow();
}

}  // namespace kelvarin
