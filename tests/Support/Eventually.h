#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// `eventually` for answers that come on a queue this thread runs itself (a `MainQueue` of the test's own):
// the queue's ready work runs between the checks.
template <class Queue>
bool eventuallyRunning(Queue& queue, const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually(
      [&] {
        queue.runFor(std::chrono::milliseconds(5));
        return condition();
      },
      limit, std::chrono::milliseconds(0));
}

// Lets go of `owner`'s object so that its teardown has ended when this returns. An expired weak pointer
// only says that the last holder has begun the destructor, which may still run on whichever queue let go
// last; so this waits until `owner` is the only holder and drops it here, on this thread. True when the
// object is gone within `limit`.
template <class T>
bool releaseHere(std::shared_ptr<T>& owner, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!owner) return true;
  const std::weak_ptr<T> weak = owner;
  const bool onlyHolder = eventually([&] { return owner.use_count() == 1; }, limit);
  owner.reset();
  return eventually([&] { return weak.expired(); }, limit) && onlyHolder;
}

}  // namespace kelvarin::test
