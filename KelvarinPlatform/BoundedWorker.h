#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kelvarin {

// What a worker does with a job offered to it.
enum class Admission { accept, refuse };

// One thread that runs jobs in order from a bounded queue: the home of a codec, whose calls take
// milliseconds and must not run on the caller's queue. The thread owns its queue and its handler (the
// codec with the callbacks it calls); the worker object is only a handle to them. So:
//   - submitting never waits: a policy decides, with the queue locked, whether a job is taken and what
//     it displaces;
//   - the handler is destroyed on the worker's thread after its last job, never under a running job;
//   - the handle may be destroyed (or closed) from inside the handler's own callbacks: the thread then
//     finishes the job in hand and ends by itself.
template <class Job>
class BoundedWorker {
 public:
  // The work. Called only on the worker's thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void perform(Job& job) = 0;
    // After the last job of a worker closed with `drainAndClose`.
    virtual void finish() {}
  };

  // Decides about `incoming` with the queue locked: it may erase jobs from `pending` (and carry what
  // they stood for over to `incoming`) before it accepts. It must not wait or call out. A job accepted
  // while the queue still holds `capacity` jobs is refused all the same.
  using AdmissionPolicy = std::function<Admission(std::deque<Job>& pending, Job& incoming)>;

  enum class Submitted { queued, refused, closed };

  // `threadName` is cut to the 15 characters a thread name may have.
  BoundedWorker(std::string threadName, std::size_t capacity, AdmissionPolicy admission,
                std::unique_ptr<Handler> handler)
      : state_(std::make_shared<State>(capacity, std::move(admission), std::move(handler))) {
    if (threadName.size() > 15) threadName.resize(15);
    thread_ = std::thread([state = state_, name = std::move(threadName)] {
      pthread_setname_np(pthread_self(), name.c_str());
      run(*state);
    });
    threadID_ = thread_.get_id();
  }

  // Closes the worker: jobs not yet started are dropped, the one in progress finishes. Waits for the
  // thread, unless called on it.
  ~BoundedWorker() {
    close(Closing::drop);
    std::lock_guard guard(lifecycle_);
    if (!thread_.joinable()) return;
    if (isCurrent()) {
      thread_.detach();  // the thread holds its state and ends after the job in hand
    } else {
      thread_.join();
    }
  }

  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  Submitted submit(Job job) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    if (s.closing != Closing::no) return Submitted::closed;
    if (s.admission && s.admission(s.pending, job) == Admission::refuse) return Submitted::refused;
    if (s.pending.size() >= s.capacity) return Submitted::refused;
    s.pending.push_back(std::move(job));
    s.changed.notify_all();
    return Submitted::queued;
  }

  // Waits until every job submitted so far has run (or the worker ended). Returns at once on the
  // worker's own thread, which cannot wait for itself.
  void waitUntilIdle() {
    if (isCurrent()) return;
    State& s = *state_;
    std::unique_lock guard(s.mutex);
    s.changed.wait(guard, [&] { return s.ended || (s.pending.empty() && !s.busy); });
  }

  // Runs the queued jobs, then the handler's `finish`, then ends the thread; later submissions are
  // refused. Waits for all of it, except on the worker's own thread: there it returns at once and the
  // thread goes on draining after the job in hand.
  void drainAndClose() {
    close(Closing::drain);
    if (isCurrent()) return;
    std::lock_guard guard(lifecycle_);
    if (thread_.joinable()) thread_.join();
  }

  // Drops the queued jobs that `which` picks (with the queue locked: it must not wait or call out); the
  // one in progress finishes. How many were dropped.
  std::size_t discard(const std::function<bool(const Job&)>& which) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    const std::size_t before = s.pending.size();
    std::erase_if(s.pending, which);
    s.changed.notify_all();
    return before - s.pending.size();
  }

  // Closes the worker as its destruction does, without waiting: jobs not yet started are dropped, the one
  // in progress finishes, later submissions are refused. `waitUntilIdle` then waits for that one.
  void closeDropping() { close(Closing::drop); }

  // Whether the calling thread is the worker's.
  bool isCurrent() const { return std::this_thread::get_id() == threadID_; }

 private:
  enum class Closing { no, drain, drop };

  struct State {
    State(std::size_t c, AdmissionPolicy a, std::unique_ptr<Handler> h)
        : capacity(c == 0 ? 1 : c), admission(std::move(a)), handler(std::move(h)) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> pending;
    const std::size_t capacity;
    const AdmissionPolicy admission;
    std::unique_ptr<Handler> handler;  // touched only by the worker's thread once it runs
    Closing closing = Closing::no;
    bool busy = false;
    bool ended = false;
  };

  void close(Closing how) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    if (s.closing == Closing::no) s.closing = how;
    if (s.closing == Closing::drop) s.pending.clear();
    s.changed.notify_all();
  }

  static void run(State& s) {
    bool drained = false;
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock guard(s.mutex);
        s.changed.wait(guard, [&] { return s.closing != Closing::no || !s.pending.empty(); });
        if (s.closing == Closing::drop) break;
        if (s.pending.empty()) {
          drained = true;  // closing with nothing left
          break;
        }
        job.emplace(std::move(s.pending.front()));
        s.pending.pop_front();
        s.busy = true;
      }
      s.handler->perform(*job);
      job.reset();
      std::lock_guard guard(s.mutex);
      s.busy = false;
      s.changed.notify_all();
    }
    if (drained) s.handler->finish();
    s.handler.reset();
    std::lock_guard guard(s.mutex);
    s.ended = true;
    s.pending.clear();
    s.changed.notify_all();
  }

  std::shared_ptr<State> state_;
  std::mutex lifecycle_;  // joining or detaching the thread
  std::thread thread_;
  std::thread::id threadID_;
};

}  // namespace kelvarin
