// The sessions a relay link ended: each held once, gone when the relay says it left, the one ended longest ago
// forgotten first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvarinCore/EndedSessions.h"

namespace kelvarin {
namespace {

// Replays each case on a fresh set with room for three. In the last case "a" leaves and is ended
// again after "c", so "d" pushes out "b" and "e" pushes out "c", leaving "a", "d" and "e". Had "a"
// kept its first place, it would have gone before them.
TEST(EndedSessions, HoldsEachOnceUntilForgottenAndForgetsTheOneEndedLongestAgoFirst) {
  struct Step {
    char action;  // '+': ended, '-': the relay says it left
    std::string session;
    bool wasHeld = false;  // for '-'
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> held;
    std::vector<std::string> notHeld;
  };
  const std::vector<Case> cases{
      {"ended twice, held once", {{'+', "a"}, {'+', "a"}, {'+', "b"}}, {"a", "b"}, {}},
      {"gone when the relay says it left", {{'+', "a"}, {'-', "a", true}, {'-', "a", false}}, {}, {"a"}},
      {"past the capacity the one ended longest ago goes", {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"}},
       {"b", "c", "d"}, {"a"}},
      {"ended again is ended newest", {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "a"}, {'+', "d"}}, {"a", "c", "d"},
       {"b"}},
      {"one that left and was ended again is held as the newest",
       {{'+', "a"}, {'+', "b"}, {'-', "a", true}, {'+', "c"}, {'+', "a"}, {'+', "d"}, {'+', "e"}},
       {"a", "d", "e"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndedSessions ended(3);
    for (const auto& step : c.steps) {
      if (step.action == '+') {
        ended.add(step.session);
      } else {
        // The return value tells whether the session was still held, so forgetting it a second
        // time gives false.
        EXPECT_EQ(ended.forget(step.session), step.wasHeld) << step.session;
      }
    }
    for (const auto& session : c.held) EXPECT_TRUE(ended.contains(session)) << session;
    for (const auto& session : c.notHeld) EXPECT_FALSE(ended.contains(session)) << session;
    // With the checks above, an equal size shows that nothing unlisted is held and that a session
    // ended twice takes one place.
    EXPECT_EQ(ended.size(), c.held.size());
  }
}

}  // namespace
}  // namespace kelvarin
