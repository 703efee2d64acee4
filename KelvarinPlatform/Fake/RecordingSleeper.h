#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin::platform {

// Returns at once and remembers every wait, so tests see the waits without spending them. `onSleep`
// runs after each wait is recorded (a test can change the world "meanwhile").
class RecordingSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::microseconds duration) override {
    {
      std::lock_guard guard(mutex_);
      waits_.push_back(duration);
    }
    if (onSleep) onSleep(duration);
  }
  std::vector<std::chrono::microseconds> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(waits_, {});
  }
  std::function<void(std::chrono::microseconds)> onSleep;

 private:
  std::mutex mutex_;
  std::vector<std::chrono::microseconds> waits_;
};

// A calendar clock the test sets.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard guard(mutex_);
    return now_;
  }
  void advance(std::chrono::system_clock::duration by) {
    std::lock_guard guard(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace kelvarin::platform
