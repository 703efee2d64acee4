/*
 * Runs work on a serial queue after a delay or periodically, and lets a handle stop it. Copies of
 * the handle share one state: a cancelled flag and the timer now carrying the work. The queued
 * closures hold the handle too and test the flag before running, so a timer that still fires after
 * a cancel does nothing.
 */
#include "KelvarinPlatform/TaskScheduler.h"

#include <atomic>
#include <mutex>

namespace kelvarin {

struct SchedulerTask::State {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  ScheduledTask timer;  // under `lock`
};

SchedulerTask SchedulerTask::make() {
  SchedulerTask task;
  task.state_ = std::make_shared<State>();
  return task;
}

void SchedulerTask::cancel() const {
  if (!state_) return;
  // Set before the timer is read, so an attach at the same moment either leaves its timer to be
  // found below or sees the flag itself.
  state_->cancelled.store(true);
  ScheduledTask timer;
  {
    std::lock_guard guard(state_->lock);
    timer = state_->timer;
  }
  timer.cancel();
}

bool SchedulerTask::isCancelled() const { return state_ && state_->cancelled.load(); }

void SchedulerTask::attach(ScheduledTask timer) const {
  if (!state_) return;
  {
    std::lock_guard guard(state_->lock);
    state_->timer = timer;
  }
  // A cancel that came in between never saw this timer.
  if (state_->cancelled.load()) timer.cancel();
}

QueueTaskScheduler& QueueTaskScheduler::shared() {
  static QueueTaskScheduler instance;
  return instance;
}

SchedulerTask QueueTaskScheduler::after(const std::shared_ptr<SerialQueue>& queue, Duration delay,
                                        std::function<void()> work) {
  SchedulerTask task = SchedulerTask::make();
  if (!queue) return task;
  task.attach(queue->asyncAfter(delay, [task, work = std::move(work)] {
    if (!task.isCancelled()) work();
  }));
  return task;
}

SchedulerTask QueueTaskScheduler::repeating(const std::shared_ptr<SerialQueue>& queue, Duration first,
                                            Duration interval, std::function<void()> tick) {
  SchedulerTask task = SchedulerTask::make();
  if (!queue) return task;
  auto shared = std::make_shared<std::function<void()>>(std::move(tick));
  std::weak_ptr<SerialQueue> weakQueue = queue;
  // A one-shot timer makes the first tick, then attaches the periodic one to the same task, so one
  // cancel stops either.
  task.attach(queue->asyncAfter(first, [task, shared, weakQueue, interval] {
    if (task.isCancelled()) return;
    (*shared)();
    auto target = weakQueue.lock();
    // The tick may have cancelled its own task.
    if (!target || task.isCancelled()) return;
    task.attach(target->scheduleRepeating(interval, [task, shared] {
      if (!task.isCancelled()) (*shared)();
    }));
  }));
  return task;
}

std::shared_ptr<SerialQueue> sharedMainQueue() {
  // The deleter does nothing, as this pointer does not own the main queue.
  static const std::shared_ptr<SerialQueue> instance(&MainQueue::shared(), [](SerialQueue*) {});
  return instance;
}

}  // namespace kelvarin
