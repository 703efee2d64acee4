#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "KelvarinPlatform/SecretStore.h"

namespace kelvarin::platform {

// Secrets held in memory. `available` false stands for a desktop without a secret keeper: nothing is
// stored and nothing is found.
class FakeSecretStore final : public SecretStore {
 public:
  std::optional<std::string> load(const std::string& service, const std::string& account) override {
    std::lock_guard guard(mutex_);
    if (!available) return std::nullopt;
    const auto found = secrets_.find({service, account});
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  bool save(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard guard(mutex_);
    ++saveCount;
    if (!available) return false;
    secrets_[{service, account}] = secret;
    return true;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard guard(mutex_);
    secrets_.erase({service, account});
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return secrets_.size();
  }

  bool available = true;
  int saveCount = 0;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace kelvarin::platform
