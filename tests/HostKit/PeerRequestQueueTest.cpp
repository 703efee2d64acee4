#include "KelvarinHostKit/PeerRequestQueue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using AskKind = PeerRequestQueue::Kind;
using AskOutcome = PeerRequestQueue::Outcome;

// Holds the queue's thread in one request until the test lets it go, and records what ran after it.
class PeerRequestQueueTest : public ::testing::Test {
 protected:
  // A request that takes the queue's thread until `release`.
  void occupy() {
    ASSERT_EQ(queue.submit("holder", AskKind::screenshot, [this] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }), AskOutcome::queued);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [this] { return held; }));
  }
  void release() {
    std::lock_guard guard(mutex);
    released = true;
    changed.notify_all();
  }
  // A request that records `name` when it runs.
  AskOutcome ask(const std::string& viewer, AskKind kind, const std::string& name) {
    return queue.submit(viewer, kind, [this, name] {
      std::lock_guard guard(mutex);
      ran.push_back(name);
    });
  }
  std::vector<std::string> settled() {
    queue.waitUntilIdle();
    std::lock_guard guard(mutex);
    return ran;
  }

  PeerRequestQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  std::vector<std::string> ran;
};

TEST_F(PeerRequestQueueTest, EachViewerHasAFewOfEachKindWaitingAndANewerListReplacesTheOneWaiting) {
  occupy();
  const struct {
    AskKind kind;
    const char* name;
    std::size_t waiting;
    bool newerReplaces;
  } cases[] = {
      {AskKind::windowList, "windows", 1, true},
      {AskKind::appList, "apps", 1, true},
      {AskKind::screenshot, "shot", 2, false},
      {AskKind::appIcons, "icons", 4, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.waiting + 2; ++i) {
      const std::string name = std::string(c.name) + " " + std::to_string(i);
      const AskOutcome outcome = ask("A", c.kind, name);
      if (i < c.waiting) {
        EXPECT_EQ(outcome, AskOutcome::queued);
      } else {
        EXPECT_EQ(outcome, c.newerReplaces ? AskOutcome::replaced : AskOutcome::refused);
      }
    }
    // Another viewer's request of the kind waits beside them.
    EXPECT_EQ(ask("B", c.kind, std::string(c.name) + " of B"), AskOutcome::queued);
  }
  release();
  // Of a list only the newest request is answered; of the other kinds, the first that came.
  EXPECT_EQ(settled(), (std::vector<std::string>{"windows 2", "windows of B", "apps 2", "apps of B", "shot 0", "shot 1",
                                                  "shot of B", "icons 0", "icons 1", "icons 2", "icons 3", "icons of B"}));
}

TEST_F(PeerRequestQueueTest, AViewerThatLeavesHasItsWaitingRequestsDroppedAndAClosedQueueRunsNothingMore) {
  occupy();
  ask("A", AskKind::screenshot, "A shot");
  ask("B", AskKind::screenshot, "B shot");
  ask("A", AskKind::appIcons, "A icons");
  ask("B", AskKind::windowList, "B windows");
  EXPECT_EQ(queue.forget("A"), 2u);
  EXPECT_EQ(queue.forget("A"), 0u);
  // Its next request is its own again, with its full allowance.
  EXPECT_EQ(ask("A", AskKind::screenshot, "A again"), AskOutcome::queued);
  queue.close();
  EXPECT_EQ(ask("B", AskKind::appList, "B apps"), AskOutcome::refused) << "closed";
  release();
  EXPECT_TRUE(settled().empty()) << "the one in hand finished, nothing that waited ran";
}

TEST_F(PeerRequestQueueTest, RequestsRunBehindTheRestOfTheProcess) {
  // The queue's thread began with the niceness of this one, which made it.
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int niceness = 0;
  ASSERT_EQ(queue.submit("A", AskKind::appList,
                         [&] { niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }),
            AskOutcome::queued);
  queue.waitUntilIdle();
  EXPECT_EQ(niceness, std::min(before + PeerRequestQueue::niceness, 19));
  // Only its own thread: this one keeps the priority it had.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
}  // namespace kelvarin
