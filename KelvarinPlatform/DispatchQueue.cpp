#include "KelvarinPlatform/DispatchQueue.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

namespace kelvarin {

namespace asio = boost::asio;

struct SerialQueue::Core {
  explicit Core(std::string l) : label(std::move(l)), work(asio::make_work_guard(context)) {}
  std::string label;
  // Not the single-thread hint: with it, work a queue hands itself goes to a private list that joins
  // the shared one only when the current item ends, behind work other threads posted meanwhile, and
  // the queue would stop being first in, first out.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;

  // Runs the context until stopped; an exception escaping one work item is reported and the queue
  // goes on with the next item.
  void runUntilStopped() {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: uncaught exception in queued work: %s\n", label.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "%s: uncaught exception in queued work\n", label.c_str());
      }
    }
  }
};

struct ScheduledTask::State {
  std::atomic<bool> cancelled{false};
  std::weak_ptr<SerialQueue::Core> core;
  std::weak_ptr<asio::steady_timer> timer;
};

void ScheduledTask::cancel() {
  if (!state_) return;
  state_->cancelled.store(true);
  // The timer itself may only be touched on its queue: cancel it there, so it lets go of its work.
  if (auto core = state_->core.lock()) {
    asio::post(core->context, [timer = state_->timer] {
      if (auto t = timer.lock()) t->cancel();
    });
  }
}

bool ScheduledTask::isCancelled() const { return state_ && state_->cancelled.load(); }

SerialQueue::SerialQueue(std::string label) : core_(std::make_shared<Core>(std::move(label))) {}

const std::string& SerialQueue::label() const { return core_->label; }

asio::io_context& SerialQueue::context() { return core_->context; }

void SerialQueue::async(std::function<void()> work) { asio::post(core_->context, std::move(work)); }

ScheduledTask SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> work) {
  return asyncAt(Clock::now() + delay, std::move(work));
}

ScheduledTask SerialQueue::asyncAt(Clock::time_point deadline, std::function<void()> work) {
  auto state = std::make_shared<ScheduledTask::State>();
  auto timer = std::make_shared<asio::steady_timer>(core_->context, deadline);
  state->core = core_;
  state->timer = timer;
  timer->async_wait([timer, state, work = std::move(work)](const boost::system::error_code& ec) {
    if (ec || state->cancelled.load()) return;
    work();
  });
  return ScheduledTask(state);
}

namespace {

struct Repeater : std::enable_shared_from_this<Repeater> {
  Repeater(asio::io_context& context, SerialQueue::Clock::duration i, std::function<void()> t,
           std::shared_ptr<ScheduledTask::State> s)
      : timer(std::make_shared<asio::steady_timer>(context)), interval(i), tick(std::move(t)), state(std::move(s)) {}

  void arm() {
    timer->expires_at(deadline);
    timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->state->cancelled.load()) return;
      self->tick();
      if (self->state->cancelled.load()) return;
      self->deadline += self->interval;
      const auto now = SerialQueue::Clock::now();
      if (self->deadline <= now) {
        // Fell behind by whole intervals: skip them, keeping the original phase.
        const auto behind = (now - self->deadline) / self->interval + 1;
        self->deadline += self->interval * behind;
      }
      self->arm();
    });
  }

  std::shared_ptr<asio::steady_timer> timer;
  SerialQueue::Clock::duration interval;
  std::function<void()> tick;
  std::shared_ptr<ScheduledTask::State> state;
  SerialQueue::Clock::time_point deadline;
};

}  // namespace

ScheduledTask SerialQueue::scheduleRepeating(Clock::duration interval, std::function<void()> tick) {
  if (interval <= Clock::duration::zero()) interval = std::chrono::microseconds(1);
  auto state = std::make_shared<ScheduledTask::State>();
  auto repeater = std::make_shared<Repeater>(core_->context, interval, std::move(tick), state);
  state->core = core_;
  state->timer = repeater->timer;
  repeater->deadline = Clock::now() + interval;
  // Arm on the queue: the timer belongs to it.
  asio::post(core_->context, [repeater] { repeater->arm(); });
  return ScheduledTask(state);
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(core_->context, [&work, done = std::move(done)]() mutable {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The queue was torn down before the work could run.
  }
}

bool SerialQueue::isCurrent() const { return core_->context.get_executor().running_in_this_thread(); }

namespace {

// Thread names are limited to 15 characters: keep the part after "com.kelvarin.".
std::string threadNameFor(const std::string& label) {
  constexpr std::string_view prefix = "com.kelvarin.";
  std::string name = label.rfind(prefix, 0) == 0 ? label.substr(prefix.size()) : label;
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace

// Threads of queues that were destroyed by their own work. Each ends once that work returns; it is joined
// later, at the latest when the process exits (before the leak checker of a sanitizer build looks), so
// nothing it still holds, down to a library's per-thread state, outlives the program's own end.
//
// The registry itself is never destroyed: another thread may still be tearing a queue down while the
// process runs its exit handlers, and it must find the registry intact then.
class FinishingThreads {
 public:
  static FinishingThreads& shared() {
    static FinishingThreads* const instance = [] {
      auto* registry = new FinishingThreads;
      std::atexit([] { shared().joinAtExit(); });
      return registry;
    }();
    return *instance;
  }

  void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::lock_guard lock(mutex_);
    joinEnded();
    if (exiting_) {
      // Too late to be joined: the process is ending.
      thread.detach();
      return;
    }
    threads_.push_back({std::move(thread), std::move(ended)});
  }

  bool joinAll(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        joinEnded();
        if (threads_.empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void joinAtExit() {
    joinAll(std::chrono::seconds(5));
    // A thread still busy after that is left to the end of the process rather than waited on for ever.
    std::lock_guard lock(mutex_);
    exiting_ = true;
    for (auto& entry : threads_) entry.thread.detach();
    threads_.clear();
  }

  // Joins the threads whose work has returned (what is left of them is their own teardown). Under mutex_.
  void joinEnded() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> threads_;
  bool exiting_ = false;
};

namespace {

// Every queue with a thread of its own, so that a process can let them all finish what they are doing.
class LiveQueues {
 public:
  static LiveQueues& shared() {
    static LiveQueues* const instance = new LiveQueues;  // never destroyed, like the registry above
    return *instance;
  }
  void add(const std::shared_ptr<SerialQueue::Core>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
  }
  std::vector<std::weak_ptr<SerialQueue::Core>> snapshot() {
    std::lock_guard lock(mutex_);
    return cores_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<SerialQueue::Core>> cores_;
};

}  // namespace

DispatchQueue::DispatchQueue(std::string label)
    : SerialQueue(std::move(label)), ended_(std::make_shared<std::atomic<bool>>(false)) {
  LiveQueues::shared().add(core_);
  thread_ = std::thread([core = core_, ended = ended_]() mutable {
    pthread_setname_np(pthread_self(), threadNameFor(core->label).c_str());
    core->runUntilStopped();
    core.reset();  // the queue's last work and timers go here, on this thread
    ended->store(true);
  });
}

DispatchQueue::~DispatchQueue() {
  core_->work.reset();
  core_->context.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by its own work: the thread keeps the core alive and ends once that work returns.
    FinishingThreads::shared().adopt(std::move(thread_), ended_);
  } else {
    thread_.join();
  }
}

bool DispatchQueue::joinFinishingThreads(std::chrono::milliseconds limit) {
  return FinishingThreads::shared().joinAll(limit);
}

bool DispatchQueue::settleAll(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool settled = true;
  for (const auto& weak : LiveQueues::shared().snapshot()) {
    std::future<void> passed;
    {
      const auto core = weak.lock();
      if (!core) continue;
      std::promise<void> barrier;
      passed = barrier.get_future();
      // A queue that ends first drops the barrier unrun, which breaks the promise: that counts as passed.
      asio::post(core->context, [barrier = std::move(barrier)]() mutable { barrier.set_value(); });
    }  // holding the queue here would keep it from ending
    if (passed.wait_until(deadline) != std::future_status::ready) settled = false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return FinishingThreads::shared().joinAll(std::max(left, std::chrono::milliseconds(0))) && settled;
}

MainQueue::MainQueue() : SerialQueue("com.kelvarin.main") {}

MainQueue& MainQueue::shared() {
  static MainQueue instance;
  return instance;
}

void MainQueue::run() {
  core_->context.restart();
  core_->runUntilStopped();
}

std::size_t MainQueue::poll() {
  core_->context.restart();
  return core_->context.poll();
}

std::size_t MainQueue::runFor(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  core_->context.restart();
  std::size_t ran = core_->context.run_one_for(timeout);
  // Then what else is ready, while the time lasts: work that keeps more ready all the time (an animation
  // whose frames take longer to draw than the interval to the next) would otherwise hold the calling thread
  // here for good, and what it does between turns (a window's input) would never come.
  do {
    if (core_->context.poll_one() == 0) break;
    ++ran;
  } while (Clock::now() < deadline);
  return ran;
}

void MainQueue::stop() { core_->context.stop(); }

}  // namespace kelvarin
