#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvarin {

// A task scheduled on a queue for later. `cancel()` before it runs means it never runs; a repeating
// task stops repeating. Copies share the one task. Safe to use from any thread.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  void cancel();
  bool isCancelled() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend class SerialQueue;
  explicit ScheduledTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A serial queue: work submitted to it runs one item at a time, in submission order, on the thread
// that runs its io_context. Sockets and timers of the component that owns the queue live on
// `context()`, so their completions are serialised with the queue's other work.
class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  virtual ~SerialQueue() = default;

  const std::string& label() const;
  boost::asio::io_context& context();

  // Runs `work` on the queue, after everything submitted before it.
  void async(std::function<void()> work);
  // Runs `work` on the queue once `delay` has passed (or at `deadline`), unless cancelled first.
  ScheduledTask asyncAfter(Clock::duration delay, std::function<void()> work);
  ScheduledTask asyncAt(Clock::time_point deadline, std::function<void()> work);
  // Runs `tick` every `interval`, first after one interval. Deadlines are absolute (start + n·interval),
  // so lateness does not accumulate; ticks missed entirely are skipped, not bunched.
  ScheduledTask scheduleRepeating(Clock::duration interval, std::function<void()> tick);
  // Runs `work` on the queue and waits for it. Called from the queue itself, runs it at once.
  void sync(const std::function<void()>& work);
  // Whether the calling thread is the one running this queue right now.
  bool isCurrent() const;

  struct Core;

 protected:
  explicit SerialQueue(std::string label);
  std::shared_ptr<Core> core_;
};

// A serial queue with its own thread, named after its label ("com.kelvarin.<component>").
// Destroying it stops the queue: work not yet started is dropped, work in progress finishes.
// It may be destroyed from inside its own work (the last owner going away there) without deadlock.
class DispatchQueue final : public SerialQueue {
 public:
  explicit DispatchQueue(std::string label);
  ~DispatchQueue() override;

  // A queue destroyed by its own work cannot join its thread, which ends on its own once that work
  // returns. Waits up to `limit` for every such thread to end and joins it; true when none is left. The
  // process does this itself at exit, so it never ends while one of them still runs.
  static bool joinFinishingThreads(std::chrono::milliseconds limit);

  // Waits up to `limit` until every queue has run what it held when this was called (work running on
  // another queue may be tearing down objects that hold it), then joins the threads of the queues that
  // work let go of. True when all of it happened in time. For a process about to end, such as a test
  // program, so nothing is still half torn down when it exits.
  static bool settleAll(std::chrono::milliseconds limit);

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;  // set by the thread once its work has returned
};

// The main thread's queue. Headless programs `run()` it; windowed programs pump it with `poll()`
// from their event loop.
class MainQueue final : public SerialQueue {
 public:
  static MainQueue& shared();

  // Runs queued work on the calling thread until `stop()`.
  void run();
  // Runs the work that is ready now, without waiting; returns how many items ran.
  std::size_t poll();
  // Waits at most `timeout` for one item, then runs whatever else is ready until `timeout` has passed since
  // the call (at least one more item when one is ready); returns how many ran. Work that becomes ready as
  // fast as it runs waits for the next call.
  std::size_t runFor(Clock::duration timeout);
  void stop();

  MainQueue();
};

}  // namespace kelvarin
