/*
 * Checks whether a focused element takes typed text and where its caret lies, and how the command
 * line of a desktop entry becomes a program with arguments. TextFocusWatcher reads the element
 * from a fake source and places it on the display rectangle passed to current(), giving the caret
 * as fractions of that display. DesktopEntryCommand works in stages: split() makes words, expand()
 * replaces the field codes in them, and resolve() finds the program on disk.
 */
#include <gtest/gtest.h>

#include "KelvarinHostKit/DesktopEntryCommand.h"
#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinPlatform/Fake/FakeTextFocusSource.h"

namespace kelvarin {
namespace {

using platform::FocusedElement;

// Text roles count whatever the editable flag says, buttons and sliders do not count even when
// editable, and combo boxes, table cells and the empty role follow the flag.
TEST(TextFocusWatcher, RolesDecideWhetherTextIsTyped) {
  const struct {
    const char* role;
    bool editable;
    bool active;
  } cases[] = {
      {"entry", false, true},        {"text", false, true},          {"password text", false, true},
      {"document text", false, true}, {"combo box", true, true},      {"combo box", false, false},
      {"push button", true, false},  {"toggle button", true, false}, {"check box", true, false},
      {"slider", true, false},       {"radio button", true, false},  {"table cell", true, true},
      {"table cell", false, false},  {"", true, true},               {"", false, false},
  };
  platform::FakeTextFocusSource source;
  TextFocusWatcher watcher(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.role << "\" editable " << c.editable);
    source.focused = FocusedElement{c.role, c.editable, platform::InputRect{10, 10, 2, 16}, std::nullopt};
    const auto payload = watcher.current({0, 0, 1000, 800});
    EXPECT_EQ(payload.active, c.active);
    // Equality with a bare payload proves that no caret is passed on, although the source gives
    // bounds for every role.
    if (!c.active) EXPECT_EQ(payload, TextFocusPayload{.active = false});
  }
  source.focused.reset();
  EXPECT_EQ(watcher.current({0, 0, 1000, 800}), TextFocusPayload{.active = false});
}

TEST(TextFocusWatcher, CaretSecureAndFrameFallback) {
  platform::FakeTextFocusSource source;
  TextFocusWatcher watcher(source);
  const platform::InputRect display{0, 0, 1000, 800};

  // On the 1000 x 800 display: x (98 - 2) / 1000 = 0.096, y (198 - 2) / 800 = 0.245, width (4 + 4)
  // / 1000 = 0.008, height (20 + 4) / 800 = 0.03.
  source.focused = FocusedElement{"password text", true, platform::InputRect{98, 198, 4, 20}, std::nullopt};
  auto payload = watcher.current(display);
  EXPECT_EQ(payload.isSecure, true);
  ASSERT_TRUE(payload.caret);
  // Grown by 2 points on every side.
  EXPECT_DOUBLE_EQ(payload.caret->x, 0.096);
  EXPECT_DOUBLE_EQ(payload.caret->y, 0.245);
  EXPECT_DOUBLE_EQ(payload.caret->width, 0.008);
  EXPECT_DOUBLE_EQ(payload.caret->height, 0.03);

  // A zero-height caret falls back to the element's frame, capped at 400 × 40.
  source.focused = FocusedElement{"text", true, platform::InputRect{5, 5, 0, 0}, platform::InputRect{100, 200, 1000, 600}};
  // The 1000 x 600 frame is first cut to 400 x 40 and then grown, which gives 404 x 44 starting at
  // 100 - 2 = 98.
  payload = watcher.current({0, 0, 2000, 1000});
  EXPECT_FALSE(payload.isSecure);
  ASSERT_TRUE(payload.caret);
  EXPECT_DOUBLE_EQ(payload.caret->x, 98.0 / 2000);
  EXPECT_DOUBLE_EQ(payload.caret->width, 404.0 / 2000);
  EXPECT_DOUBLE_EQ(payload.caret->height, 44.0 / 1000);

  // A caret 1 point short of the display still reaches it and is clipped; one on another display does not.
  source.focused = FocusedElement{"entry", true, platform::InputRect{1001, 100, 2, 16}, std::nullopt};
  payload = watcher.current(display);
  ASSERT_TRUE(payload.caret);
  // Growing 1001..1003 gives 999..1005, which overlaps the display by one point; cut at 1000, the
  // right edge is exactly 1.0.
  EXPECT_DOUBLE_EQ(payload.caret->x + payload.caret->width, 1.0);
  source.focused->caretBounds = platform::InputRect{1500, 100, 2, 16};
  EXPECT_EQ(watcher.current(display), (TextFocusPayload{.active = true}));
  // A display without size: active, no caret.
  EXPECT_EQ(watcher.current({0, 0, 0, 800}), (TextFocusPayload{.active = true}));
}

TEST(DesktopEntryCommand, SplitsByTheEntryQuotingRules) {
  EXPECT_EQ(DesktopEntryCommand::split(R"(editor --new "my file.txt"  -x)"),
            (std::vector<std::string>{"editor", "--new", "my file.txt", "-x"}));
  // An empty pair of quotes still makes a word of its own.
  EXPECT_EQ(DesktopEntryCommand::split(R"(sh "a \"quoted\" \$HOME \\ \` x" "")"),
            (std::vector<std::string>{"sh", R"(a "quoted" $HOME \ ` x)", ""}));
  // Quotes do not end a word: the quoted part joins the text on both sides.
  EXPECT_EQ(DesktopEntryCommand::split(R"(a"b c"d)"), (std::vector<std::string>{"ab cd"}));
  // An unclosed quote gives no result at all, while blank input gives an empty list.
  EXPECT_FALSE(DesktopEntryCommand::split(R"(editor "open)"));
  EXPECT_EQ(DesktopEntryCommand::split("  "), std::vector<std::string>{});
}

TEST(DesktopEntryCommand, ExpandsFieldCodesWithoutFiles) {
  platform::DesktopEntry entry;
  entry.icon = "editor-icon";
  entry.path = "/usr/share/applications/editor.desktop";
  // A word that expands to nothing is dropped, as with %f, %U and "%d%n", but --x=%v keeps its own
  // text and becomes --x=. The single word %i grows into two.
  const auto words = *DesktopEntryCommand::split(R"(editor %f %U "100%%" %i %c --class=%k "%d%n" --x=%v)");
  EXPECT_EQ(DesktopEntryCommand::expand(words, entry, "编辑器"),
            (std::vector<std::string>{"editor", "100%", "--icon", "editor-icon", "编辑器",
                                      "--class=/usr/share/applications/editor.desktop", "--x="}));
  entry.icon.clear();
  EXPECT_EQ(DesktopEntryCommand::expand({"editor", "%i"}, entry, "x"), std::vector<std::string>{"editor"});
}

TEST(DesktopEntryCommand, ResolvesOnlyAbsoluteProgramsAndFolders) {
  EXPECT_EQ(DesktopEntryCommand::resolve("sh", "relative:/nonexistent:/bin"), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(DesktopEntryCommand::resolve("/bin/sh", ""), std::filesystem::path("/bin/sh"));
  EXPECT_FALSE(DesktopEntryCommand::resolve("./sh", "/bin"));
  // Empty entries and a dot stand for the current folder in a search path, so they are skipped.
  EXPECT_FALSE(DesktopEntryCommand::resolve("sh", "::."));
  EXPECT_FALSE(DesktopEntryCommand::resolve("/etc/passwd", ""));  // not executable
}

}  // namespace
}  // namespace kelvarin
