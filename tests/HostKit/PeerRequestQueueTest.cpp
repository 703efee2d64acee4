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
using Strings = std::vector<std::string>;

PeerRequestQueue::Asker from(const std::string& address, const std::string& viewer, bool control = false) {
  return {.peer = PeerIdentity::ofAddress(address + ":40000"), .viewer = viewer, .control = control};
}
PeerRequestQueue::Asker fromRelay(const std::string& session, const std::string& viewer) {
  return {.peer = PeerIdentity::ofRelaySession("relay://relay.example:9502", session), .viewer = viewer};
}

// Holds the queue's thread in one request until the test lets it go, and records what ran after it.
class PeerRequestQueueTest : public ::testing::Test {
 protected:
  // A request that takes the queue's thread until `release`.
  void occupy() {
    ASSERT_EQ(queue.submit(from("192.0.2.99", "holder"), AskKind::screenshot, std::nullopt,
                           [this](const Strings&) {
                             std::unique_lock lock(mutex);
                             held = true;
                             changed.notify_all();
                             changed.wait(lock, [this] { return released; });
                             return false;
                           }),
              AskOutcome::queued);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [this] { return held; }));
  }
  void release() {
    std::lock_guard guard(mutex);
    released = true;
    changed.notify_all();
  }
  // A request of `pieces` pieces that records "name" (with the viewers it is for, after "name:" when
  // `withViewers`) for each.
  AskOutcome ask(const PeerRequestQueue::Asker& asker, AskKind kind, const std::string& name,
                 std::optional<std::string> sameAs = std::nullopt, int pieces = 1, bool withViewers = false) {
    return queue.submit(asker, kind, std::move(sameAs), [this, name, pieces, withViewers, done = 0](const Strings& viewers) mutable {
      ++done;
      std::string line = pieces > 1 ? name + "." + std::to_string(done) : name;
      if (withViewers) {
        for (const auto& viewer : viewers) line += (line.find(':') == std::string::npos ? ":" : ",") + viewer;
      }
      std::lock_guard guard(mutex);
      ran.push_back(line);
      return done < pieces;
    });
  }
  Strings settled() {
    queue.waitUntilIdle();
    std::lock_guard guard(mutex);
    return ran;
  }

  PeerRequestQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  Strings ran;
};

// Controllers go first; then each address in turn, one piece of work at a time, so a request of many pieces
// lets the others' in between.
TEST_F(PeerRequestQueueTest, ControllersGoFirstThenPeersTakeTurnsPieceByPiece) {
  occupy();
  ask(from("10.0.0.1", "A"), AskKind::appIcons, "a1", std::nullopt, 3);
  ask(from("10.0.0.1", "A"), AskKind::windowList, "a2", "");
  ask(from("10.0.0.2", "B"), AskKind::screenshot, "b1");
  ask(from("10.0.0.2", "B"), AskKind::screenshot, "b2");
  // Another connection of A's address shares A's turn.
  ask(from("10.0.0.1", "A'"), AskKind::screenshot, "a3");
  ask(from("10.0.0.3", "C", /*control*/ true), AskKind::appList, "c1", "running");
  release();
  EXPECT_EQ(settled(), (Strings{"c1", "a1.1", "b1", "a1.2", "b2", "a1.3", "a2", "a3"}));
}

// The relay is one source: its sessions take turns within its share, beside a direct peer's.
TEST_F(PeerRequestQueueTest, TheRelaysSessionsTakeTurnsWithinTheRelaysShare) {
  occupy();
  ask(fromRelay("s1", "R1"), AskKind::appIcons, "r1a");
  ask(fromRelay("s1", "R1"), AskKind::appIcons, "r1b");
  ask(fromRelay("s1", "R1"), AskKind::appIcons, "r1c");
  ask(fromRelay("s2", "R2"), AskKind::appIcons, "r2a");
  ask(from("10.0.0.9", "D"), AskKind::appIcons, "d1");
  ask(from("10.0.0.9", "D"), AskKind::appIcons, "d2");
  release();
  EXPECT_EQ(settled(), (Strings{"r1a", "d1", "r2a", "d2", "r1b", "r1c"}));
}

// A peer's connections share one allowance; a list that asks what one waiting already asks is answered with
// it, to each viewer that asked; one that asks something else is not.
TEST_F(PeerRequestQueueTest, APeersConnectionsShareOneAllowanceAndAListAskingTheSameJoinsTheOneWaiting) {
  occupy();
  const auto a1 = from("10.0.0.1", "A1"), a2 = from("10.0.0.1", "A2");
  EXPECT_EQ(ask(a1, AskKind::windowList, "windows", "", 1, true), AskOutcome::queued);
  EXPECT_EQ(ask(a2, AskKind::windowList, "windows again", "", 1, true), AskOutcome::joined);
  EXPECT_EQ(ask(a1, AskKind::windowList, "windows a third time", "", 1, true), AskOutcome::joined);
  EXPECT_EQ(ask(a1, AskKind::appList, "installed", "installed", 1, true), AskOutcome::queued);
  EXPECT_EQ(ask(a2, AskKind::appList, "running", "running", 1, true), AskOutcome::queued);
  EXPECT_EQ(ask(a2, AskKind::appList, "installed again", "installed", 1, true), AskOutcome::joined);
  EXPECT_EQ(ask(a1, AskKind::screenshot, "shot 1"), AskOutcome::queued);
  EXPECT_EQ(ask(a2, AskKind::screenshot, "shot 2"), AskOutcome::queued);
  EXPECT_EQ(ask(a1, AskKind::screenshot, "shot 3"), AskOutcome::peerBusy);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(i % 2 ? a1 : a2, AskKind::appIcons, "icons"), AskOutcome::queued);
  EXPECT_EQ(ask(a1, AskKind::appIcons, "icons"), AskOutcome::peerBusy);
  // Another address has an allowance of its own.
  EXPECT_EQ(ask(from("10.0.0.2", "B"), AskKind::screenshot, "shot of B"), AskOutcome::queued);
  release();
  EXPECT_EQ(settled(), (Strings{"windows:A1,A2", "shot of B", "installed:A1,A2", "running:A2", "shot 1", "shot 2", "icons",
                                "icons", "icons", "icons"}));
}

// Beyond its own allowance a request is refused for the cause that holds: its address's (or the relay's)
// share is full, all peers' together, or the host is stopping.
TEST_F(PeerRequestQueueTest, ARefusalSaysWhichShareIsFull) {
  occupy();
  // Eight relay sessions with four icon requests each fill the relay's share.
  for (int session = 0; session < 8; ++session) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(ask(fromRelay("s" + std::to_string(session), "R"), AskKind::appIcons, "relay icons"), AskOutcome::queued);
    }
  }
  EXPECT_EQ(ask(fromRelay("s8", "R8"), AskKind::appIcons, "one more"), AskOutcome::sourceBusy);
  // Direct peers fill the rest of what the host takes.
  std::size_t waiting = PeerRequestQueue::maxWaitingPerSource;
  for (int peer = 0; waiting < PeerRequestQueue::maxWaiting; ++peer) {
    for (int i = 0; i < 4 && waiting < PeerRequestQueue::maxWaiting; ++i, ++waiting) {
      ASSERT_EQ(ask(from("10.1.0." + std::to_string(peer), "D"), AskKind::appIcons, "direct icons"), AskOutcome::queued);
    }
  }
  EXPECT_EQ(ask(from("10.2.0.1", "E"), AskKind::screenshot, "too many"), AskOutcome::hostBusy);
  queue.close();
  EXPECT_EQ(ask(from("10.2.0.1", "E"), AskKind::screenshot, "stopping"), AskOutcome::closed);
  release();
  EXPECT_TRUE(settled().empty()) << "the one in hand finished, nothing that waited ran";
}

TEST_F(PeerRequestQueueTest, AViewerThatLeavesHasWhatOnlyItWaitsForDropped) {
  occupy();
  const auto a = from("10.0.0.1", "A"), a2 = from("10.0.0.1", "A2"), b = from("10.0.0.2", "B");
  ask(a, AskKind::screenshot, "A shot");
  ask(b, AskKind::screenshot, "B shot");
  ask(a, AskKind::appIcons, "A icons");
  ask(a, AskKind::windowList, "windows", "", 1, true);
  ask(a2, AskKind::windowList, "windows", "", 1, true);
  EXPECT_EQ(queue.forget("A"), 2u) << "the list A2 waits for too stays";
  EXPECT_EQ(queue.forget("A"), 0u);
  // Its next request is its peer's again, with the peer's allowance.
  EXPECT_EQ(ask(a, AskKind::screenshot, "A again"), AskOutcome::queued);
  release();
  EXPECT_EQ(settled(), (Strings{"B shot", "windows:A2", "A again"}));
}

TEST_F(PeerRequestQueueTest, RequestsRunBehindTheRestOfTheProcess) {
  // The queue's thread began with the niceness of this one, which made it.
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int niceness = 0;
  ASSERT_EQ(queue.submit(from("10.0.0.1", "A"), AskKind::appList, std::nullopt,
                         [&](const Strings&) {
                           niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
                           return false;
                         }),
            AskOutcome::queued);
  queue.waitUntilIdle();
  EXPECT_EQ(niceness, std::min(before + PeerRequestQueue::niceness, 19));
  // Only its own thread: this one keeps the priority it had.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
}  // namespace kelvarin
