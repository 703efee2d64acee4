// Key presses and the text the window system reports apart from them: every press goes out once with at
// most one text, and text without a press of its own goes out on its own, in the order typed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvarinPlatform/KeyTextJoiner.h"

namespace kelvarin::platform {
namespace {

// One report to the joiner: characters announced ('c'), a key press of a usage ('k'), text ('t'), the press
// taken elsewhere ('x'), the waiting press let go as a key that begins a composition ('d'), anything else
// ('f'), the end of a batch ('e'), the window gone ('z').
struct Report {
  char what;
  std::uint32_t usage = 0;
  std::string text;
};

// What went out, as "k4:é" for a press with its text and "t:你" for text alone, and "c46" for a press that
// went into a composition.
std::vector<std::string> join(const std::vector<Report>& reports) {
  KeyTextJoiner joiner;
  std::vector<std::string> out;
  joiner.onEvent = [&](const LocalInputEvent& event) {
    out.push_back(event.kind == LocalInputEvent::Kind::keyDown ? "k" + std::to_string(event.usage) + ":" + event.text
                                              : "t:" + event.text);
  };
  joiner.onComposing = [&](const LocalInputEvent& event) { out.push_back("c" + std::to_string(event.usage)); };
  for (const Report& report : reports) {
    switch (report.what) {
      case 'c': joiner.characters(report.text); break;
      case 'k': joiner.keyDown(LocalInputEvent{.kind = LocalInputEvent::Kind::keyDown, .usage = report.usage}); break;
      case 't': joiner.text(report.text); break;
      case 'x': joiner.keyTaken(); break;
      case 'd': joiner.composing(); break;
      case 'f': joiner.flush(); break;
      case 'e': joiner.endBatch(); break;
      case 'z': joiner.clear(); break;
    }
  }
  joiner.flush();
  return out;
}

TEST(KeyTextJoinerTest, PressesAndTextGoOutOnceInOrder) {
  const struct {
    const char* name;
    std::vector<Report> reports;
    std::vector<std::string> out;
  } cases[] = {
      {"characters read from the key event", {{'c', 0, "a"}, {'k', 4}}, {"k4:a"}},
      {"a key that types nothing", {{'c', 0, ""}, {'k', 225}}, {"k225:"}},
      {"text that follows its press", {{'k', 8}, {'t', 0, "é"}}, {"k8:é"}},
      {"a press whose text never comes", {{'k', 4}, {'f'}}, {"k4:"}},
      {"characters of a key the window system has no press for", {{'c', 0, "Ж"}, {'f'}}, {"t:Ж"}},
      {"an input method's commit", {{'t', 0, "你好"}}, {"t:你好"}},
      {"a second text is not the press's", {{'k', 8}, {'t', 0, "é"}, {'t', 0, "x"}}, {"k8:é", "t:x"}},
      {"a press with its characters takes no text", {{'c', 0, "a"}, {'k', 4}, {'t', 0, "x"}}, {"k4:a", "t:x"}},
      {"a press without characters after one with them", {{'k', 4}, {'c', 0, "b"}, {'k', 5}}, {"k4:", "k5:b"}},
      {"characters with no press, then a key", {{'c', 0, "Ж"}, {'c', 0, "b"}, {'k', 5}}, {"t:Ж", "k5:b"}},
      {"text after characters that found no press", {{'c', 0, "ä"}, {'t', 0, "中"}}, {"t:ä", "t:中"}},
      {"the press taken by a sheet takes its characters along", {{'c', 0, "1"}, {'x'}, {'f'}}, {}},
      {"empty text is nothing", {{'t', 0, ""}, {'k', 4}, {'t', 0, ""}}, {"k4:"}},
      {"nothing after the window went", {{'k', 4}, {'c', 0, "a"}, {'z'}}, {"k4:"}},
      // A dead key's press and its letter's both wait for text (the window system took them); the composed
      // character goes with the last, and the dead key types nothing of its own.
      {"a dead key held while its letter is pressed", {{'k', 46}, {'k', 8}, {'t', 0, "é"}}, {"c46", "k8:é"}},
      {"a dead key let go before its letter", {{'k', 46}, {'e'}, {'d'}, {'e'}, {'k', 8}, {'t', 0, "é"}},
       {"c46", "k8:é"}},
      {"a press the window system took waits past the batch's end", {{'k', 8}, {'e'}, {'t', 0, "é"}}, {"k8:é"}},
      {"characters with no press go out at the batch's end", {{'c', 0, "Ж"}, {'e'}, {'k', 5}}, {"t:Ж", "k5:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.reports), c.out) << c.name;
}

}  // namespace
}  // namespace kelvarin::platform
