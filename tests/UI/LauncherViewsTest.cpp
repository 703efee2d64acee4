#include <gtest/gtest.h>

#include "KelvarinClient/LauncherController.h"
#include "KelvarinClient/LauncherViews.h"
#include "UITestSupport.h"

namespace kelvarin::launcher {
namespace {

using namespace ui;

class LauncherViewsTest : public ::testing::Test {
 protected:
  platform::RgbaImage render() {
    context->frame(kWindowWidth, kWindowHeight, 1, content);
    return rig.render(*context, kWindowWidth, kWindowHeight);
  }
  void twoCards() {
    state.devices = {{"relay:123456789", "123·456·789", "跨网络", "发送局域网开机信号（AA:BB:CC:DD:EE:FF）"},
                     {"relay:987654321", "987·654·321", "跨网络", std::nullopt}};
    state.localRunning = true;
    state.localDeviceCode = "555·000·111";
    state.localAccessCodeText = bulletsFor("4821");
  }

  testing::UIRig rig;
  LauncherWindowViewState state;
  std::unique_ptr<UIContext> context = rig.makeContext();
  UIContext::Content content = [this](Frame& frame) { return launcherWindow(state, frame); };
};

TEST_F(LauncherViewsTest, WindowGoldensEmptyAndWithCards) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-empty"));
  twoCards();
  state.feedback = "已发送唤醒信号到 123·456·789";
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-cards"));
  // Only the card with a MAC address has a wake button.
  EXPECT_TRUE(context->hitMap().control("wake.relay:123456789"));
  EXPECT_FALSE(context->hitMap().control("wake.relay:987654321"));
}

TEST_F(LauncherViewsTest, SheetGoldens) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  state.prompt = LauncherPromptViewState{"连接 123·456·789", "123·456·789", "", true, nullptr, nullptr};
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-prompt"));
  state.prompt.reset();
  state.settings = LauncherSettingsViewState{};
  state.settings->hdr = true;
  state.settings->version = "7.1.0";
  state.settings->wolFeedback = "失败：无效的 MAC 地址";
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-settings"));
}

TEST_F(LauncherViewsTest, TypingAndReturnStartAndTheWarningFollowsTheState) {
  std::vector<std::string> edits;
  int starts = 0;
  state.inputFocus = true;
  state.onInputEdited = [&](const std::string& text) { edits.push_back(text); };
  state.onStart = [&] { ++starts; };
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  context->scriptText("123456789");
  context->scriptKey(UIKey::enter);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(edits.back(), "123456789");
  EXPECT_EQ(starts, 1);
  // A disabled connect button does nothing; an enabled one starts.
  context->scriptClick(context->hitMap().control("connect")->rect);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(starts, 1);
  state.connectEnabled = true;
  state.showsRelayWarning = true;
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_TRUE(context->hitMap().find("还没有中继服务器：在“设置”里填写"));
  context->scriptClick(context->hitMap().control("connect")->rect);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(starts, 2);
}

TEST_F(LauncherViewsTest, DigitsShowGroupedWhileTheFieldIsEdited) {
  std::vector<std::string> edits;
  state.inputFocus = true;
  state.formatInput = [](std::string_view text) { return LauncherController::format(text); };
  state.onInputEdited = [&](const std::string& text) { edits.push_back(text); };
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  // The field keeps the focus throughout: each step types into what the one before left.
  const std::pair<const char*, const char*> steps[] = {
      {"1234", "123 4"}, {"56789", "123 456 789"}, {"0", "123 456 789"}, {"-", "123 456 789"}};
  for (const auto& [typed, shown] : steps) {
    context->scriptText(typed);
    context->runScript(kWindowWidth, kWindowHeight, 1, content);
    EXPECT_EQ(state.input, shown) << typed;
  }
  context->scriptKey(UIKey::backspace);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(state.input, "123 456 78");
  // A letter leaves the text as typed.
  context->scriptText("x");
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(state.input, "123 456 78x");
  EXPECT_EQ(edits.back(), "123 456 78x");
}

TEST_F(LauncherViewsTest, PromptTakesFocusTrimsAndEscapeCancels) {
  std::vector<std::string> codes;
  int cancels = 0;
  const auto freshPrompt = [&] {
    state.prompt = LauncherPromptViewState{"t", "s", "", true, [&](const std::string& c) { codes.push_back(c); },
                                           [&] { ++cancels; }};
    // Shown, then the field takes the keyboard on the next frame.
    context->frame(kWindowWidth, kWindowHeight, 1, content);
    context->frame(kWindowWidth, kWindowHeight, 1, content);
  };
  // The field has the keyboard at once; the code goes on trimmed, inner spaces kept.
  freshPrompt();
  context->scriptText(" 48 29 ");
  context->scriptKey(UIKey::enter);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(codes, std::vector<std::string>{"48 29"});
  // Spaces only: Return does nothing and the button is disabled.
  state.prompt.reset();
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  freshPrompt();
  context->scriptText("   ");
  context->scriptKey(UIKey::enter);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(codes.size(), 1u);
  context->scriptClick(context->hitMap().control("prompt.connect")->rect);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(codes.size(), 1u);
  // The window below the sheet takes no clicks.
  int opened = 0;
  state.onOpenSettings = [&] { ++opened; };
  context->scriptClick(context->hitMap().control("设置")->rect);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(opened, 0);
  // Escape in a fresh prompt cancels.
  state.prompt.reset();
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  freshPrompt();
  context->scriptKey(UIKey::escape);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(codes.size(), 1u);
}

TEST_F(LauncherViewsTest, CardContextMenuForgetsTheRightDevice) {
  twoCards();
  std::vector<std::string> forgotten;
  state.onForget = [&](const std::string& id) { forgotten.push_back(id); };
  context->frame(kWindowWidth, kWindowHeight, 1, content);
  const auto second = context->hitMap().control("connect.relay:987654321");
  ASSERT_TRUE(second);
  // A right click on the card (left of its connect button) opens its menu.
  context->scriptClick(second->rect.x - 80, second->rect.midY(), 1);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  const auto forget = context->hitMap().control("忘记这台设备");
  ASSERT_TRUE(forget);
  context->scriptClick(forget->rect);
  context->runScript(kWindowWidth, kWindowHeight, 1, content);
  EXPECT_EQ(forgotten, std::vector<std::string>{"relay:987654321"});
}

TEST(LauncherRules, BulletsAndWakeLength) {
  EXPECT_EQ(bulletsFor("4821"), "••••••");
  EXPECT_EQ(bulletsFor("48213377"), "••••••••");
  const std::pair<const char*, bool> wake[] = {
      {"AABBCCDDEEF", false}, {"AABBCCDDEEFF", true}, {"AA:BB:CC:DD:EE:F", true}, {"            ", false}};
  for (const auto& [mac, enabled] : wake) EXPECT_EQ(canSendWake(mac), enabled) << mac;
}

}  // namespace
}  // namespace kelvarin::launcher
