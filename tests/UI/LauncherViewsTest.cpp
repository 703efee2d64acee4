// The launcher window as the program draws it from a real controller's model, rendered offscreen against
// goldens, and driven by scripted input: typing, the sheets, and the menus inside the settings sheet.
#include <gtest/gtest.h>

#include "Client/LauncherTestSupport.h"
#include "KelvarinClient/LauncherViews.h"
#include "UITestSupport.h"

namespace kelvarin::launcher {
namespace {

using namespace ui;

class LauncherViewsTest : public test::LauncherFixture {
 protected:
  LauncherController& launcher() {
    if (!controller_) make();
    if (!screen_) screen_ = std::make_unique<test::LauncherScreen>(*context, *controller_);
    return *controller_;
  }
  test::LauncherScreen& screen() {
    launcher();
    return *screen_;
  }
  platform::RgbaImage render() {
    screen().draw();
    return rig.render(*context, kWindowWidth, kWindowHeight);
  }
  // Two saved devices, the first with a MAC address; this machine's host running with its codes.
  void twoCards() {
    SavedHostEntry second = test::relayEntry("987-654-321");
    second.lastConnected = 1;
    SavedHostEntry first = test::relayEntry("123-456-789");
    first.macAddress = "AA:BB:CC:DD:EE:FF";
    first.lastConnected = 2;
    recent_->record(second);
    recent_->record(first);
    local_ = {.deviceID = "555-000-111", .accessCode = "4821", .running = true};
  }

  testing::UIRig rig;
  std::unique_ptr<UIContext> context = rig.makeContext();
  std::unique_ptr<test::LauncherScreen> screen_;
};

TEST_F(LauncherViewsTest, WindowGoldensEmptyAndWithCards) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  local_ = {};
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-empty"));
  controller_.reset();
  screen_.reset();
  twoCards();
  launcher().wake(recent_->load().front());
  ASSERT_TRUE(receiver_.receive().size() > 0);
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-cards"));
  // Only the card with a MAC address has a wake button.
  EXPECT_TRUE(context->hitMap().control("wake.relay||123-456-789|9500"));
  EXPECT_FALSE(context->hitMap().control("wake.relay||987-654-321|9500"));
}

TEST_F(LauncherViewsTest, SheetGoldens) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  local_ = {};
  recent_->record(test::relayEntry("123-456-789"));
  screen().draw();
  ASSERT_TRUE(screen().click("connect.relay||123-456-789|9500"));
  ASSERT_TRUE(answered([&] { return launcher().pending().has_value(); }));
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-prompt"));
  launcher().accessCodePrompt()->cancel();
  launcher().openSettings();
  LauncherSettingsModel& sheet = *launcher().settings();
  sheet.setHDR(true);
  sheet.wolMAC = "AA:BB:CC:DD:EE:F";
  sheet.sendWake();
  EXPECT_TRUE(testing::matchesGolden(render(), "launcher-settings"));
}

TEST_F(LauncherViewsTest, TypedDigitsShowGroupedAndReturnStarts) {
  local_ = {};
  launcher();
  screen().draw();
  // The field keeps the focus throughout: each step types into what the one before left.
  ASSERT_TRUE(screen().click("deviceCode"));
  const std::pair<const char*, const char*> steps[] = {
      {"1234", "123 4"}, {"56789", "123 456 789"}, {"0", "123 456 789"}, {"-", "123 456 789"}};
  for (const auto& [typed, shown] : steps) {
    screen().type(typed);
    EXPECT_EQ(launcher().input(), shown) << typed;
  }
  screen().press(UIKey::backspace);
  EXPECT_EQ(launcher().input(), "123 456 78");
  // A letter leaves the text as typed.
  screen().type("x");
  EXPECT_EQ(launcher().input(), "123 456 78x");
  screen().press(UIKey::backspace);
  screen().type("9");
  // Return starts: with no relay known, the settings sheet comes up.
  screen().press(UIKey::enter);
  EXPECT_TRUE(launcher().showSettings());
  EXPECT_TRUE(screen().hitMap().control("settings.done"));
}

TEST_F(LauncherViewsTest, TheWindowBelowASheetTakesNoClicks) {
  recent_->record(test::relayEntry("123-456-789"));
  screen().draw();
  ASSERT_TRUE(screen().click("connect.relay||123-456-789|9500"));
  ASSERT_TRUE(answered([&] { return launcher().pending().has_value(); }));
  screen().draw();
  ASSERT_TRUE(screen().click("设置"));
  EXPECT_FALSE(launcher().showSettings());
  EXPECT_TRUE(launcher().pending());
}

TEST_F(LauncherViewsTest, AMenuInTheSettingsSheetOpensAndEscapeClosesItBeforeTheSheet) {
  launcher().openSettings();
  screen().draw();
  // One click opens the frame-rate menu, and it is drawn without any further input.
  ASSERT_TRUE(screen().click("setting.fps"));
  ASSERT_TRUE(screen().hitMap().control("120（高刷）")) << "the menu did not open";
  // Escape closes the menu only.
  screen().press(UIKey::escape);
  EXPECT_FALSE(screen().hitMap().control("120（高刷）"));
  EXPECT_TRUE(launcher().showSettings());
  // A choice from the menu is stored.
  ASSERT_TRUE(screen().click("setting.fps"));
  ASSERT_TRUE(screen().click("120（高刷）"));
  EXPECT_EQ(launcher().settings()->values().fps, 120);
  // Escape again closes the sheet.
  screen().press(UIKey::escape);
  EXPECT_FALSE(launcher().showSettings());
}

}  // namespace
}  // namespace kelvarin::launcher
