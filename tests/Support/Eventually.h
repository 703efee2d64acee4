#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelvarin::test {

// Polls `condition` until it holds or `limit` passes; true when it held. Tests wait for the event they
// mean through this, with a bound generous enough for a loaded machine.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kelvarin::test
