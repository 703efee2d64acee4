#pragma once

#include <chrono>
#include <thread>

namespace kelvarin::platform {

// Blocks the calling thread for a while. Components whose steps wait a fixed time (a window manager
// taking a move, an app taking a key) take a Sleeper, so tests run those waits instantly and can see
// them.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::microseconds duration) = 0;
};

class SystemSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
  // The process-wide instance.
  static SystemSleeper& shared() {
    static SystemSleeper instance;
    return instance;
  }
};

}  // namespace kelvarin::platform
