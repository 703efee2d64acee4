#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

// A handle on work a TaskScheduler holds for later. `cancel()` before the work runs means it never
// runs; a repeating task stops. Copies share the one task; safe from any thread.
class SchedulerTask {
 public:
  SchedulerTask() = default;
  void cancel() const;
  bool isCancelled() const;
  explicit operator bool() const { return state_ != nullptr; }

  // For schedulers: a new live task, and the queue timer that currently carries it (cancelled with it).
  static SchedulerTask make();
  void attach(ScheduledTask timer) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where components that act after a delay or on a period take their time from: the clock they read
// and the timers they set. Programs use `QueueTaskScheduler`; tests drive a manual one, so nothing
// waits for real time.
//
// Queues are held weakly: work for a queue that has gone is dropped.
class TaskScheduler {
 public:
  using Duration = std::chrono::microseconds;

  virtual ~TaskScheduler() = default;

  virtual const Clock& clock() const = 0;
  std::uint64_t nowMicros() const { return clock().nowMicros(); }

  // Runs `work` on `queue` once `delay` has passed.
  virtual SchedulerTask after(const std::shared_ptr<SerialQueue>& queue, Duration delay,
                              std::function<void()> work) = 0;
  // Runs `tick` on `queue` first after `first`, then every `interval` after that.
  virtual SchedulerTask repeating(const std::shared_ptr<SerialQueue>& queue, Duration first, Duration interval,
                                  std::function<void()> tick) = 0;
};

// The real thing: the monotonic clock and the queues' own timers.
class QueueTaskScheduler final : public TaskScheduler {
 public:
  static QueueTaskScheduler& shared();

  const Clock& clock() const override { return MonotonicClock::shared(); }
  SchedulerTask after(const std::shared_ptr<SerialQueue>& queue, Duration delay, std::function<void()> work) override;
  SchedulerTask repeating(const std::shared_ptr<SerialQueue>& queue, Duration first, Duration interval,
                          std::function<void()> tick) override;
};

// A shared pointer to the process's main queue, for APIs that hold queues by shared pointer. The
// main queue lives as long as the process.
std::shared_ptr<SerialQueue> sharedMainQueue();

}  // namespace kelvarin
