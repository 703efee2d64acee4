#pragma once

#include "KelvarinPlatform/SecretStore.h"

typedef struct _GCancellable GCancellable;
typedef struct _SecretService SecretService;
typedef struct _GError GError;

namespace kelvarin::platform {

// The Secret Service of the session bus, through libsecret: one item per service and account (the two
// attributes "service" and "account") in the default collection. Without a session bus or a Secret
// Service every call fails quietly: nothing is stored, nothing found, and no bus is started for it. A prompt
// the user dismisses fails the call that asked for it.
class LibsecretSecretStore final : public SecretStore {
 public:
  LibsecretSecretStore();
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  // A Secret Service running on the session bus, or one the bus starts when asked.
  bool hasKeeper() override;
  // The keeper's default keyring exists (its alias names a collection).
  bool hasKeyring() override;
  std::optional<std::string> load(const std::string& service, const std::string& account) override;
  Saved save(const std::string& service, const std::string& account, const std::string& secret) override;
  void remove(const std::string& service, const std::string& account) override;
  void abandon() override;

 private:
  // The connection to the Secret Service, made by the first call that needs it; null (with the reason)
  // when there is none. A call that fails lets it go, so the next one finds a keyring started since.
  SecretService* connection(std::string& failure);
  // `error`'s message, once the connection has been let go; empty without an error.
  std::string failed(GError* error);

  GCancellable* cancellable_;
  SecretService* connection_ = nullptr;
};

}  // namespace kelvarin::platform
