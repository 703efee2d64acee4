// Key presses and the text the window system reports apart from them: every press that goes out goes once
// with at most one text, text without a press of its own goes out on its own, the keys of a composition stay
// here, and a release goes out only after its press did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvarinPlatform/KeyTextJoiner.h"

namespace kelvarin::platform {
namespace {

// One report to the joiner: characters announced ('c'), a key press of a usage passed on ('k') or taken into a
// composition ('m'), a key release ('u'), text ('t'), the press taken elsewhere ('x'), anything else or the
// end of a batch ('f'), the window gone ('z').
struct Report {
  char what;
  std::uint32_t usage = 0;
  std::string text;
};

// What went out, as "k4:é" for a press with its text, "u4" for a release and "t:你" for text alone.
std::vector<std::string> join(const std::vector<Report>& reports) {
  KeyTextJoiner joiner;
  std::vector<std::string> out;
  joiner.onEvent = [&](const LocalInputEvent& event) {
    switch (event.kind) {
      case LocalInputEvent::Kind::keyDown: out.push_back("k" + std::to_string(event.usage) + ":" + event.text); break;
      case LocalInputEvent::Kind::keyUp: out.push_back("u" + std::to_string(event.usage)); break;
      default: out.push_back("t:" + event.text); break;
    }
  };
  for (const Report& report : reports) {
    switch (report.what) {
      case 'c': joiner.characters(report.text); break;
      case 'k': joiner.keyDown(LocalInputEvent{.kind = LocalInputEvent::Kind::keyDown, .usage = report.usage}); break;
      case 'm': joiner.composingKeyDown(); break;
      case 'u': joiner.keyUp(LocalInputEvent{.kind = LocalInputEvent::Kind::keyUp, .usage = report.usage}); break;
      case 't': joiner.text(report.text); break;
      case 'x': joiner.keyTaken(); break;
      case 'f': joiner.flush(); break;
      case 'z': joiner.clear(); break;
    }
  }
  joiner.flush();
  return out;
}

struct Case {
  const char* name;
  std::vector<Report> reports;
  std::vector<std::string> out;
};

TEST(KeyTextJoinerTest, PressesAndTextGoOutOnceInOrder) {
  const Case cases[] = {
      {"characters read from the key event", {{'c', 0, "a"}, {'k', 4}}, {"k4:a"}},
      {"a key that types nothing", {{'c', 0, ""}, {'k', 225}}, {"k225:"}},
      {"a press without characters", {{'k', 4}, {'t', 0, "x"}}, {"k4:", "t:x"}},
      {"characters of a key the window system has no press for", {{'c', 0, "Ж"}, {'f'}}, {"t:Ж"}},
      {"an input method's commit", {{'t', 0, "你好"}}, {"t:你好"}},
      {"a press with its characters takes no text", {{'c', 0, "a"}, {'k', 4}, {'t', 0, "x"}}, {"k4:a", "t:x"}},
      {"characters with no press, then a key", {{'c', 0, "Ж"}, {'c', 0, "b"}, {'k', 5}}, {"t:Ж", "k5:b"}},
      {"text after characters that found no press", {{'c', 0, "ä"}, {'t', 0, "中"}}, {"t:ä", "t:中"}},
      {"the press taken by a sheet takes its characters along", {{'c', 0, "1"}, {'x'}, {'f'}}, {}},
      {"empty text is nothing", {{'t', 0, ""}, {'k', 4}, {'t', 0, ""}}, {"k4:"}},
      {"nothing after the window went", {{'c', 0, "a"}, {'z'}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.reports), c.out) << c.name;
}

TEST(KeyTextJoinerTest, AComposingKeyTypesNothingOfItsOwnAndItsReleaseStaysHereToo) {
  const Case cases[] = {
      // Compose, ', e: every key stays; the sequence's character goes as text.
      {"a whole sequence", {{'m'}, {'u', 230}, {'m'}, {'u', 52}, {'m'}, {'t', 0, "é"}, {'u', 8}}, {"t:é"}},
      {"a sequence that ends in nothing", {{'m'}, {'m'}, {'u', 20}, {'u', 230}}, {}},
      // AltGr passed on, the dead key under it taken, AltGr let go first.
      {"a modifier let go in the middle of a sequence", {{'c', 0, ""}, {'k', 230}, {'m'}, {'u', 230}, {'u', 52}},
       {"k230:", "u230"}},
      {"characters that found no press go before the composing key's text",
       {{'c', 0, "Ж"}, {'m'}, {'t', 0, "ë"}}, {"t:Ж", "t:ë"}},
      // A key down on the other side whose repeats the window system took keeps its release.
      {"a key that went out before it was taken", {{'c', 0, "o"}, {'k', 18}, {'m'}, {'u', 18}}, {"k18:o", "u18"}},
      {"a release whose press never went out", {{'u', 4}}, {}},
      {"a release goes once", {{'k', 4}, {'u', 4}, {'u', 4}}, {"k4:", "u4"}},
      {"repeats of a key that went out", {{'k', 4}, {'k', 4}, {'u', 4}}, {"k4:", "k4:", "u4"}},
      {"no release after the window went", {{'k', 4}, {'z'}, {'u', 4}}, {"k4:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.reports), c.out) << c.name;
}

}  // namespace
}  // namespace kelvarin::platform
