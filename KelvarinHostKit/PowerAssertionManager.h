#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "KelvarinPlatform/PowerControl.h"

namespace kelvarin {

// Keeps the display and the machine from idle sleep while controllers are connected: the screen saver
// is suspended (the display half) and the power manager holds off idle sleep (the system half). One
// pair is held however often `acquire` is called; one `release` ends it. Any thread.
class PowerAssertionManager {
 public:
  static constexpr const char* inhibitWhat = "sleep:idle";
  static constexpr const char* inhibitWho = "Kelvarin";
  static constexpr const char* inhibitMode = "block";

  explicit PowerAssertionManager(std::shared_ptr<platform::PowerControl> power);
  ~PowerAssertionManager();
  PowerAssertionManager(const PowerAssertionManager&) = delete;
  PowerAssertionManager& operator=(const PowerAssertionManager&) = delete;

  void acquire(const std::string& reason);
  void release();
  bool isActive() const;

 private:
  std::shared_ptr<platform::PowerControl> power_;
  mutable std::mutex lock_;
  bool displayAssertion_ = false;
  std::unique_ptr<platform::SleepInhibitor> systemAssertion_;
  bool isActive_ = false;
};

}  // namespace kelvarin
