#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kelvarin::platform {

// Callbacks kept under keys, for ports that report changes to observers. Any thread; the callbacks are
// called outside the list's lock, so they may add or remove observers.
class ObserverList {
 public:
  std::uint64_t add(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observers_[nextKey_] = std::move(observer);
    return nextKey_++;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    observers_.erase(key);
  }
  void notify() const {
    std::vector<std::function<void()>> current;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, observer] : observers_) current.push_back(observer);
    }
    for (const auto& observer : current) observer();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t nextKey_ = 1;
};

}  // namespace kelvarin::platform
