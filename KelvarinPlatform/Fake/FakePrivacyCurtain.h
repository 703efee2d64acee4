#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/PrivacyCurtain.h"

namespace kelvarin::platform {

// Covers as many monitors as the test sets, with window IDs counting up from 100; records each call
// ("raise <label>", "lower", "watch escape", "stop watching escape"); `pressEscape` plays the local key on
// the calling thread, as the real curtain does on its own.
class FakePrivacyCurtain final : public PrivacyCurtain {
 public:
  int monitors = 2;
  bool escapeAvailable = true;

  Raised raise(const std::string& label) override {
    std::lock_guard guard(mutex_);
    calls_.push_back("raise " + label);
    Raised raised;
    for (int i = 0; i < monitors; ++i) raised.windowIDs.push_back(nextID_++);
    if (raised.windowIDs.empty()) raised.failure = "no display to cover";
    up_ = static_cast<int>(raised.windowIDs.size());
    return raised;
  }
  void lower() override {
    std::lock_guard guard(mutex_);
    calls_.push_back("lower");
    up_ = 0;
  }
  bool watchEscape(std::function<void()> onEscape) override {
    std::lock_guard guard(mutex_);
    calls_.push_back("watch escape");
    if (!escapeAvailable) return false;
    onEscape_ = std::move(onEscape);
    return true;
  }
  void stopWatchingEscape() override {
    std::lock_guard guard(mutex_);
    calls_.push_back("stop watching escape");
    onEscape_ = nullptr;
  }

  // False when nobody watches the key.
  bool pressEscape() {
    std::function<void()> handler;
    {
      std::lock_guard guard(mutex_);
      handler = onEscape_;
    }
    if (!handler) return false;
    handler();
    return true;
  }
  int windowsUp() const {
    std::lock_guard guard(mutex_);
    return up_;
  }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<void()> onEscape_;
  std::uint32_t nextID_ = 100;
  int up_ = 0;
};

}  // namespace kelvarin::platform
