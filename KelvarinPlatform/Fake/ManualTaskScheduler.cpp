/*
 * Keeps timers in an unsorted list and plays them against a clock moved by hand. Both ways of
 * scheduling end in one helper, where a zero interval marks a task that runs once. Advancing
 * repeatedly picks the earliest due entry, copies it under the lock, moves the clock to its
 * deadline and runs the work unlocked. Cancelled entries stay listed until the next sweep, so the
 * queries skip them.
 */
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

#include <algorithm>
#include <optional>

namespace kelvarin {

SchedulerTask ManualTaskScheduler::add(const std::shared_ptr<SerialQueue>& queue, Duration first, Duration interval,
                                       std::function<void()> work) {
  SchedulerTask task = SchedulerTask::make();
  std::lock_guard guard(lock_);
  Entry entry;
  // A negative delay counts as zero; cast to unsigned, it would wrap to a deadline before now.
  entry.dueMicros = clock_.nowMicros() + static_cast<std::uint64_t>(std::max<std::int64_t>(first.count(), 0));
  entry.order = nextOrder_++;
  entry.intervalMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0));
  entry.queue = queue;
  entry.work = std::make_shared<std::function<void()>>(std::move(work));
  entry.task = task;
  entries_.push_back(std::move(entry));
  return task;
}

SchedulerTask ManualTaskScheduler::after(const std::shared_ptr<SerialQueue>& queue, Duration delay,
                                         std::function<void()> work) {
  return add(queue, delay, Duration::zero(), std::move(work));
}

SchedulerTask ManualTaskScheduler::repeating(const std::shared_ptr<SerialQueue>& queue, Duration first,
                                             Duration interval, std::function<void()> tick) {
  // At least 1, because an interval of zero would make this a one-time task.
  return add(queue, first, std::max(interval, Duration(1)), std::move(tick));
}

void ManualTaskScheduler::advance(Duration step) {
  const std::uint64_t target = clock_.nowMicros() + static_cast<std::uint64_t>(std::max<std::int64_t>(step.count(), 0));
  for (;;) {
    std::optional<Entry> due;
    {
      std::lock_guard guard(lock_);
      std::erase_if(entries_, [](const Entry& e) { return e.task.isCancelled(); });
      auto earliest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->dueMicros > target) continue;
        if (earliest == entries_.end() || it->dueMicros < earliest->dueMicros ||
            (it->dueMicros == earliest->dueMicros && it->order < earliest->order)) {
          earliest = it;
        }
      }
      if (earliest == entries_.end()) break;
      due = *earliest;
      // Re-armed before the work runs, counting from the old deadline: from 1000000, first 10 and
      // interval 30, a step of 100 runs at 1000010, 1000040, 1000070 and 1000100, leaving 1000130.
      if (earliest->intervalMicros > 0) {
        earliest->dueMicros += earliest->intervalMicros;
        earliest->order = nextOrder_++;
      } else {
        entries_.erase(earliest);
      }
      if (due->dueMicros > clock_.nowMicros()) clock_.set(due->dueMicros);
    }
    // The lock is released here, so the work can schedule more tasks without deadlocking on it.
    auto queue = due->queue.lock();
    if (!queue) continue;
    const SchedulerTask task = due->task;
    const auto work = due->work;
    queue->sync([&] {
      if (!task.isCancelled()) (*work)();
    });
  }
  clock_.set(std::max(clock_.nowMicros(), target));
}

std::size_t ManualTaskScheduler::pendingCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.task.isCancelled(); }));
}

std::uint64_t ManualTaskScheduler::nextDueMicros() const {
  std::lock_guard guard(lock_);
  std::uint64_t next = 0;
  for (const Entry& e : entries_) {
    if (e.task.isCancelled()) continue;
    if (next == 0 || e.dueMicros < next) next = e.dueMicros;
  }
  return next;
}

}  // namespace kelvarin
