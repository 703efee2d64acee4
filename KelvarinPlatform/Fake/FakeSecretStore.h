#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "KelvarinPlatform/SecretStore.h"

namespace kelvarin::platform {

// Secrets held in memory. `available` false stands for a desktop without a secret keeper: nothing is
// stored and nothing is found; `keyringMissing` for a keeper without a default keyring, which fails every
// save. `hold` stands for a keyring that asks the user before each call and gets no answer yet: calls wait
// until `release` (the user answered; `refuse` makes held saves fail as a dismissed prompt does) or `abandon`
// (unless `ignoresAbandon`: a keyring that no longer answers at all).
class FakeSecretStore final : public SecretStore {
 public:
  bool hasKeeper() override { return available; }
  bool hasKeyring() override { return available && !keyringMissing; }
  std::optional<std::string> load(const std::string& service, const std::string& account) override {
    std::unique_lock lock(mutex_);
    if (!passGate(lock)) return std::nullopt;
    ++loadCount;
    if (!available) return std::nullopt;
    const auto found = secrets_.find({service, account});
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  Saved save(const std::string& service, const std::string& account, const std::string& secret) override {
    std::unique_lock lock(mutex_);
    ++saveCount;
    if (!passGate(lock)) return {.failure = "abandoned"};
    if (refuse) return {.failure = "the keyring's prompt was dismissed"};
    if (!available) return {.failure = "no secret keeper"};
    if (keyringMissing) return {.failure = "Object does not exist at path “/org/freedesktop/secrets/collection/login”"};
    secrets_[{service, account}] = secret;
    return {.stored = true};
  }
  void remove(const std::string& service, const std::string& account) override {
    std::unique_lock lock(mutex_);
    if (!passGate(lock)) return;
    secrets_.erase({service, account});
  }
  void abandon() override {
    std::lock_guard guard(mutex_);
    abandoned_ = true;
    gate_.notify_all();
  }

  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard guard(mutex_);
    held_ = false;
    gate_.notify_all();
  }
  // Calls waiting behind the held gate now.
  int waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
  }
  // Stores directly, as if it had been stored before.
  void put(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard guard(mutex_);
    secrets_[{service, account}] = secret;
  }
  std::optional<std::string> stored(const std::string& service, const std::string& account) const {
    std::lock_guard guard(mutex_);
    const auto found = secrets_.find({service, account});
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return secrets_.size();
  }

  std::atomic<bool> available = true;
  std::atomic<bool> keyringMissing = false;
  std::atomic<bool> refuse = false;
  std::atomic<bool> ignoresAbandon = false;
  std::atomic<int> saveCount = 0;
  std::atomic<int> loadCount = 0;

 private:
  // Waits while held; false when the call was abandoned.
  bool passGate(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    gate_.wait(lock, [&] { return !held_ || (abandoned_ && !ignoresAbandon); });
    --waiting_;
    return !(abandoned_ && !ignoresAbandon);
  }

  mutable std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  bool abandoned_ = false;
  int waiting_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace kelvarin::platform
