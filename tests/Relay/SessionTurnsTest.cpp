// The relay link's turns: one item of each waiting session in turn, the sessions in the order they came to
// have something waiting, and every count right however items come, go and are dropped.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KelvarinCore/SessionTurns.h"

namespace kelvarin {
namespace {

using Turns = SessionTurns<int>;

// Empties the turns as it goes, since the loop ends when take() has nothing to give. Item 1 of
// session a is noted as "a1".
std::vector<std::string> takeAll(Turns& turns) {
  std::vector<std::string> order;
  while (auto taken = turns.take()) order.push_back(taken->session + std::to_string(taken->item));
  return order;
}

TEST(SessionTurns, TakesOneOfEachSessionInTurnAndSkipsWhatWasDropped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> pushed;
    // Dropped once everything is pushed, so a drop removes all the items of its session: b loses
    // both of its own.
    std::vector<std::string> dropped;  // after the pushes
    std::vector<std::string> order;
  };
  const std::vector<Case> cases{
      {"one of each in turn", {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}, {"c", 1}, {"c", 2}}, {}, {"a1", "b1", "c1", "a2", "c2", "a3"}},
      {"a dropped session gives up its place", {{"a", 1}, {"b", 1}, {"b", 2}, {"c", 1}}, {"b"}, {"a1", "c1"}},
      {"dropping what has nothing waiting changes nothing", {{"a", 1}}, {"z"}, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turns turns;
    for (const auto& [session, item] : c.pushed) turns.push(session, item, 10, WaitingKind::message);
    for (const auto& session : c.dropped) turns.drop(session);
    // In the first case b has one item and leaves the round after it, so the second round is a2,
    // c2 and the third just a3.
    EXPECT_EQ(takeAll(turns), c.order);
    EXPECT_TRUE(turns.empty());
    // Taking and dropping must both give back what push counted, or a remainder would show here.
    EXPECT_EQ(turns.total(), Turns::Tally{});
  }
}

// A place left behind by the drop would let b go before c, or twice in a round.
TEST(SessionTurns, ASessionBackAfterItsDropWaitsOneTurnPerRoundFromTheEnd) {
  Turns turns;
  turns.push("a", 1, 10, WaitingKind::message);
  turns.push("b", 1, 10, WaitingKind::message);
  turns.push("a", 2, 10, WaitingKind::message);
  turns.push("c", 1, 10, WaitingKind::message);
  turns.push("c", 2, 10, WaitingKind::message);
  EXPECT_EQ(turns.take()->session, "a");  // turns now b, c, a
  turns.drop("b");
  turns.push("b", 2, 10, WaitingKind::message);
  // b already has its place from the push before, so this adds an item but no second turn: the
  // rounds are c1, a2, b2 and then c2, b3.
  turns.push("b", 3, 10, WaitingKind::message);
  EXPECT_EQ(takeAll(turns), (std::vector<std::string>{"c1", "a2", "b2", "c2", "b3"}));
}

TEST(SessionTurns, TheSessionWithTheMostBytesWaitingIsTheFirstOfEqualsInTurn) {
  Turns turns;
  EXPECT_EQ(turns.mostWaiting(), std::nullopt);
  turns.push("a", 1, 100, WaitingKind::media);
  turns.push("b", 1, 150, WaitingKind::message);
  turns.push("c", 1, 50, WaitingKind::message);
  turns.push("c", 2, 100, WaitingKind::notice);
  // b has 150 and c has 50 + 100 = 150, the notice's bytes included; b came first, so it wins the
  // tie.
  EXPECT_EQ(turns.mostWaiting(), "b");
  turns.drop("b");
  EXPECT_EQ(turns.mostWaiting(), "c");
  turns.take();  // a's only item: c is first in turn now
  // a rejoins at the end with 150, equal to c, so the answer stays c although a was the very first
  // to push.
  turns.push("a", 2, 150, WaitingKind::media);
  EXPECT_EQ(turns.mostWaiting(), "c");
}

// Random pushes, takes and drops against a plain model: every session's counts and the totals stay right.
TEST(SessionTurns, EveryCountStaysRightThroughPushesTakesAndDrops) {
  struct Model {
    // Holds each session with something waiting exactly once, the next to be served in front.
    std::deque<std::string> order;
    std::map<std::string, std::deque<std::pair<std::size_t, WaitingKind>>> queues;
  } model;
  const auto tallyOf = [](const std::deque<std::pair<std::size_t, WaitingKind>>& items) {
    Turns::Tally tally;
    for (const auto& [bytes, kind] : items) {
      tally.bytes += bytes;
      // A notice adds to the bytes but to neither of the two counts.
      tally.messages += kind == WaitingKind::message ? 1 : 0;
      tally.media += kind == WaitingKind::media ? 1 : 0;
    }
    return tally;
  };
  const std::vector<std::string> sessions{"a", "b", "c", "d", "e"};
  // The fixed seed repeats the same sequence in each run, so the step printed by a failure can be
  // reached again.
  std::mt19937 random(20240611);
  Turns turns;
  for (int step = 0; step < 20'000; ++step) {
    const std::string session = sessions[random() % sessions.size()];
    // Out of eight draws one drops, three take and four push, so queues get long enough for rounds
    // of several sessions and still run empty at times.
    switch (random() % 8) {
      case 0: {
        turns.drop(session);
        model.queues.erase(session);
        // Does nothing when the session has no place, just as drop() must for a session with
        // nothing waiting.
        std::erase(model.order, session);
        break;
      }
      case 1:
      case 2:
      case 3: {
        const auto taken = turns.take();
        ASSERT_EQ(taken.has_value(), !model.order.empty()) << step;
        if (!taken) break;
        const std::string first = model.order.front();
        model.order.pop_front();
        ASSERT_EQ(taken->session, first) << step;
        auto& queue = model.queues[first];
        queue.pop_front();
        if (queue.empty()) {
          // This ends the life of the queue reference above, so it must not be used after this
          // point.
          model.queues.erase(first);
        } else {
          model.order.push_back(first);
        }
        break;
      }
      default: {
        const auto kind = static_cast<WaitingKind>(random() % 3);
        const std::size_t bytes = 1 + random() % 1'000;
        turns.push(session, step, bytes, kind);
        auto& queue = model.queues[session];
        // Has to come before the item is added: an empty queue is what tells that the session has
        // just begun to wait and needs a place at the end.
        if (queue.empty()) model.order.push_back(session);
        queue.emplace_back(bytes, kind);
        break;
      }
    }
    Turns::Tally total;
    // Goes through all five names, not just those in the model, so a session that was dropped or
    // ran empty must report a zero tally.
    for (const auto& name : sessions) {
      const auto found = model.queues.find(name);
      const Turns::Tally expected = found == model.queues.end() ? Turns::Tally{} : tallyOf(found->second);
      ASSERT_EQ(turns.of(name), expected) << name << " at step " << step;
      // Summed from the model and not from turns.of(), so the total is checked independently of
      // the counts per session.
      total.bytes += expected.bytes;
      total.messages += expected.messages;
      total.media += expected.media;
    }
    ASSERT_EQ(turns.total(), total) << step;
    ASSERT_EQ(turns.sessions(), model.order.size()) << step;
  }
}

}  // namespace
}  // namespace kelvarin
