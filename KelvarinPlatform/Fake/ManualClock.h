#pragma once

#include <atomic>
#include <cstdint>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// A clock that moves only when a test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startMicros = 1'000'000) : now_(startMicros) {}
  std::uint64_t nowMicros() const override { return now_.load(); }
  void set(std::uint64_t micros) { now_.store(micros); }
  void advance(std::uint64_t micros) { now_.fetch_add(micros); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace kelvarin
