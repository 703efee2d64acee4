#pragma once

#include <optional>
#include <string>

namespace kelvarin::platform {

// Small secrets kept by the desktop's secret keeper (the Secret Service on Linux), one per service
// and account. Nothing is ever written anywhere else: without a secret keeper, saving does nothing and
// loading gives none. Calls are synchronous.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored for the pair, or none (nothing stored, no secret keeper, locked, not UTF-8).
  virtual std::optional<std::string> load(const std::string& service, const std::string& account) = 0;
  // Replaces the pair's secret; false when it could not be stored.
  virtual bool save(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Forgets the pair's secret; nothing stored is no error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace kelvarin::platform
