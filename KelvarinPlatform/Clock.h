#pragma once

#include <cstdint>

namespace kelvarin {

// The machine's monotonic clock (time since start-up, not counting suspend), in microseconds.
// Wire time stamps use it. Components that decide by time take a `Clock` so tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t nowMicros() const = 0;
};

class MonotonicClock final : public Clock {
 public:
  std::uint64_t nowMicros() const override;
  // The process-wide instance.
  static const MonotonicClock& shared();
};

std::uint64_t monotonicMicros();

}  // namespace kelvarin
