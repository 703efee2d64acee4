#include "KelvarinCore/ThrottledSend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin {
namespace {
// Its own namespace: the test files are compiled together in batches.
namespace throttled_send {

using namespace std::chrono_literals;
using Outcome = ThrottledSend::Outcome;
constexpr auto kInterval = 600ms;

// The sends, each with the time it went and whether it went on the helper's queue.
struct Sends {
  struct Send {
    std::uint64_t atMicros;
    bool onQueue;
  };
  std::vector<Send> list() const {
    std::lock_guard guard(mutex);
    return sends;
  }
  std::size_t count() const { return list().size(); }
  void add(std::uint64_t at, bool onQueue) {
    std::lock_guard guard(mutex);
    sends.push_back({at, onQueue});
  }
  mutable std::mutex mutex;
  std::vector<Send> sends;
};

class ThrottledSendTest : public ::testing::Test {
 protected:
  std::uint64_t now() const { return scheduler.nowMicros(); }
  void advance(std::chrono::milliseconds step) { scheduler.advance(step); }

  ManualTaskScheduler scheduler;
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("test.throttled-send");
  Sends sends;
  ThrottledSend throttle{scheduler.clock(), scheduler, queue, kInterval,
                         [this] { sends.add(scheduler.nowMicros(), queue->isCurrent()); }};
};

TEST_F(ThrottledSendTest, SendsAtOnceOrOnceAtTheIntervalsEndForEveryoneWhoAskedMeanwhile) {
  const std::uint64_t start = now();
  EXPECT_EQ(throttle.request(), Outcome::sentNow);
  ASSERT_EQ(sends.count(), 1u);
  EXPECT_FALSE(sends.list()[0].onQueue) << "at once, on the asking thread";

  advance(200ms);
  EXPECT_EQ(throttle.request(), Outcome::deferred);
  advance(200ms);
  EXPECT_EQ(throttle.request(), Outcome::alreadyDeferred);
  EXPECT_TRUE(throttle.isDeferred());
  advance(199ms);
  EXPECT_EQ(sends.count(), 1u) << "within the interval";
  advance(1ms);
  ASSERT_EQ(sends.count(), 2u) << "one at the interval's end for both";
  EXPECT_EQ(sends.list()[1].atMicros, start + 600'000);
  EXPECT_TRUE(sends.list()[1].onQueue);
  EXPECT_FALSE(throttle.isDeferred());

  // That send opened the next interval: an ask just after it waits for that interval's end, no longer.
  advance(100ms);
  EXPECT_EQ(throttle.request(), Outcome::deferred);
  advance(499ms);
  EXPECT_EQ(sends.count(), 2u);
  advance(1ms);
  ASSERT_EQ(sends.count(), 3u);
  EXPECT_EQ(sends.list()[2].atMicros, start + 1'200'000);

  // An interval after the last send, an ask goes at once again.
  advance(600ms);
  EXPECT_EQ(throttle.request(), Outcome::sentNow);
  EXPECT_EQ(sends.count(), 4u);
  advance(2s);
  EXPECT_EQ(sends.count(), 4u) << "nothing more was asked for";
}

TEST_F(ThrottledSendTest, ADroppedDeferredSendDoesNotGoAndOpensNoInterval) {
  ASSERT_EQ(throttle.request(), Outcome::sentNow);
  advance(300ms);
  ASSERT_EQ(throttle.request(), Outcome::deferred);
  throttle.dropDeferred();  // done another way meanwhile
  EXPECT_FALSE(throttle.isDeferred());
  advance(1s);
  EXPECT_EQ(sends.count(), 1u);
  EXPECT_EQ(throttle.request(), Outcome::sentNow) << "the interval of the last send is over";
}

TEST_F(ThrottledSendTest, GoingAwayDropsTheDeferredSend) {
  auto shortLived = std::make_unique<ThrottledSend>(scheduler.clock(), scheduler, queue, kInterval,
                                                    [this] { sends.add(scheduler.nowMicros(), queue->isCurrent()); });
  ASSERT_EQ(shortLived->request(), Outcome::sentNow);
  ASSERT_EQ(shortLived->request(), Outcome::deferred);
  shortLived.reset();
  advance(1s);
  EXPECT_EQ(sends.count(), 1u);
}

// The send may ask again from within itself (the cursor setting asks for a later look that way).
TEST_F(ThrottledSendTest, TheSendMayAskAgainFromWithinItself) {
  std::vector<Outcome> fromWithin;
  std::unique_ptr<ThrottledSend> again;
  again = std::make_unique<ThrottledSend>(scheduler.clock(), scheduler, queue, kInterval, [&] {
    sends.add(scheduler.nowMicros(), queue->isCurrent());
    if (sends.count() < 3) fromWithin.push_back(again->request());
  });
  EXPECT_EQ(again->request(), Outcome::sentNow);
  advance(600ms);
  advance(600ms);
  EXPECT_EQ(sends.count(), 3u);
  EXPECT_EQ(fromWithin, (std::vector<Outcome>{Outcome::deferred, Outcome::deferred}));
}

// Many threads that find the interval over at the same moment: one of them sends, and one send at the
// interval's end serves all the others.
TEST_F(ThrottledSendTest, ManyAskingAtOnceSendOnceNowAndOnceAtTheEnd) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      outcomes[static_cast<std::size_t>(i)] = throttle.request();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::sentNow), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::deferred), 1);
  EXPECT_EQ(sends.count(), 1u);
  advance(600ms);
  EXPECT_EQ(sends.count(), 2u);
}

// Threads asking on the real clock, each reading the time a little before another that gets the lock first:
// however their asks interleave, the sends are an interval apart, as many as the time taken allows and no more.
TEST(ThrottledSendThreads, ManyAskingWithoutPauseOnTheRealClockSendOncePerIntervalAtMost) {
  constexpr auto kShortInterval = 20ms;
  constexpr int kThreads = 16;
  constexpr std::size_t kSends = 25;  // about half a second when each send opens an interval of its own
  const Clock& clock = MonotonicClock::shared();
  auto queue = std::make_shared<DispatchQueue>("test.throttled-send.threads");
  std::atomic<std::size_t> sent{0};
  ThrottledSend throttle(clock, QueueTaskScheduler::shared(), queue, kShortInterval, [&] { ++sent; });

  const std::uint64_t start = clock.nowMicros();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (sent.load() < kSends) throttle.request();
    });
  }
  for (auto& thread : threads) thread.join();
  throttle.dropDeferred();
  queue->sync([] {});  // a deferred send that had begun has ended
  const std::size_t sends = sent.load();
  const std::uint64_t elapsed = clock.nowMicros() - start;
  const auto intervalMicros = static_cast<std::uint64_t>(std::chrono::microseconds(kShortInterval).count());
  EXPECT_LE(sends, elapsed / intervalMicros + 1) << sends << " sends in " << elapsed << " µs";
}

// Hands every timer to the test, which runs it when it chooses, even after it was cancelled: a callback
// that had already begun when the cancel came.
class HeldScheduler final : public TaskScheduler {
 public:
  struct Held {
    Duration delay;
    std::function<void()> work;
    SchedulerTask task;
  };

  const Clock& clock() const override { return clock_; }
  SchedulerTask after(const std::shared_ptr<SerialQueue>&, Duration delay, std::function<void()> work) override {
    SchedulerTask task = SchedulerTask::make();
    held.push_back({delay, std::move(work), task});
    return task;
  }
  SchedulerTask repeating(const std::shared_ptr<SerialQueue>&, Duration, Duration, std::function<void()>) override {
    ADD_FAILURE() << "no repeating timers";
    return {};
  }

  ManualClock clock_;
  std::vector<Held> held;
};

class ThrottledSendRace : public ::testing::Test {
 protected:
  HeldScheduler scheduler;
  int sent = 0;
  ThrottledSend throttle{scheduler.clock(), scheduler, nullptr, kInterval, [this] { ++sent; }};
};

TEST_F(ThrottledSendRace, ACallbackAlreadyRunningLeavesANewerDeferralAloneAndDoesNotSendEarly) {
  ASSERT_EQ(throttle.request(), Outcome::sentNow);
  scheduler.clock_.advance(100'000);
  ASSERT_EQ(throttle.request(), Outcome::deferred);
  ASSERT_EQ(scheduler.held.size(), 1u);
  EXPECT_EQ(scheduler.held[0].delay, 500ms);

  // The first deferral's callback has begun when a send another way drops it, and a new ask defers again.
  scheduler.clock_.advance(400'000);
  throttle.dropDeferred();
  EXPECT_TRUE(scheduler.held[0].task.isCancelled());
  ASSERT_EQ(throttle.request(), Outcome::deferred);
  ASSERT_EQ(scheduler.held.size(), 2u);
  scheduler.held[0].work();  // the callback that had begun goes on
  EXPECT_EQ(sent, 1) << "it sent early, in the newer deferral's place";
  EXPECT_TRUE(throttle.isDeferred()) << "it took the newer deferral";

  // The newer one goes at its time.
  scheduler.clock_.advance(100'000);
  scheduler.held[1].work();
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(throttle.isDeferred());
}

TEST_F(ThrottledSendRace, ADeferredSendThatFindsTheIntervalOpenedAgainWasServedAndDoesNotSendAgain) {
  ASSERT_EQ(throttle.request(), Outcome::sentNow);
  scheduler.clock_.advance(300'000);
  ASSERT_EQ(throttle.request(), Outcome::deferred);
  // The interval ends; an ask that comes before the timer's callback runs sends at once.
  scheduler.clock_.advance(300'000);
  ASSERT_EQ(throttle.request(), Outcome::sentNow);
  EXPECT_EQ(sent, 2);
  scheduler.held[0].work();  // the callback, late
  EXPECT_EQ(sent, 2) << "two sends back to back";
  EXPECT_EQ(throttle.request(), Outcome::deferred) << "the interval the last send opened";
}

}  // namespace throttled_send
}  // namespace
}  // namespace kelvarin
