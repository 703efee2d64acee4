/*
 * Reads the steady clock as whole microseconds, through a free function and through a Clock object
 * that calls it, so readings from either can be compared.
 */
#include "KelvarinPlatform/Clock.h"

#include <chrono>

namespace kelvarin {

std::uint64_t monotonicMicros() {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::uint64_t MonotonicClock::nowMicros() const { return monotonicMicros(); }

const MonotonicClock& MonotonicClock::shared() {
  static const MonotonicClock instance;
  return instance;
}

}  // namespace kelvarin
