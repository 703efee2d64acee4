#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, RunsWorkInOrderOnOneNamedThread) {
  DispatchQueue queue("com.kelvarin.control.server");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  std::string name;
  queue.sync([&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    EXPECT_TRUE(queue.isCurrent());
  });
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(name, "control.server");
  EXPECT_EQ(queue.label(), "com.kelvarin.control.server");
}

TEST(DispatchQueueTest, WorkRunsInSubmissionOrderWhicheverThreadSubmitsIt) {
  DispatchQueue queue("com.kelvarin.test.order");
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard guard(mutex);
    order.push_back(std::move(what));
  };
  queue.sync([&] {
    queue.async([&] { note("from the queue itself"); });
    std::thread other([&] { queue.async([&] { note("from another thread, later"); }); });
    other.join();
  });
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"from the queue itself", "from another thread, later"}));
}

TEST(DispatchQueueTest, SyncFromInsideTheQueueRunsAtOnce) {
  DispatchQueue queue("com.kelvarin.test");
  int value = 0;
  queue.sync([&] { queue.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(DispatchQueueTest, DelayedWorkRunsInDeadlineOrderAndCanBeCancelled) {
  DispatchQueue queue("com.kelvarin.test");
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  auto record = [&](int i) {
    std::lock_guard lock(m);
    order.push_back(i);
  };
  // Deadlines from one instant, set and cancelled while the queue is busy with
  // the setting, so a test thread held off between two calls changes nothing.
  ScheduledTask cancelled;
  queue.sync([&] {
    const auto start = DispatchQueue::Clock::now();
    queue.asyncAt(start + 30ms, [&] { record(3); done.set_value(); });
    cancelled = queue.asyncAt(start + 10ms, [&] { record(99); });
    queue.asyncAt(start + 20ms, [&] { record(2); });
    queue.asyncAt(start + 1ms, [&] { record(1); });
    cancelled.cancel();
  });
  EXPECT_TRUE(cancelled.isCancelled());
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueueTest, RepeatingTimerTicksUntilCancelled) {
  DispatchQueue queue("com.kelvarin.test");
  std::atomic<int> ticks{0};
  std::promise<void> five;
  ScheduledTask task = queue.scheduleRepeating(2ms, [&] {
    if (++ticks == 5) five.set_value();
  });
  ASSERT_EQ(five.get_future().wait_for(20s), std::future_status::ready);
  task.cancel();
  queue.sync([] {});  // the cancellation has reached the queue
  const int atCancel = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(ticks.load(), atCancel + 1);  // at most one tick already in flight
}

// A component that owns its queue and can be released by its own queued work.
struct Owner {
  Owner() : queue(std::make_unique<DispatchQueue>("com.kelvarin.owner")) {}
  std::unique_ptr<DispatchQueue> queue;
};

TEST(DispatchQueueTest, LastOwnerMayBeDestroyedOnItsOwnQueue) {
  auto owner = std::make_shared<Owner>();
  std::promise<void> destroyed;
  DispatchQueue* raw = owner->queue.get();
  raw->async([owner = std::move(owner), &destroyed]() mutable {
    owner.reset();  // destroys the queue from inside its own work
    destroyed.set_value();
  });
  owner.reset();
  EXPECT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
}

// Set when destroyed, on whichever thread that happens.
struct Released {
  std::atomic<std::thread::id>* on;
  explicit Released(std::atomic<std::thread::id>* o) : on(o) {}
  Released(const Released&) = delete;
  ~Released() { on->store(std::this_thread::get_id()); }
};

TEST(DispatchQueueTest, AQueueDestroyedByItsOwnWorkIsJoinedOnceItsThreadHasLetGoOfEverything) {
  auto owner = std::make_shared<Owner>();
  std::atomic<std::thread::id> releasedOn{};
  std::atomic<std::thread::id> queueThread{};
  DispatchQueue* raw = owner->queue.get();
  auto pending = std::make_shared<Released>(&releasedOn);
  std::promise<void> destroyed;
  // The first work holds the queue's last owner: it waits until the second is queued, since `raw`
  // dangles from the moment it lets go.
  std::promise<void> secondQueued;
  auto queued = secondQueued.get_future().share();
  raw->async([owner = std::move(owner), &queueThread, &destroyed, queued]() mutable {
    queueThread = std::this_thread::get_id();
    queued.wait();
    owner.reset();  // the queue goes; the work queued behind this is dropped with it
    destroyed.set_value();
  });
  // Queued behind the work above, so still waiting when the queue goes.
  raw->async([pending = std::move(pending)] {});
  secondQueued.set_value();
  owner.reset();
  pending.reset();
  ASSERT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(DispatchQueue::joinFinishingThreads(20s));
  EXPECT_NE(queueThread.load(), std::thread::id());
  EXPECT_EQ(releasedOn.load(), queueThread.load()) << "the dropped work is let go of on the queue's own thread";
  EXPECT_TRUE(DispatchQueue::joinFinishingThreads(0ms)) << "nothing is left to join";
}

// An object whose last holder was work on its own queue: once the holder let go, the object is expired
// but its destructor still runs there. Settling waits for that destructor and joins the queue's thread.
TEST(DispatchQueueTest, SettlingWaitsForATeardownStillRunningOnAQueue) {
  struct SlowToGo {
    SlowToGo(std::promise<void>& b, std::atomic<bool>& e) : begun(b), ended(e) {}
    ~SlowToGo() {
      begun.set_value();
      std::this_thread::sleep_for(50ms);  // a teardown that takes a while
      ended = true;
    }
    std::promise<void>& begun;
    std::atomic<bool>& ended;
    std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("com.kelvarin.test.slow");
  };
  std::promise<void> begun;
  std::atomic<bool> ended{false};
  auto object = std::make_shared<SlowToGo>(begun, ended);
  DispatchQueue* queue = object->queue.get();
  queue->async([object = std::move(object)] {});  // the queue's only holder goes with this work
  begun.get_future().wait();
  EXPECT_TRUE(DispatchQueue::settleAll(20s));
  EXPECT_TRUE(ended.load()) << "settled while the teardown was still running";
  EXPECT_TRUE(DispatchQueue::joinFinishingThreads(0ms)) << "the queue's thread is joined";
}

// A queue can be let go of by its own work while the process is already running its exit handlers (a
// session torn down on its media queue as the program ends): that late teardown must still find intact
// what keeps track of such threads.
TEST(DispatchQueueTest, AQueueLetGoOfByItsOwnWorkDuringExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so the exit handlers run in the order set here
  EXPECT_EXIT(
      {
        static std::atomic<int> stage{0};
        // Registered first, so it runs after anything registered below.
        std::atexit([] {
          stage = 1;
          while (stage != 2) std::this_thread::yield();
        });
        {
          // One queue destroyed by its own work and joined: the bookkeeping now exists and holds memory.
          auto first = std::make_shared<DispatchQueue>("com.kelvarin.test.first");
          std::promise<void> gone;
          first->async([first, &gone]() mutable {
            first.reset();
            gone.set_value();
          });
          first.reset();
          gone.get_future().wait();
          if (!DispatchQueue::joinFinishingThreads(20s)) std::_Exit(3);
        }
        auto late = std::make_shared<DispatchQueue>("com.kelvarin.test.late");
        late->async([late]() mutable {
          while (stage != 1) std::this_thread::yield();
          late.reset();
          stage = 2;
        });
        late.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DispatchQueueTest, DestructionDropsPendingWorkAndFinishesRunningWork) {
  std::atomic<bool> finished{false};
  std::atomic<bool> laterRan{false};
  std::atomic<bool> sawStop{false};
  std::promise<void> started;
  {
    DispatchQueue queue("com.kelvarin.test");
    boost::asio::io_context& context = queue.context();
    queue.async([&] {
      started.set_value();
      // Still running when the queue is being destroyed: wait until the destructor has stopped it
      // (on a busy machine the destroying thread may come late).
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!context.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      sawStop = context.stopped();
      finished = true;
    });
    queue.async([&] { laterRan = true; });
    started.get_future().wait();
  }
  EXPECT_TRUE(sawStop.load());
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(laterRan.load());
}

// An animation whose frames take longer to draw than the interval to the next, which each frame schedules
// before it draws: work is ready all the time. A turn of the queue still ends about when asked, so the
// thread gets to what it does between turns (a window's input, the caller's own checks).
TEST(MainQueueTest, ATurnEndsWhileWorkKeepsBecomingReady) {
  MainQueue queue;
  const auto busyFor = [](std::chrono::microseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
    }
  };
  int frames = 0;
  bool animating = true;
  std::function<void()> frame = [&] {
    ++frames;
    if (animating) queue.asyncAfter(1ms, frame);
    busyFor(3ms);  // drawing
  };
  queue.async(frame);
  const auto began = std::chrono::steady_clock::now();
  // Bounded all the same: a turn that never ended would hang the test.
  queue.asyncAfter(3s, [&] { animating = false; });
  queue.runFor(20ms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 1s) << frames << " frames in one turn";
  EXPECT_GE(frames, 1);
  // The animation ends; nothing of it is left for the queue's end.
  animating = false;
  while (queue.runFor(10ms) > 0) {
  }
}

TEST(MainQueueTest, PollAndRunForPumpTheCallingThread) {
  MainQueue queue;
  std::vector<int> order;
  queue.async([&] { order.push_back(1); });
  queue.async([&] { order.push_back(2); });
  EXPECT_EQ(queue.poll(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.poll(), 0u);

  std::thread other([&] { queue.async([&] { order.push_back(3); }); });
  other.join();
  EXPECT_EQ(queue.runFor(1s), 1u);
  EXPECT_EQ(order.back(), 3);

  queue.asyncAfter(1ms, [&] {
    order.push_back(4);
    queue.stop();
  });
  queue.run();  // returns once stopped
  EXPECT_EQ(order.back(), 4);
}

}  // namespace
}  // namespace kelvarin
