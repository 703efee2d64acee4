#include "KelvarinHostKit/PeerRequestQueue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  // A request that records "name" when it runs and "name:viewer" in `gaveWay` when it gives way.
  AskOutcome askTold(const PeerRequestQueue::Asker& asker, AskKind kind, const std::string& name) {
    return queue.submit(
        asker, kind, std::nullopt,
        [this, name](const Strings&) {
          std::lock_guard guard(mutex);
          ran.push_back(name);
          return false;
        },
        [this, name](const Strings& viewers, AskOutcome why) {
          EXPECT_EQ(why, AskOutcome::displaced);
          std::lock_guard guard(mutex);
          gaveWay.push_back(name + ":" + viewers.front());
        });
  }
  Strings settled() {
    queue.waitUntilIdle();
    std::lock_guard guard(mutex);
    return ran;
  }
  Strings takeGaveWay() {
    std::lock_guard guard(mutex);
    return std::exchange(gaveWay, {});
  }

  PeerRequestQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  Strings ran, gaveWay;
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

// A request of a viewer with control is never refused because others filled what the host, or its source,
// keeps waiting: the newest request of the peer with the most waiting gives way to it (view-only viewers'
// before controllers'; between peers with as many, the one whose newest came last, whatever their addresses),
// is told so, and never runs; anyone else's is still refused.
TEST_F(PeerRequestQueueTest, AControllersRequestTakesThePlaceOfAnotherPeersWhenTheBoundsAreFull) {
  occupy();
  // Controllers from eight addresses with four icon requests each, then view-only viewers filling the rest.
  std::size_t waiting = 0;
  for (int peer = 0; peer < 8; ++peer, waiting += 4) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(askTold(from("10.1.0." + std::to_string(peer), "C" + std::to_string(peer), true), AskKind::appIcons,
                        "controller icons"),
                AskOutcome::queued);
    }
  }
  for (int peer = 0; waiting < PeerRequestQueue::maxWaiting; ++peer) {
    for (int i = 0; i < 4 && waiting < PeerRequestQueue::maxWaiting; ++i, ++waiting) {
      ASSERT_EQ(askTold(from("10.2.0." + std::to_string(peer), "V" + std::to_string(peer)), AskKind::appIcons,
                        "icons " + std::to_string(waiting)),
                AskOutcome::queued);
    }
  }
  // Every view-only peer has four waiting (256 = 8 × 4 + 56 × 4): the last one's newest gives way first,
  // then, of those that still have four, the one whose newest came last.
  EXPECT_EQ(askTold(from("10.3.0.1", "Late"), AskKind::windowList, "late"), AskOutcome::hostBusy);
  EXPECT_EQ(askTold(from("10.3.0.2", "Owner", true), AskKind::screenshot, "owner's shot"), AskOutcome::queued);
  EXPECT_EQ(askTold(from("10.3.0.2", "Owner", true), AskKind::windowList, "owner's windows"), AskOutcome::queued);
  EXPECT_EQ(takeGaveWay(), (Strings{"icons 255:V55", "icons 251:V54"}));
  EXPECT_EQ(askTold(from("10.3.0.1", "Late"), AskKind::windowList, "late"), AskOutcome::hostBusy);

  // With only controllers' requests left from others (the view-only viewers gone, controllers with two
  // screenshots each in their place), those give way too, not the asking controller's own.
  for (int peer = 0; peer < 56; ++peer) queue.forget("V" + std::to_string(peer));
  for (int i = 0; i < 222; ++i) {
    ASSERT_EQ(askTold(from("10.4.0." + std::to_string(i / 2), "W", true), AskKind::screenshot, "fill"), AskOutcome::queued);
  }
  EXPECT_TRUE(takeGaveWay().empty());
  EXPECT_EQ(askTold(from("10.3.0.2", "Owner", true), AskKind::appList, "owner's apps"), AskOutcome::queued);
  EXPECT_EQ(takeGaveWay(), (Strings{"controller icons:C7"})) << "of the peers with the most waiting, the last to ask";
  release();
  const auto done = settled();
  for (const auto* name : {"owner's shot", "owner's windows", "owner's apps"}) {
    EXPECT_EQ(std::count(done.begin(), done.end(), name), 1) << name;
  }
  for (const auto* name : {"icons 255", "icons 251"}) {
    EXPECT_EQ(std::count(done.begin(), done.end(), name), 0) << name << " gave way and never ran";
  }
  EXPECT_EQ(std::count(done.begin(), done.end(), "controller icons"), 31);
}

// Among controllers, room is taken from the peer asking most, never from one with a single request waiting:
// when no peer has more than one, a controller's request waits beyond the bound, and a peer that asks a
// second time while the others have one each has its new request refused.
TEST_F(PeerRequestQueueTest, RoomAmongControllersIsTakenFromThePeerAskingMostNeverFromOneWithASingleRequest) {
  occupy();
  // Two peers with two waiting each, the later of them at the address that sorts last; then a request each
  // of single peers filling what the host takes.
  const auto earlier = from("10.9.0.1", "Earlier", true), later = from("10.9.0.9", "Later", true);
  for (const auto* name : {"earlier 1", "earlier 2"}) ASSERT_EQ(askTold(earlier, AskKind::screenshot, name), AskOutcome::queued);
  for (const auto* name : {"later 1", "later 2"}) ASSERT_EQ(askTold(later, AskKind::screenshot, name), AskOutcome::queued);
  const auto single = [](std::size_t i) {
    return from("10.5." + std::to_string(i / 200) + "." + std::to_string(i % 200), "S" + std::to_string(i), true);
  };
  for (std::size_t i = 0; i + 4 < PeerRequestQueue::maxWaiting; ++i) {
    ASSERT_EQ(askTold(single(i), AskKind::screenshot, "single"), AskOutcome::queued) << i;
  }

  // Peers with two give way, of the two the one whose newest came last first.
  EXPECT_EQ(askTold(from("10.3.0.2", "Owner", true), AskKind::screenshot, "owner"), AskOutcome::queued);
  EXPECT_EQ(askTold(from("10.3.0.3", "Third", true), AskKind::screenshot, "third"), AskOutcome::queued);
  EXPECT_EQ(takeGaveWay(), (Strings{"later 2:Later", "earlier 2:Earlier"}));
  // Then nobody has more than one waiting: a peer with nothing waiting is taken beyond the bound, one that
  // has a request waiting already is refused its second, and a view-only viewer is refused.
  EXPECT_EQ(askTold(from("10.3.0.4", "Fourth", true), AskKind::windowList, "fourth"), AskOutcome::queued);
  EXPECT_EQ(askTold(single(0), AskKind::appList, "single again"), AskOutcome::hostBusy);
  EXPECT_EQ(askTold(from("10.3.0.5", "Viewer"), AskKind::appList, "viewer"), AskOutcome::hostBusy);
  EXPECT_TRUE(takeGaveWay().empty()) << "no single request gave way";
  release();
  const auto done = settled();
  for (const auto* name : {"owner", "third", "fourth", "earlier 1", "later 1"}) {
    EXPECT_EQ(std::count(done.begin(), done.end(), name), 1) << name;
  }
  EXPECT_EQ(std::count(done.begin(), done.end(), "single"), static_cast<long>(PeerRequestQueue::maxWaiting - 4));
  for (const auto* name : {"earlier 2", "later 2", "single again", "viewer"}) {
    EXPECT_EQ(std::count(done.begin(), done.end(), name), 0) << name;
  }
}

// A controller that asks again while it has one waiting, beside another controller's peer with two waiting and
// the host's bound full: with its new request the asking peer has as many as the other, and of the two it
// asked last, so its new request is refused and the other keeps both of its own, whichever peer asked first
// before and whichever address sorts first.
TEST_F(PeerRequestQueueTest, AControllerTyingForTheMostWaitingIsRefusedItsNewRequest) {
  const struct {
    const char* name;
    const char* asker;
    const char* other;
    bool askerFirst;  // the asker's waiting request came before the other's two
  } cases[] = {
      {"asked first, its address sorting first", "10.8.0.1", "10.8.0.9", true},
      {"asked first, its address sorting last", "10.8.0.9", "10.8.0.1", true},
      {"asked after the other, its address sorting first", "10.8.0.1", "10.8.0.9", false},
      {"asked after the other, its address sorting last", "10.8.0.9", "10.8.0.1", false},
  };
  occupy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asker = from(c.asker, "Asker", true), other = from(c.other, "Other", true);
    const auto askerWaits = [&] { ASSERT_EQ(askTold(asker, AskKind::screenshot, "asker 1"), AskOutcome::queued); };
    if (c.askerFirst) askerWaits();
    for (const auto* name : {"other 1", "other 2"}) ASSERT_EQ(askTold(other, AskKind::screenshot, name), AskOutcome::queued);
    if (!c.askerFirst) askerWaits();
    // Controllers with one request each fill what the host takes.
    for (std::size_t i = 0; i + 3 < PeerRequestQueue::maxWaiting; ++i) {
      ASSERT_EQ(askTold(from("10.6." + std::to_string(i / 200) + "." + std::to_string(i % 200), "S", true),
                        AskKind::windowList, "single"),
                AskOutcome::queued);
    }

    EXPECT_EQ(askTold(asker, AskKind::appList, "asker 2"), AskOutcome::hostBusy);
    EXPECT_EQ(takeGaveWay(), Strings{}) << "the other peer gave way to a peer with as many waiting";
    queue.forget("Asker");
    queue.forget("Other");
    queue.forget("S");
  }
  release();
  EXPECT_EQ(settled(), Strings{}) << "nothing was left waiting";
}

// View-only viewers of a controller's own address hold all their address may have waiting of a kind: the
// controller's request of that kind still waits, in the place of their newest, for every kind (a list it
// asks for joins theirs); its own requests fill the kind like anyone's.
TEST_F(PeerRequestQueueTest, ViewOnlyViewersOfAControllersOwnAddressMakeRoomForItOfEveryKind) {
  occupy();
  const auto viewer = [](int n) { return from("10.0.0.1", "V" + std::to_string(n)); };
  const auto controller = from("10.0.0.1", "C", true);
  for (const AskKind kind : {AskKind::screenshot, AskKind::appIcons}) {
    const std::string name = kind == AskKind::screenshot ? "shot" : "icon";
    SCOPED_TRACE(name);
    const std::size_t bound = PeerRequestQueue::waitingPerPeer(kind);
    for (std::size_t i = 0; i < bound; ++i) {
      ASSERT_EQ(askTold(viewer(static_cast<int>(i % 2)), kind, name + " " + std::to_string(i)), AskOutcome::queued);
    }
    EXPECT_EQ(askTold(viewer(0), kind, "one more"), AskOutcome::peerBusy);
    EXPECT_EQ(askTold(controller, kind, "controller's " + name), AskOutcome::queued);
    EXPECT_EQ(takeGaveWay(), (Strings{name + " " + std::to_string(bound - 1) + ":V" + std::to_string((bound - 1) % 2)}));
    for (std::size_t i = 1; i < bound; ++i) {
      EXPECT_EQ(askTold(controller, kind, "controller's " + name), AskOutcome::queued);
    }
    EXPECT_EQ(takeGaveWay().size(), bound - 1);
    EXPECT_EQ(askTold(controller, kind, "controller's last"), AskOutcome::peerBusy);
  }
  EXPECT_EQ(ask(viewer(0), AskKind::windowList, "windows", "", 1, true), AskOutcome::queued);
  EXPECT_EQ(ask(controller, AskKind::windowList, "windows", "", 1, true), AskOutcome::joined);
  release();
  EXPECT_EQ(settled(), (Strings{"controller's shot", "controller's shot", "controller's icon", "controller's icon",
                                "controller's icon", "controller's icon", "windows:V0,C"}));
}

// The relay is one source, which its view-only sessions may fill; a controller through the same relay still
// has its request taken, in the place of the session with the most waiting.
TEST_F(PeerRequestQueueTest, AControllerThroughTheRelayHasRoomBesideViewOnlySessionsThatFillIt) {
  occupy();
  std::vector<std::pair<std::string, AskOutcome>> told;
  const auto fill = [&](const std::string& session, AskKind kind, std::optional<std::string> sameAs) {
    return queue.submit(
        fromRelay(session, session), kind, std::move(sameAs), [](const Strings&) { return false; },
        [&, session](const Strings&, AskOutcome why) { told.emplace_back(session, why); });
  };
  // Five sessions with seven requests each: the last three are beyond the relay's share.
  std::vector<AskOutcome> outcomes;
  for (const auto* session : {"s1", "s2", "s3", "s4", "s5"}) {
    outcomes.push_back(fill(session, AskKind::windowList, ""));
    outcomes.push_back(fill(session, AskKind::appList, "running"));
    outcomes.push_back(fill(session, AskKind::appList, "installed"));
    for (int i = 0; i < 4; ++i) outcomes.push_back(fill(session, AskKind::appIcons, std::nullopt));
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), AskOutcome::sourceBusy), 3);
  auto owner = fromRelay("owner", "Owner");
  owner.control = true;
  EXPECT_EQ(ask(owner, AskKind::screenshot, "owner's shot"), AskOutcome::queued);
  EXPECT_EQ(ask(owner, AskKind::windowList, "owner's windows", ""), AskOutcome::queued);
  // s5 had only four waiting; s1…s4 seven each: of those with the most, the last to ask gives way first.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, AskOutcome>>{{"s4", AskOutcome::displaced},
                                                                   {"s3", AskOutcome::displaced}}));
  release();
  const auto done = settled();
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(Strings(done.begin(), done.begin() + 2), (Strings{"owner's shot", "owner's windows"}));
}

// A viewer that leaves while a piece of its request is in hand: the piece finishes, no other follows.
TEST_F(PeerRequestQueueTest, ARequestWhoseViewerLeftDuringAPieceRunsNoMorePieces) {
  std::mutex pieceMutex;
  std::condition_variable pieceChanged;
  int pieces = 0;
  bool go = false;
  ASSERT_EQ(queue.submit(from("10.0.0.1", "A"), AskKind::appIcons, std::nullopt,
                         [&](const Strings&) {
                           std::unique_lock lock(pieceMutex);
                           ++pieces;
                           pieceChanged.notify_all();
                           pieceChanged.wait(lock, [&] { return go; });
                           return pieces < 3;  // three pieces in all
                         }),
            AskOutcome::queued);
  {
    std::unique_lock lock(pieceMutex);
    ASSERT_TRUE(pieceChanged.wait_for(lock, 20s, [&] { return pieces == 1; }));
  }
  EXPECT_EQ(queue.forget("A"), 0u) << "the one in hand is not dropped while it runs";
  {
    std::lock_guard guard(pieceMutex);
    go = true;
    pieceChanged.notify_all();
  }
  queue.waitUntilIdle();
  std::lock_guard guard(pieceMutex);
  EXPECT_EQ(pieces, 1);
}

// A list a controller joined goes first while the controller waits for it; once it has left, the list is a
// view-only viewer's like any other and waits its turn.
TEST_F(PeerRequestQueueTest, AJoinedRequestLosesItsPlaceAheadWhenItsControllerLeaves) {
  occupy();
  ask(from("10.0.0.2", "B"), AskKind::appList, "B's apps", "running");
  ask(from("10.0.0.1", "V"), AskKind::windowList, "windows", "", 1, true);
  ask(from("10.0.0.1", "C", /*control*/ true), AskKind::windowList, "windows", "", 1, true);
  queue.forget("C");
  release();
  EXPECT_EQ(settled(), (Strings{"B's apps", "windows:V"}));
}

// A controller made view-only while its requests wait has them wait their turn like any view-only viewer's,
// and a viewer given control has its waiting requests go first.
TEST_F(PeerRequestQueueTest, AViewersWaitingRequestsFollowTheControlItHasNow) {
  occupy();
  ask(from("10.0.0.2", "B"), AskKind::appList, "B's apps", "running");
  ask(from("10.0.0.1", "C", /*control*/ true), AskKind::windowList, "C's windows", "");
  ask(from("10.0.0.3", "V"), AskKind::screenshot, "V's screenshot");
  queue.setControl("C", false);
  queue.setControl("V", true);
  release();
  EXPECT_EQ(settled(), (Strings{"V's screenshot", "B's apps", "C's windows"}));
}

// Pieces of work of a given length, counted per asker, and the time the queue's thread spent in them.
class Workload {
 public:
  // A piece that takes `length` and counts in `count`.
  void piece(std::chrono::milliseconds length, std::size_t& count) {
    const auto began = std::chrono::steady_clock::now();
    if (length > 0ms) std::this_thread::sleep_for(length);
    std::lock_guard guard(mutex_);
    ++count;
    working_ += std::chrono::steady_clock::now() - began;
    done_.notify_all();
  }
  // Asks `address` for one piece of `length` at a time, each as soon as the one before was done, until
  // `until`; false when one was not taken or not done.
  bool keepAsking(PeerRequestQueue& queue, const std::string& address, std::chrono::milliseconds length,
                  std::size_t& count, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      std::unique_lock lock(mutex_);
      const std::size_t before = count;
      lock.unlock();
      const auto outcome = queue.submit(from(address, address), AskKind::appIcons, std::nullopt,
                                        [this, length, &count](const Strings&) {
                                          piece(length, count);
                                          return false;
                                        });
      if (outcome != AskOutcome::queued) return false;
      lock.lock();
      if (!done_.wait_for(lock, 20s, [&] { return count > before; })) return false;
    }
    return true;
  }
  // The share of the time since `began` the thread spent working.
  double share(std::chrono::steady_clock::time_point began) {
    std::lock_guard guard(mutex_);
    return std::chrono::duration<double>(working_).count() /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  // A count the pieces write, read under their lock.
  std::size_t read(const std::size_t& count) {
    std::lock_guard guard(mutex_);
    return count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::chrono::steady_clock::duration working_{};
};

// A view-only viewer asks for one thing at a time, each as soon as the one before was done; another peer has
// asked for fifty things at once. The one that keeps asking rests as the other does: the thread works about
// a quarter of the time (at most 40 %), and the two take turns (the other has at least half as many done,
// or all fifty).
TEST(PacedPeerRequestQueueRestTest, APeerAskingOneThingAtATimeRestsAsOneAskingManyAtOnceDoes) {
  // A small allowance for quiet peers, so what the two may have at once before they rest is a small part of
  // the two seconds.
  PeerRequestQueue queue({.serviceHalfLife = 1s, .quietBelow = 10ms});
  constexpr auto kPiece = 2ms;
  Workload work;
  std::size_t eager = 0, patient = 0;
  ASSERT_EQ(queue.submit(from("10.0.0.2", "Patient"), AskKind::appIcons, std::nullopt,
                         [&, left = 50](const Strings&) mutable {
                           work.piece(kPiece, patient);
                           return --left > 0;
                         }),
            AskOutcome::queued);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(work.keepAsking(queue, "10.0.0.1", kPiece, eager, began + 2s));
  const double share = work.share(began);
  const std::size_t patientDone = work.read(patient);
  std::printf("one at a time: %zu done, fifty at once: %zu done; working %.0f %% of the time\n", work.read(eager),
              patientDone, share * 100);
  EXPECT_LE(share, 0.40);
  EXPECT_GE(std::min<std::size_t>(patientDone * 2, 50), std::min<std::size_t>(eager, 50));
}

// A peer that keeps asking for costly work, one thing at a time, beside a quiet peer that asks for next to
// nothing as often as it can: the quiet one's short pieces, taken at once, do not let the costly one off its
// rest, which stays as long as the costly pieces make it (the thread works about a quarter of the time, at
// most 40 %).
TEST(PacedPeerRequestQueueRestTest, AQuietPeersShortPiecesDoNotCutAnotherPeersRestShort) {
  PeerRequestQueue queue({.serviceHalfLife = 1s, .quietBelow = 10ms});
  Workload work;
  std::size_t costly = 0, light = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + 2s;
  bool lightAnswered = false;
  std::thread lightAsker([&] { lightAnswered = work.keepAsking(queue, "10.0.0.2", 0ms, light, until); });
  const bool costlyAnswered = work.keepAsking(queue, "10.0.0.1", 4ms, costly, until);
  lightAsker.join();
  ASSERT_TRUE(costlyAnswered && lightAnswered) << "each request was taken and done";
  const double share = work.share(began);
  std::printf("costly: %zu done, light: %zu done; working %.0f %% of the time\n", costly, light, share * 100);
  EXPECT_LE(share, 0.40);
}

// Sixteen view-only peers each ask for one thing at a time, each as soon as the one before was done: each of
// them alone has too little done to count as one that keeps asking, yet together they rest as such a one
// does, and the thread works about a quarter of the time (at most 40 %).
TEST(PacedPeerRequestQueueRestTest, ViewOnlyPeersRestTogetherHoweverManyAddressesTheyAskFrom) {
  // Each peer's part of a thread busy all the time (a sixteenth: 90 ms in a record) is below what counts as
  // quiet, and what all may have at once before they rest is a small part of the two seconds.
  PeerRequestQueue queue({.serviceHalfLife = 1s, .quietBelow = 150ms});
  constexpr int kPeers = 16;
  Workload work;
  std::vector<std::size_t> done(kPeers);
  std::vector<char> answered(kPeers);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> askers;
  for (int peer = 0; peer < kPeers; ++peer) {
    askers.emplace_back([&, peer] {
      answered[peer] = work.keepAsking(queue, "10.0.1." + std::to_string(peer), 2ms, done[peer], began + 2s);
    });
  }
  for (auto& asker : askers) asker.join();
  const double share = work.share(began);
  std::size_t total = 0;
  for (int peer = 0; peer < kPeers; ++peer) total += work.read(done[peer]);
  std::printf("%d view-only peers, one thing at a time each: %zu done; working %.0f %% of the time\n", kPeers, total,
              share * 100);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kPeers) << "each request was taken and done";
  EXPECT_LE(share, 0.40);
}

// A controller's peer that had much done for it, then was quiet while its record faded, is taken at once
// again, without waiting out the rest that a view-only peer that keeps asking waits out.
TEST(PacedPeerRequestQueueRestTest, APeerQuietLongEnoughIsTakenAtOnceAgain) {
  // Records that fade fast, so the test need not wait a second or two.
  PeerRequestQueue queue({.serviceHalfLife = 20ms, .quietBelow = 10ms});
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, letGo = false;
  Clock::time_point heldEnded, quietRan;
  // The quiet peer's request of long ago: 100 ms of work.
  ASSERT_EQ(queue.submit(from("10.0.0.1", "Quiet", /*control*/ true), AskKind::appList, std::nullopt,
                         [](const Strings&) {
                           std::this_thread::sleep_for(100ms);
                           return false;
                         }),
            AskOutcome::queued);
  queue.waitUntilIdle();
  std::this_thread::sleep_for(400ms);  // twenty half-lives: what was done for it has faded away
  // Another peer's piece held until the quiet peer has asked, then let go after 400 ms: the thread rests
  // 1.2 s before another piece of a peer that keeps asking.
  ASSERT_EQ(queue.submit(from("10.0.0.2", "Busy"), AskKind::appIcons, std::nullopt,
                         [&](const Strings&) {
                           std::unique_lock lock(mutex);
                           holding = true;
                           changed.notify_all();
                           changed.wait(lock, [&] { return letGo; });
                           std::this_thread::sleep_for(400ms);
                           heldEnded = Clock::now();
                           return true;
                         }),
            AskOutcome::queued);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; }));
  }
  ASSERT_EQ(queue.submit(from("10.0.0.1", "Quiet", /*control*/ true), AskKind::appList, std::nullopt,
                         [&](const Strings&) {
                           std::lock_guard guard(mutex);
                           quietRan = Clock::now();
                           changed.notify_all();
                           return false;
                         }),
            AskOutcome::queued);
  {
    std::lock_guard guard(mutex);
    letGo = true;
    changed.notify_all();
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return quietRan != Clock::time_point{}; }));
  EXPECT_LT(quietRan - heldEnded, 600ms) << "taken at once, not after the 1.2 s rest";
  queue.close();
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
