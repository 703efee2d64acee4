#pragma once

#include <optional>
#include <string>

namespace kelvarin::platform {

// Small secrets kept by the desktop's secret keeper (the Secret Service on Linux), one per service
// and account. Nothing is ever written anywhere else: without a secret keeper, saving does nothing and
// loading gives none. Calls are synchronous and last as long as the secret keeper takes, which includes a
// prompt the user may leave unanswered (a keyring's password): never call them on a thread that draws or
// answers the user. One call at a time; `abandon` from any thread.
class SecretStore {
 public:
  // What became of a save: stored, or why not (no secret keeper, refused, its prompt cancelled).
  struct Saved {
    bool stored = false;
    std::string failure;
  };

  virtual ~SecretStore() = default;

  // Whether a secret keeper is there to keep secrets at all (it may still ask the user, or refuse). Quick:
  // asks nothing of the keeper itself.
  virtual bool hasKeeper() = 0;
  // Whether the keeper has a keyring to put a secret saved now in (it may be locked and ask the user first):
  // a keeper without one fails a save, or at best asks the user to make one. Asks the keeper, never the user;
  // only a save itself tells for sure.
  virtual bool hasKeyring() { return hasKeeper(); }

  // The secret stored for the pair, or none (nothing stored, no secret keeper, locked, not UTF-8).
  virtual std::optional<std::string> load(const std::string& service, const std::string& account) = 0;
  // Replaces the pair's secret.
  virtual Saved save(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Forgets the pair's secret; nothing stored is no error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
  // The program is ending: the call in progress gives up as soon as the secret keeper lets it (a prompt
  // it shows is dismissed), and every later call fails at once.
  virtual void abandon() {}
};

}  // namespace kelvarin::platform
