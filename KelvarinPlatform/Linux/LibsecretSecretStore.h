#pragma once

#include "KelvarinPlatform/SecretStore.h"

namespace kelvarin::platform {

// The Secret Service of the session bus, through libsecret: one item per service and account (the two
// attributes "service" and "account") in the default collection. Without a session bus or a Secret
// Service every call fails quietly: nothing is stored, nothing found.
class LibsecretSecretStore final : public SecretStore {
 public:
  std::optional<std::string> load(const std::string& service, const std::string& account) override;
  bool save(const std::string& service, const std::string& account, const std::string& secret) override;
  void remove(const std::string& service, const std::string& account) override;
};

}  // namespace kelvarin::platform
