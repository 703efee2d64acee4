#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinProtocol/InputEvent.h"

namespace kelvarin {

// Carries out controllers' input on a thread of its own ("com.kelvarin.host.input"), in the order it
// came. Injecting can take long (the desktop answers every typed character), and nothing else (accepting
// connections, reading other controllers) may wait on it. The backlog is bounded by events and by what
// they cost: an event costs 1, a text event also 1 per character it types. Input beyond the backlog is
// dropped and counted.
class InputQueue {
 public:
  static constexpr std::size_t maxQueuedEvents = 256;
  // One text event of the longest kind, and a little room beside it.
  static constexpr std::size_t maxQueuedCost = 4'096 + maxQueuedEvents;

  InputQueue();
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // What carrying out `event` costs the backlog.
  static std::size_t costOf(const InputEvent& event);
  // Queues `work` at `cost`; false, and the drop counted, when the backlog has no room for it.
  bool submit(std::size_t cost, std::function<void()> work);
  // Input dropped since the start.
  std::uint64_t droppedCount() const { return dropped_.load(); }
  // Waits until everything queued so far has run (tests).
  void waitUntilIdle();

 private:
  struct Job {
    std::size_t cost = 1;
    std::function<void()> work;
  };
  class Runner;

  std::atomic<std::uint64_t> dropped_{0};
  std::unique_ptr<BoundedWorker<Job>> worker_;
};

}  // namespace kelvarin
