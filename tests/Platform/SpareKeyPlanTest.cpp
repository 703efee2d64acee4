// The spare keys' plan: which characters go on which spare keys and levels, how typists waiting share them,
// when keys are bound anew (not before the gap, together, never a key held or not yet quiet), when a newly
// bound key may be pressed, and when the keys are given back. Characters stand for their own symbols.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KelvarinPlatform/SpareKeyPlan.h"

namespace kelvarin::platform {
namespace {

using Plan = SpareKeyPlan;
using namespace std::chrono_literals;

const Plan::TimePoint kStart = Plan::TimePoint{} + 1h;
Plan::TimePoint at(int ms) { return kStart + std::chrono::milliseconds(ms); }
// A time as milliseconds since the start, "none" when absent.
std::string msOf(const std::optional<Plan::TimePoint>& time) {
  if (!time) return "none";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*time - kStart).count());
}

std::vector<Plan::Symbol> symbols(std::string_view characters) {
  return {characters.begin(), characters.end()};
}
char characterOf(Plan::Symbol symbol) { return symbol == Plan::kNoSymbol ? '-' : static_cast<char>(symbol); }
// "255:a->ab": key 255 held "a" on its first level and nothing on its second, and is to hold "ab".
std::string describe(const Plan::KeyWrite& write) {
  return std::to_string(write.keycode) + ":" + characterOf(write.from[0]) + characterOf(write.from[1]) + ">" +
         characterOf(write.to[0]) + characterOf(write.to[1]);
}
std::vector<std::string> describe(const std::vector<Plan::KeyWrite>& writes) {
  std::vector<std::string> result;
  for (const auto& write : writes) result.push_back(describe(write));
  return result;
}

// A keymap whose keys `spare` (highest first) have no symbol.
Plan planWithSpareKeys(const std::vector<unsigned>& spare) {
  Plan plan;
  plan.keymapRead(spare, [](const Plan::Binding&) { return true; });
  return plan;
}

// One moment of a scenario: keys pressed and let go of, typists announcing what they wait for, a character
// typed that no typist announced, then the change of the keymap the plan makes (which the keymap then holds).
struct Step {
  int ms = 0;
  std::vector<unsigned> pressed{};
  std::vector<std::pair<std::uint64_t, std::string>> announce{};
  std::string unannounced{};
  std::vector<std::string> writes{};
};
struct Scenario {
  const char* name;
  std::vector<unsigned> spare;
  std::vector<Step> steps;
  Plan::HeldKeys held{};
};

// Plays the scenario's steps and checks each change; the plan as it ends.
Plan play(const Scenario& scenario) {
  Plan plan = planWithSpareKeys(scenario.spare);
  for (const Step& step : scenario.steps) {
    for (const unsigned keycode : step.pressed) plan.used(keycode, at(step.ms));
    for (const auto& [typist, text] : step.announce) plan.expect(typist, symbols(text), at(step.ms));
    for (const char character : step.unannounced) plan.wantUnannounced(Plan::Symbol(character), at(step.ms));
    EXPECT_EQ(describe(plan.bindWanted(at(step.ms), scenario.held)), step.writes)
        << scenario.name << ", at " << step.ms << " ms";
  }
  return plan;
}

// What a press of `level` of `keycode` at `ms` must do first: "wait 20" (come back then), or the
// announcements made first ("" when none).
std::string beforePressing(Plan& plan, unsigned keycode, int level, int ms) {
  const auto before = plan.beforePress(keycode, level, at(ms));
  std::string result;
  if (before.waitUntil) result = "wait " + msOf(before.waitUntil);
  for (const auto& write : before.announce) result += (result.empty() ? "" : " ") + describe(write);
  return result;
}

// Four keys bound at 0 and used last at 1, 2, 3 and 4 s: quiet from 6, 7, 8 and 9 s.
const std::vector<Step> kFourKeysInUse = {
    {.ms = 0, .announce = {{1, "abcdefgh"}}, .writes = {"252:-->gh", "253:-->ef", "254:-->cd", "255:-->ab"}},
    {.ms = 1000, .pressed = {255}},
    {.ms = 2000, .pressed = {254}},
    {.ms = 3000, .pressed = {253}},
    {.ms = 4000, .pressed = {252}},
};
// Key 252 bound at 0 with nothing on its shifted level and never used: quiet from 5 s; 255, 254 and 253
// used last at 1, 2 and 3 s. Five characters wait from 5.5 s: three keys are bound anew together, once
// three are quiet.
const std::vector<Step> kQuietKeyWithAnEmptyShiftedLevel = {
    {.ms = 0, .announce = {{1, "abcdefg"}}, .writes = {"252:-->g-", "253:-->ef", "254:-->cd", "255:-->ab"}},
    {.ms = 1000, .pressed = {255}},
    {.ms = 2000, .pressed = {254}},
    {.ms = 3000, .pressed = {253}},
    {.ms = 5500, .announce = {{2, "hijkl"}}},
    {.ms = 6000, .announce = {{2, "hijkl"}}},
    {.ms = 7000, .announce = {{2, "hijkl"}}, .writes = {"252:g->hi", "254:cd>l-", "255:ab>jk"}},
};
std::vector<Step> afterFourKeysInUse(std::vector<Step> steps) {
  steps.insert(steps.begin(), kFourKeysInUse.begin(), kFourKeysInUse.end());
  return steps;
}

TEST(SpareKeyPlanTest, CharactersGoTwoToAFreeKeyInOneChangeAndWaitForKeysThatAreNotQuiet) {
  const Scenario scenarios[] = {
      {"two to a key, the highest spare key first", {255, 254, 253},
       {{.ms = 0, .announce = {{1, "abcde"}}, .writes = {"253:-->e-", "254:-->cd", "255:-->ab"}}}},
      {"what does not fit waits", {255},
       {{.ms = 0, .announce = {{1, "abc"}}, .writes = {"255:-->ab"}}, {.ms = 600, .announce = {{1, "abc"}}}}},
      {"a character already on a key takes no place", {255, 254},
       {{.ms = 0, .announce = {{1, "ab"}}, .writes = {"255:-->ab"}},
        {.ms = 600, .announce = {{1, "abc"}}, .writes = {"254:-->c-"}}}},
      {"an empty shifted level is filled before a spare key, keeping the first", {255, 254},
       {{.ms = 0, .announce = {{1, "a"}}, .writes = {"255:-->a-"}},
        {.ms = 600, .announce = {{1, "bc"}}, .writes = {"254:-->c-", "255:a->ab"}}}},
      {"no change before the gap since the last", {255, 254},
       {{.ms = 0, .announce = {{1, "a"}}, .writes = {"255:-->a-"}},
        {.ms = 499, .announce = {{1, "b"}}},
        {.ms = 500, .announce = {{1, "b"}}, .writes = {"255:a->ab"}}}},
      {"a key is bound anew once quiet", {255},
       {{.ms = 0, .announce = {{1, "ab"}}, .writes = {"255:-->ab"}},
        {.ms = 4999, .announce = {{1, "cd"}}},
        {.ms = 5000, .announce = {{1, "cd"}}, .writes = {"255:ab>cd"}}}},
      {"a key gone quiet is bound anew whole", {255},
       {{.ms = 0, .announce = {{1, "a"}}, .writes = {"255:-->a-"}},
        {.ms = 5000, .announce = {{1, "bc"}}, .writes = {"255:a->bc"}}}},
      {"each press starts the quiet time again", {255},
       {{.ms = 0, .announce = {{1, "ab"}}, .writes = {"255:-->ab"}},
        {.ms = 3000, .pressed = {255}},
        {.ms = 5000, .announce = {{1, "cd"}}},
        {.ms = 7999, .announce = {{1, "cd"}}},
        {.ms = 8000, .announce = {{1, "cd"}}, .writes = {"255:ab>cd"}}}},
      {"a key held down is not bound anew", {255},
       {{.ms = 0, .announce = {{1, "ab"}}, .writes = {"255:-->ab"}}, {.ms = 9000, .announce = {{1, "cd"}}}},
       {255}},
  };
  for (const auto& scenario : scenarios) play(scenario);
}

TEST(SpareKeyPlanTest, KeysInUseAreBoundAnewTogetherAsManyAsTheWaitingCharactersNeed) {
  const Scenario scenarios[] = {
      {"one character waits: the first key quiet", {255, 254, 253, 252},
       afterFourKeysInUse({{.ms = 6000, .announce = {{2, "i"}}, .writes = {"255:ab>i-"}}})},
      {"four characters wait: two keys, once both are quiet", {255, 254, 253, 252},
       afterFourKeysInUse({{.ms = 6000, .announce = {{2, "ijkl"}}},
                           {.ms = 7000, .announce = {{2, "ijkl"}}, .writes = {"254:cd>kl", "255:ab>ij"}}})},
      {"eight characters wait: three quarters of the keys, not all four", {255, 254, 253, 252},
       afterFourKeysInUse({{.ms = 7000, .announce = {{2, "ijklmnop"}}},
                           {.ms = 8000, .announce = {{2, "ijklmnop"}}, .writes = {"253:ef>mn", "254:cd>kl", "255:ab>ij"}}})},
      {"a quiet key's empty shifted level is no room: it is bound anew whole, with as many keys as needed",
       {255, 254, 253, 252}, kQuietKeyWithAnEmptyShiftedLevel},
  };
  for (const auto& scenario : scenarios) play(scenario);
}

TEST(SpareKeyPlanTest, TypistsWaitingShareTheFreePlacesInTurns) {
  const Scenario scenarios[] = {
      {"one character of each in a turn", {255, 254, 253},
       {{.ms = 0, .announce = {{1, "ABCDEFGHIJ"}, {2, "abcdefghij"}}, .writes = {"253:-->Cc", "254:-->Bb", "255:-->Aa"}}}},
      {"a short text beside a long one gets all it waits for first", {255, 254},
       {{.ms = 0, .announce = {{1, "ABCDEFGHIJ"}, {2, "abc"}}, .writes = {"254:-->cA", "255:-->ab"}}}},
      {"a character both wait for takes one place", {255, 254},
       {{.ms = 0, .announce = {{1, "xAB"}, {2, "xab"}}, .writes = {"254:-->Ab", "255:-->xa"}}}},
      {"the typist served longest ago goes first", {255, 254, 253, 252},
       {{.ms = 0, .announce = {{2, "AB"}}, .writes = {"255:-->AB"}},
        // Typist 2's x goes with typist 1's: it is not served again.
        {.ms = 600, .announce = {{1, "xy"}, {2, "x"}}, .writes = {"254:-->xy"}},
        {.ms = 1200, .announce = {{1, "abcd"}, {2, "EFGH"}}, .writes = {"252:-->Fb", "253:-->Ea"}}}},
      {"a typist silent for longer than its patience waits no more", {255},
       {{.ms = 0, .announce = {{1, "abc"}, {2, "ABC"}}, .writes = {"255:-->aA"}},
        {.ms = 5000, .announce = {{2, "ABC"}}, .writes = {"255:aA>BC"}}}},
      {"a character typed unannounced waits with the others, once", {255, 254},
       {{.ms = 0, .announce = {{1, "ab"}}, .unannounced = "az", .writes = {"254:-->b-", "255:-->za"}}}},
  };
  for (const auto& scenario : scenarios) play(scenario);
}

TEST(SpareKeyPlanTest, ACharacterWithNoKeyIsToldWhenItMayHaveOne) {
  struct Case {
    const char* name;
    Scenario scenario;
    int askedAt;
    std::string bindable;
  };
  const Case cases[] = {
      {"no spare key at all", {"", {}, {}}, 0, "none"},
      {"room: once the gap since the last change has passed",
       {"", {255, 254}, {{.ms = 0, .announce = {{1, "a"}}, .writes = {"255:-->a-"}}}}, 100, "500"},
      {"room: at once when no change was made yet", {"", {255}, {}}, 100, "100"},
      {"no room: once the key used longest ago is quiet",
       {"", {255, 254, 253, 252}, afterFourKeysInUse({{.ms = 5000, .announce = {{2, "i"}}}})}, 5000, "6000"},
      {"no room: once as many keys are quiet as are bound anew together",
       {"", {255, 254, 253, 252}, afterFourKeysInUse({{.ms = 5000, .announce = {{2, "ijklmnop"}}}})}, 5000, "8000"},
      {"no room: a quiet key's empty shifted level is none",
       {"", {255, 254, 253, 252}, {kQuietKeyWithAnEmptyShiftedLevel.begin(), kQuietKeyWithAnEmptyShiftedLevel.begin() + 5}},
       5500, "7000"},
      // Typist 3 waited for eight characters from 4.4 s and went; typist 2's character at 5.45 s waits for the
      // first key to go quiet, not for as many as typist 3's characters would have needed.
      {"no room: a typist gone past its patience is not waited for",
       {"",
        {255, 254, 253, 252, 251},
        {{.ms = 0, .announce = {{1, "abcdefgh"}}, .writes = {"252:-->gh", "253:-->ef", "254:-->cd", "255:-->ab"}},
         {.ms = 1000, .pressed = {255}},
         {.ms = 2000, .pressed = {254}},
         {.ms = 3000, .pressed = {253}},
         {.ms = 3500, .pressed = {252}},
         {.ms = 4000, .announce = {{1, "z"}}, .writes = {"251:-->z-"}},
         {.ms = 4400, .announce = {{3, "klmnopqr"}}},  // within the gap since the last change
         {.ms = 5000, .announce = {{2, "s"}}, .writes = {"251:z->zs"}},
         {.ms = 5450, .announce = {{2, "u"}}}}},  // within the gap again
       5450, "6000"},
      {"every key held: a quiet time from now",
       {"", {255}, {{.ms = 0, .announce = {{1, "ab"}}, .writes = {"255:-->ab"}}}, {255}}, 2000, "7000"},
  };
  for (const auto& c : cases) {
    const Plan plan = play(c.scenario);
    EXPECT_EQ(msOf(plan.whenBindable(at(c.askedAt), c.scenario.held)), c.bindable) << c.name;
  }
}

TEST(SpareKeyPlanTest, AControllersKeyTakesASpareKeyElseTheOneQuietLongest) {
  struct Press {
    int ms;
    char symbol;
    std::string result;  // "255 255:-->xx": the key and the write first; "255": bound already; "later 5000"
    Plan::HeldKeys held{};
  };
  const Press presses[] = {
      {0, 'x', "255 255:-->xx"},
      {10, 'x', "255"},
      {20, 'y', "254 254:-->yy"},
      {4999, 'z', "later 5000"},
      {5000, 'z', "255 255:xx>zz"},
      {6000, 'w', "later 10000", {254}},
      {6000, 'w', "254 254:yy>ww"},
  };
  Plan plan = planWithSpareKeys({255, 254});
  for (const auto& press : presses) {
    const auto key = plan.bindKey(Plan::Symbol(press.symbol), at(press.ms), press.held);
    const std::string result = key.keycode == 0 ? "later " + msOf(key.freeAt)
                                                : std::to_string(key.keycode) + (key.write ? " " + describe(*key.write) : "");
    EXPECT_EQ(result, press.result) << press.symbol << " at " << press.ms << " ms";
  }
  EXPECT_EQ(msOf(planWithSpareKeys({}).bindKey('x', at(0), {}).freeAt), "none") << "no spare key at all";
}

// A key a controller presses that no layout has is bound for it like a typist's character: announced again
// before its first press, both levels at once, and again when it is bound anew.
TEST(SpareKeyPlanTest, AKeyBoundForAControllersKeyIsPressedOnlyAfterItsSecondAnnouncement) {
  Plan plan = planWithSpareKeys({255});
  ASSERT_EQ(plan.bindKey('x', at(0), {}).keycode, 255u);
  EXPECT_EQ(beforePressing(plan, 255, 0, 10), "wait 20");
  EXPECT_EQ(beforePressing(plan, 255, 1, 20), "255:xx>xx");
  EXPECT_EQ(beforePressing(plan, 255, 0, 21), "") << "announced again already";
  const auto rebound = plan.bindKey('y', at(5021), {});
  ASSERT_EQ(rebound.keycode, 255u);
  ASSERT_TRUE(rebound.write);
  EXPECT_EQ(beforePressing(plan, 255, 0, 5030), "wait 5041");
  EXPECT_EQ(beforePressing(plan, 255, 0, 5041), "255:yy>yy");
}

TEST(SpareKeyPlanTest, ANewlyBoundLevelIsPressedOnlyAfterItsSecondAnnouncement) {
  Plan plan = planWithSpareKeys({255, 254});
  plan.expect(1, symbols("abc"), at(0));
  ASSERT_EQ(describe(plan.bindWanted(at(0), {})), (std::vector<std::string>{"254:-->c-", "255:-->ab"}));
  struct Press {
    int ms;
    unsigned keycode;
    int level;
    std::string result;  // "wait 20", or the announcements made first
    std::vector<std::string> fill{};  // characters bound before the press (a change of its own)
  };
  const Press presses[] = {
      {10, 255, 0, "wait 20"},
      {19, 255, 1, "wait 20"},
      {20, 255, 0, "254:c->c- 255:ab>ab"},  // every binding due, in one announcement
      {21, 254, 0, ""},
      {600, 254, 0, "", {"254:c->cd"}},  // the first level was there before
      {610, 254, 1, "wait 620"},
      {620, 254, 1, "254:cd>cd"},
      {621, 38, 0, ""},  // not a spare key
  };
  for (const auto& press : presses) {
    if (!press.fill.empty()) {
      plan.expect(1, symbols("d"), at(press.ms));
      EXPECT_EQ(describe(plan.bindWanted(at(press.ms), {})), press.fill);
    }
    EXPECT_EQ(beforePressing(plan, press.keycode, press.level, press.ms), press.result)
        << "key " << press.keycode << " level " << press.level << " at " << press.ms;
  }
}

TEST(SpareKeyPlanTest, KeysAreGivenBackAllAtOnceOnceNoneHasBeenUsedForTheQuietTime) {
  Plan plan = play({"", {255, 254}, {{.ms = 0, .announce = {{1, "abc"}}, .writes = {"254:-->c-", "255:-->ab"}}}});
  EXPECT_EQ(msOf(plan.used(255, at(1000))), "6000") << "a check of quiet keys is due";
  EXPECT_EQ(msOf(plan.used(254, at(2000))), "7000");
  EXPECT_EQ(msOf(plan.used(38, at(2000))), "none") << "not a spare key";
  const struct {
    int ms;
    Plan::HeldKeys held;
    bool quiet;
    std::string nextCheck;
  } checks[] = {
      {6000, {}, false, "7000"},      // one key still in use: again when it goes quiet
      {7000, {254}, false, "12000"},  // held: its quiet time starts when it is let go of
      {7000, {}, true, "12000"},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(plan.allQuiet(at(check.ms), check.held), check.quiet) << check.ms;
    EXPECT_EQ(msOf(plan.nextQuietCheck(at(check.ms))), check.nextCheck) << check.ms;
  }
  EXPECT_EQ(msOf(plan.quietFrom()), "7000") << "when the sink going waits till";
  EXPECT_EQ(describe(plan.unbindAll()), (std::vector<std::string>{"254:c->--", "255:ab>--"}));
  EXPECT_TRUE(plan.bindings().empty());
  EXPECT_EQ(msOf(plan.nextQuietCheck(at(7000))), "none");
  EXPECT_EQ(msOf(plan.quietFrom()), "none");
}

// A layout loaded meanwhile gave one of the keys just bound another symbol: the key is the layout's, and what
// it was to hold goes on another key at once, in the change made again.
TEST(SpareKeyPlanTest, AKeyALayoutTookOverIsLeftToItAndItsCharactersGoElsewhereAtOnce) {
  Plan plan = play({"", {255, 254, 253}, {{.ms = 0, .announce = {{1, "abcd"}}, .writes = {"254:-->cd", "255:-->ab"}}}});
  plan.keymapRead({253}, [](const Plan::Binding& binding) { return binding.keycode != 254; });
  ASSERT_EQ(plan.bindings().size(), 1u);
  EXPECT_EQ(plan.bindings().front().keycode, 255u);
  EXPECT_EQ(plan.spareKeys(), std::vector<unsigned>{253});
  EXPECT_TRUE(plan.bindWanted(at(0), {}).empty()) << "within the gap";
  EXPECT_EQ(describe(plan.bindWantedAgain(at(0), {})), std::vector<std::string>{"253:-->cd"});
}

}  // namespace
}  // namespace kelvarin::platform
