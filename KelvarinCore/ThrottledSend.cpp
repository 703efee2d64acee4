#include "KelvarinCore/ThrottledSend.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace kelvarin {

struct ThrottledSend::State : std::enable_shared_from_this<State> {
  static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

  State(const Clock& clock, TaskScheduler& scheduler, std::shared_ptr<SerialQueue> queue, Duration interval,
        std::function<void()> send)
      : clock(clock),
        scheduler(scheduler),
        queue(std::move(queue)),
        intervalMicros(static_cast<std::uint64_t>(std::max<Duration::rep>(interval.count(), 0))),
        send(std::move(send)) {}

  // Opens the next interval at `now` when the last one is over. A compare-and-swap, so of several threads
  // (and the deferred send) that find it over at once, exactly one sends. A time before the interval's
  // opening was read before another send opened it, so it falls inside it and claims nothing.
  bool claim(std::uint64_t now) {
    std::uint64_t previous = last.load();
    do {
      if (previous != never && (now < previous || now - previous < intervalMicros)) return false;
    } while (!last.compare_exchange_weak(previous, now));
    return true;
  }

  void drop() {
    std::lock_guard guard(lock);
    pending = 0;
    task.cancel();
    task = {};
  }

  // The deferred send `token`, due at the end of the interval that opened at `opened`. A callback that was
  // already running when its send was dropped finds another token (or none) and leaves a newer deferral
  // alone; one that finds the interval opened again meanwhile was served by that send.
  void fire(std::uint64_t token, std::uint64_t opened) {
    {
      std::lock_guard guard(lock);
      if (pending != token) return;
      pending = 0;
      task = {};
    }
    if (!last.compare_exchange_strong(opened, clock.nowMicros())) return;
    send();
  }

  const Clock& clock;
  TaskScheduler& scheduler;
  const std::shared_ptr<SerialQueue> queue;
  const std::uint64_t intervalMicros;
  const std::function<void()> send;

  std::atomic<std::uint64_t> last{never};  // when the current interval opened (monotonic µs)
  mutable std::mutex lock;                 // guards the three below
  std::uint64_t pending = 0;               // the deferred send's token; 0 when none waits
  std::uint64_t nextToken = 1;
  SchedulerTask task;
};

ThrottledSend::ThrottledSend(const Clock& clock, TaskScheduler& scheduler, std::shared_ptr<SerialQueue> queue,
                             Duration interval, std::function<void()> send)
    : state_(std::make_shared<State>(clock, scheduler, std::move(queue), interval, std::move(send))) {}

ThrottledSend::~ThrottledSend() { state_->drop(); }

ThrottledSend::Outcome ThrottledSend::request() {
  State& s = *state_;
  {
    // Claiming and deferring under one lock: an ask that finds the interval just opened by another then
    // sees that one's deferral, never a gap in which a second deferral would be set. The time is read
    // under it too, so asks claim in the order of their times.
    std::lock_guard guard(s.lock);
    const std::uint64_t now = s.clock.nowMicros();
    if (!s.claim(now)) {
      if (s.pending != 0) return Outcome::alreadyDeferred;
      const std::uint64_t opened = s.last.load();
      const std::uint64_t end = opened + s.intervalMicros;
      const std::uint64_t token = s.nextToken++;
      s.pending = token;
      s.task = s.scheduler.after(s.queue, Duration(end > now ? end - now : 0),
                                 [weak = std::weak_ptr<State>(state_), token, opened] {
                                   if (auto state = weak.lock()) state->fire(token, opened);
                                 });
      return Outcome::deferred;
    }
    // This send serves whoever waited.
    s.pending = 0;
    s.task.cancel();
    s.task = {};
  }
  s.send();
  return Outcome::sentNow;
}

void ThrottledSend::dropDeferred() { state_->drop(); }

bool ThrottledSend::isDeferred() const {
  std::lock_guard guard(state_->lock);
  return state_->pending != 0;
}

}  // namespace kelvarin
