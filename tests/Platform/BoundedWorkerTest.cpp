#include "KelvarinPlatform/BoundedWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;
using Worker = BoundedWorker<int>;

// A latch the test opens; the handler waits on it while it holds a job.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;
  void release() {
    std::lock_guard guard(mutex);
    open = true;
    changed.notify_all();
  }
  void pass() {
    std::unique_lock guard(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  }
  bool waitReached() {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kWait, [&] { return reached; });
  }
};

// Records what it ran, on which thread, and when it was destroyed.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> jobs;
  std::thread::id thread;
  bool finished = false;
  bool destroyed = false;
  std::thread::id destroyedOn;

  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kWait, predicate);
  }
};

class RecordingHandler final : public Worker::Handler {
 public:
  RecordingHandler(Log& log, Gate* gate = nullptr, std::function<void(int)> during = {})
      : log_(log), gate_(gate), during_(std::move(during)) {}
  ~RecordingHandler() override {
    std::lock_guard guard(log_.mutex);
    log_.destroyed = true;
    log_.destroyedOn = std::this_thread::get_id();
    log_.changed.notify_all();
  }
  void perform(int& job) override {
    if (gate_) gate_->pass();
    if (during_) during_(job);
    // Touches its own state after the callback: it must still be alive.
    scratch_.assign(64, job);
    std::lock_guard guard(log_.mutex);
    log_.jobs.push_back(scratch_.front());
    log_.thread = std::this_thread::get_id();
    log_.changed.notify_all();
  }
  void finish() override {
    std::lock_guard guard(log_.mutex);
    log_.finished = true;
  }

 private:
  Log& log_;
  Gate* gate_;
  std::function<void(int)> during_;
  std::vector<int> scratch_;
};

TEST(BoundedWorkerTest, RunsJobsInOrderOnItsOwnThreadAndDrainsOnClose) {
  Log log;
  Worker worker("test-worker", 8, nullptr, std::make_unique<RecordingHandler>(log));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(worker.submit(i), Worker::Submitted::queued);
  worker.waitUntilIdle();
  {
    std::lock_guard guard(log.mutex);
    EXPECT_EQ(log.jobs, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_NE(log.thread, std::this_thread::get_id());
  }
  EXPECT_FALSE(worker.isCurrent());
  worker.submit(6);
  worker.drainAndClose();
  std::lock_guard guard(log.mutex);
  EXPECT_EQ(log.jobs.back(), 6);
  EXPECT_TRUE(log.finished);
  EXPECT_TRUE(log.destroyed);
  EXPECT_EQ(log.destroyedOn, log.thread);  // the codec dies on its own thread
  EXPECT_EQ(worker.submit(7), Worker::Submitted::closed);
}

// A full queue never holds the caller: the policy decides at once, here by dropping the oldest waiting job
// or refusing the new one.
TEST(BoundedWorkerTest, AdmissionIsAPolicyNeverAWait) {
  Log log;
  Gate gate;
  const auto dropOldestOfThree = [](std::deque<int>& pending, int& incoming) {
    if (incoming < 0) return Admission::refuse;
    if (pending.size() >= 3) pending.pop_front();
    return Admission::accept;
  };
  auto worker = std::make_unique<Worker>("test-worker", 3, dropOldestOfThree, std::make_unique<RecordingHandler>(log, &gate));
  auto submitted = std::async(std::launch::async, [&] {
    std::vector<Worker::Submitted> results;
    for (int i = 1; i <= 6; ++i) results.push_back(worker->submit(i));
    results.push_back(worker->submit(-1));
    return results;
  });
  const bool returned = submitted.wait_for(kWait) == std::future_status::ready;
  gate.release();
  ASSERT_TRUE(returned) << "submit waited for the busy handler";
  const auto results = submitted.get();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(results[i], Worker::Submitted::queued) << i;
  EXPECT_EQ(results[6], Worker::Submitted::refused);
  worker->waitUntilIdle();
  std::lock_guard guard(log.mutex);
  // One early job was in the handler's hands; of the waiting ones only the newest three survived.
  ASSERT_GE(log.jobs.size(), 3u);
  EXPECT_EQ(std::vector<int>(log.jobs.end() - 3, log.jobs.end()), (std::vector<int>{4, 5, 6}));
}

// Destroyed from another thread, the worker lets the job in hand finish before it returns, and does not
// finish the codec (that is what drainAndClose is for). Waiting jobs are dropped: see the next test.
TEST(BoundedWorkerTest, DestroyingWaitsForTheJobInHand) {
  Log log;
  Gate gate;
  auto worker = std::make_unique<Worker>("test-worker", 8, nullptr, std::make_unique<RecordingHandler>(log, &gate));
  worker->submit(1);
  worker->submit(2);
  ASSERT_TRUE(gate.waitReached());  // job 1 is in hand
  auto destroyed = std::async(std::launch::async, [&] {
    worker.reset();
    std::lock_guard guard(log.mutex);
    return log.jobs;
  });
  gate.release();
  ASSERT_EQ(destroyed.wait_for(kWait), std::future_status::ready);
  const auto jobs = destroyed.get();
  ASSERT_FALSE(jobs.empty());  // the job in hand had finished when the destructor returned
  EXPECT_EQ(jobs.front(), 1);
  std::lock_guard guard(log.mutex);
  EXPECT_FALSE(log.finished);
  EXPECT_TRUE(log.destroyed);
}

// The owner of a codec may go away inside the codec's own callback, on the worker's thread. The thread then
// finishes the job in hand (the handler keeps using its own state) and destroys the handler itself.
TEST(BoundedWorkerTest, HandleMayBeDestroyedFromItsOwnCallback) {
  Log log;
  std::unique_ptr<Worker> worker;
  std::mutex ownerMutex;
  std::thread::id callbackThread;
  auto handler = std::make_unique<RecordingHandler>(log, nullptr, [&](int) {
    std::unique_ptr<Worker> last;
    {
      std::lock_guard guard(ownerMutex);
      callbackThread = std::this_thread::get_id();
      last = std::move(worker);
    }
    EXPECT_TRUE(last->isCurrent());
    last->waitUntilIdle();  // returns at once: the worker cannot wait for itself
    last.reset();
  });
  {
    std::lock_guard guard(ownerMutex);
    worker = std::make_unique<Worker>("test-worker", 8, nullptr, std::move(handler));
    worker->submit(1);
    worker->submit(2);  // dropped with the handle
  }
  ASSERT_TRUE(log.waitFor([&] { return log.destroyed; }));
  std::lock_guard guard(log.mutex);
  EXPECT_EQ(log.jobs, std::vector<int>{1});
  EXPECT_EQ(log.destroyedOn, callbackThread);
}

// Closing with a drain from inside the callback cannot wait either: the thread drains by itself.
TEST(BoundedWorkerTest, DrainRequestedFromItsOwnCallbackCompletesAfterwards) {
  Log log;
  std::unique_ptr<Worker> worker;
  std::mutex ownerMutex;
  auto handler = std::make_unique<RecordingHandler>(log, nullptr, [&](int job) {
    if (job != 1) return;
    std::unique_ptr<Worker> last;
    {
      std::lock_guard guard(ownerMutex);
      last = std::move(worker);
    }
    last->drainAndClose();
    last.reset();
  });
  {
    std::lock_guard guard(ownerMutex);
    worker = std::make_unique<Worker>("test-worker", 8, nullptr, std::move(handler));
    worker->submit(1);
    worker->submit(2);
  }
  ASSERT_TRUE(log.waitFor([&] { return log.destroyed; }));
  std::lock_guard guard(log.mutex);
  EXPECT_EQ(log.jobs, (std::vector<int>{1, 2}));
  EXPECT_TRUE(log.finished);
}

}  // namespace
}  // namespace kelvarin
