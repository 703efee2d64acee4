// The client's usage text, the interface's string table and the HUD's menus and status panel speak of this
// system's things only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ForeignPlatformWords.h"
#include "KelvarinClient/ClientHUDState.h"
#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/HUDModel.h"
#include "KelvarinCore/UIStringTable.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin {
namespace {

// The matcher returns the word it found, or nothing. Case counts, so MAC is let through, and so
// are longer words such as Machine. An apostrophe or an underscore ends a word: Mac's and
// Privacy_Accessibility both match. Numbers follow the same rule, so -12909 is found but -120000
// and -1200 are not.
TEST(ForeignPlatformWordsTest, MatchesWholeWordsOnly) {
  const struct {
    std::string text;
    std::optional<std::string> word;
  } cases[] = {
      {"锁定远端 Mac", "Mac"},
      {"share this Mac's screen", "Mac"},
      {"切换应用 (Cmd+Tab)", "Cmd"},
      {"按 Ctrl+Option 退出", "Option"},
      {"按 ⌃⌥Esc 立即恢复", "⌥"},
      {"install ~/Library/LaunchAgents/com.kelvarin.host.plist", "LaunchAgents"},
      {"在那台电脑的菜单栏里", "菜单栏"},
      {"CGVirtualDisplayMode 构造器不可用", "CGVirtualDisplayMode"},
      {"MacBrand options, commands, Machine, MAC 地址, Optional", std::nullopt},
      {"锁定远端电脑 (Ctrl+Alt+Esc)", std::nullopt},
      {"no settings pane to open (Privacy_Accessibility)", "Accessibility"},
      {"decoder configuration failed: CMVideoFormatDescription creation failed (-12710)", "CMVideoFormatDescription"},
      {"video decoding failed (-12909)", "-12909"},
      {"[12:00:01.120] 1280x720, 12 frames, -1200 ms, -120000, -12.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::foreignPlatformWord(c.text), c.word) << c.text;
}

// Collects the texts a user can meet into one list and runs the matcher over it at the end, so a
// new menu or panel is covered only once its texts are added to that list.
TEST(ClientPlatformWordsTest, UsageStringTableMenusAndPanelsNameNothingOfAnotherSystem) {
  auto main = std::make_shared<DispatchQueue>("test.words.main");
  ManualTaskScheduler scheduler;
  auto state = ClientHUDState::create(main, scheduler);
  std::vector<std::string> texts{ClientOptions::usage()};
  for (const auto text : uiStringTable()) texts.emplace_back(text);
  const auto addMenus = [&] {
    for (const auto& menu : {hud::hudDisplayMenu(*state), hud::hudCommandMenu(*state), hud::hudClipboardMenu(*state)}) {
      for (const auto& section : menu) {
        texts.push_back(section.header);
        for (const auto& item : section.items) texts.push_back(item.text);
      }
    }
  };
  addMenus();
  // The menus are built from the state, so they are collected a second time with these values
  // changed. Labels that appear only in one of the two states are then both in the list.
  state->hostOffersHDR10 = true;
  state->virtualDisplayActive = true;
  state->targetFPS = 120;
  state->colorMode = VideoColorMode::yuv444;
  state->localCursorEnabled = false;
  addMenus();
  // The live phase is left out of this list; the phases named here must have panel content, or the
  // test stops at the assertion.
  for (const auto& phase : {ClientSessionPhase::connecting(), ClientSessionPhase::authenticating(),
                            ClientSessionPhase::awaitingApproval(), ClientSessionPhase::reconnecting(1, 2),
                            ClientSessionPhase::failed("x")}) {
    const auto content = hud::hudStatusContent(phase, "host");
    ASSERT_TRUE(content);
    texts.push_back(content->headline);
    // A panel without a second line adds an empty string, in which no word is found.
    texts.push_back(content->secondary.value_or(""));
    texts.insert(texts.end(), content->buttons.begin(), content->buttons.end());
  }
  for (const auto& text : texts) EXPECT_EQ(testing::foreignPlatformWord(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kelvarin
