#pragma once

#include <chrono>

namespace kelvarin::platform {

// The calendar time, for what is stored with a date (journal rows and their expiry). Components that
// keep dates take a WallClock so tests can set the date.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // The process-wide instance.
  static const SystemWallClock& shared() {
    static const SystemWallClock instance;
    return instance;
  }
};

}  // namespace kelvarin::platform
