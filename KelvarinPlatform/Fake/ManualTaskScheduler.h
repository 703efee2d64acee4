#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

// A scheduler whose time moves only when a test calls `advance`. Due work runs on its own queue, one
// task at a time in deadline order (ties in the order they were scheduled), and `advance` waits for
// each before it moves on, so a test sees every timer's effect in order. Work that a task schedules
// for a time inside the step runs within the same `advance`.
class ManualTaskScheduler final : public TaskScheduler {
 public:
  explicit ManualTaskScheduler(std::uint64_t startMicros = 1'000'000) : clock_(startMicros) {}

  const Clock& clock() const override { return clock_; }
  SchedulerTask after(const std::shared_ptr<SerialQueue>& queue, Duration delay, std::function<void()> work) override;
  SchedulerTask repeating(const std::shared_ptr<SerialQueue>& queue, Duration first, Duration interval,
                          std::function<void()> tick) override;

  // Moves time forward by `step`, running every task that falls due on the way. Call it from a
  // thread that none of the queues is running on.
  void advance(Duration step);
  // Tasks not cancelled that are still waiting.
  std::size_t pendingCount() const;
  // When the earliest waiting task falls due, or 0 when none waits.
  std::uint64_t nextDueMicros() const;

 private:
  struct Entry {
    std::uint64_t dueMicros = 0;
    std::uint64_t order = 0;
    std::uint64_t intervalMicros = 0;  // 0: once
    std::weak_ptr<SerialQueue> queue;
    std::shared_ptr<std::function<void()>> work;
    SchedulerTask task;
  };

  SchedulerTask add(const std::shared_ptr<SerialQueue>& queue, Duration first, Duration interval,
                    std::function<void()> work);

  ManualClock clock_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace kelvarin
