// The launcher's flow from the device-code field to a started session: the field's text rules, the
// relay choice, the options built from the stored settings, stored codes and the prompt, the device
// cards' actions, the settings sheet and Wake-on-LAN on a loopback receiver. What the window shows is
// checked where it is drawn: the program's views over the controller's model, in an interface context.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Client/LauncherTestSupport.h"
#include "KelvarinCore/WakeOnLan.h"
#include "KelvarinPlatform/Fake/FakeFontManager.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "Support/Eventually.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using test::relayEntry;

TEST(LauncherText, FormatGroupsNumeralsAndLeavesOtherTextAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"123456789", "123 456 789"},
      {"1234", "123 4"},
      {"123-4", "123 4"},
      {" 12 3-45 ", "123 45"},
      {"123 456 7890", "123 456 789"},  // a tenth digit is dropped
      {"123·456·789", "123·456·789"},   // the middle dot is not a formatting character
      {"123456789a", "123456789a"},
      {"１２３４５６７８９", "１２３ ４５６ ７８９"},  // full-width digits are numerals
      {"٣٤٥", "٣٤٥"},
  };
  for (const auto& [typed, shown] : cases) EXPECT_EQ(LauncherController::format(typed), shown) << typed;
  // Typing a tenth digit into a full field leaves it as it was.
  EXPECT_EQ(LauncherController::format("123 456 7890"), LauncherController::format("123 456 789"));
}

TEST(LauncherText, TargetNeedsExactlyNineNumeralsAndSeparators) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"123 456 789", "123-456-789"},
      {"123-456-789", "123-456-789"},
      {"123·456·789", "123-456-789"},
      {"  123456789\n", "123-456-789"},
      {"１２３４５６７８９", "123-456-789"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12345678", std::nullopt},
      {"12345678a", std::nullopt},
      {"1234567890a", std::nullopt},
      {"123_456_789", std::nullopt},
      {"一二三四五六七八九", std::nullopt},  // numerals, but no device code
  };
  for (const auto& [input, target] : cases) EXPECT_EQ(LauncherController::parseTarget(input), target) << input;
}

TEST(LauncherText, Dotted) {
  EXPECT_EQ(LauncherController::dotted("123-456-789"), "123·456·789");
  EXPECT_EQ(LauncherController::dotted("123 456 789"), "123·456·789");
  EXPECT_EQ(LauncherController::dotted("12-34"), "12-34");
}

TEST(LauncherRelay, CustomRelayFirstThenThisMachinesHost) {
  struct Case {
    const char* name;
    std::string custom, customSecret;
    LocalHostInfo local;
    std::optional<LauncherRelayEndpoint> expected;
  };
  const std::vector<Case> cases = {
      {"custom with secret", " relay.example:9502 ", "s", {}, LauncherRelayEndpoint{"relay.example:9502", "s"}},
      {"custom, empty secret", "relay.example", "", {.relayURL = "other"}, LauncherRelayEndpoint{"relay.example", {}}},
      {"spaces fall back", "   ", "s", {.relayURL = " mine ", .relaySecret = ""},
       LauncherRelayEndpoint{" mine ", std::string("")}},
      {"local without secret", "", "", {.relayURL = "mine"}, LauncherRelayEndpoint{"mine", {}}},
      {"local empty url", "", "", {.relayURL = ""}, std::nullopt},
      {"nothing", "", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    LauncherSettings settings;
    settings.customRelay = c.custom;
    settings.customRelaySecret = c.customSecret;
    EXPECT_EQ(LauncherController::relayEndpoint(settings, c.local), c.expected) << c.name;
  }
}

TEST(LauncherOptions, BuiltFromTheEntryAndTheStoredSettings) {
  const LauncherSettings defaults;
  const ClientOptions o = LauncherController::options(relayEntry("123-456-789"), "482913", defaults);
  EXPECT_EQ(o.host, "");
  EXPECT_EQ(o.controlPort, 9500);
  EXPECT_EQ(o.mediaPort, 9501);
  EXPECT_EQ(o.relayHost, "relay.example");
  EXPECT_EQ(o.relayPort, 9502);
  EXPECT_EQ(o.relaySecret, "rs");
  EXPECT_FALSE(o.relayInsecureTLS);
  EXPECT_EQ(o.deviceID, "123-456-789");
  EXPECT_EQ(o.accessCode, "482913");
  EXPECT_EQ(o.maxWidth, 2560);
  EXPECT_EQ(o.maxHeight, 1600);
  EXPECT_EQ(o.frameRate, 60);
  EXPECT_EQ(o.bitrate, 20'000'000);
  EXPECT_FALSE(o.preferredCodec);
  EXPECT_EQ(o.colorMode, VideoColorMode::yuv420);
  EXPECT_EQ(o.dynamicRange, VideoDynamicRange::sdr8);
  EXPECT_TRUE(o.enableAudio);
  EXPECT_TRUE(o.localCursorEnabled);
  EXPECT_FALSE(o.requestViewOnly);
  EXPECT_FALSE(o.fullscreen);
  EXPECT_FALSE(o.wolMAC);
  EXPECT_TRUE(o.hasTarget());

  struct Case {
    std::string codec;
    bool hdr, text444;
    std::int64_t mbps;
    std::optional<VideoCodec> codecOut;
    VideoColorMode color;
    VideoDynamicRange range;
    std::int64_t bitrate;
  };
  const std::vector<Case> cases = {
      {"av1", true, true, 35, VideoCodec::av1, VideoColorMode::yuv420, VideoDynamicRange::hdr10, 35'000'000},
      {"h265", false, true, 8, VideoCodec::h265, VideoColorMode::yuv444, VideoDynamicRange::sdr8, 8'000'000},
      {"h264", true, false, 12, VideoCodec::h264, VideoColorMode::yuv420, VideoDynamicRange::hdr10, 12'000'000},
      {"hevc", false, false, 0, std::nullopt, VideoColorMode::yuv420, VideoDynamicRange::sdr8, 1'000'000},
      {"auto", false, false, INT64_MAX, std::nullopt, VideoColorMode::yuv420, VideoDynamicRange::sdr8,
       1'000'000'000},
      {"AV1", false, false, -5, std::nullopt, VideoColorMode::yuv420, VideoDynamicRange::sdr8, 1'000'000},
  };
  for (const auto& c : cases) {
    LauncherSettings s;
    s.codecPref = c.codec;
    s.hdr = c.hdr;
    s.text444 = c.text444;
    s.bitrateMbps = c.mbps;
    s.fps = 120;
    s.audio = false;
    s.viewOnly = true;
    const ClientOptions built = LauncherController::options(relayEntry("123 456 789"), "x", s);
    EXPECT_EQ(built.preferredCodec, c.codecOut) << c.codec;
    EXPECT_EQ(built.colorMode, c.color) << c.codec;
    EXPECT_EQ(built.dynamicRange, c.range) << c.codec;
    EXPECT_EQ(built.bitrate, c.bitrate) << c.codec;
    EXPECT_EQ(built.frameRate, 120);
    EXPECT_FALSE(built.enableAudio);
    EXPECT_TRUE(built.requestViewOnly);
    EXPECT_EQ(built.deviceID, "123-456-789");
  }
}

TEST(AccessCodePrompt, SubmitsTheTrimmedCodeAndCancels) {
  std::vector<std::string> submitted;
  int cancels = 0;
  AccessCodePrompt prompt("设备 123·456·789", "123·456·789", true,
                          [&](const std::string& code) { submitted.push_back(code); }, [&] { ++cancels; });
  EXPECT_TRUE(prompt.focused);
  for (const char* blank : {"", "   ", "\t "}) {
    prompt.code = blank;
    EXPECT_FALSE(prompt.canSubmit()) << blank;
    prompt.submit();
  }
  EXPECT_TRUE(submitted.empty());
  prompt.code = "  48 29 13 \n";
  EXPECT_TRUE(prompt.canSubmit());
  prompt.submit();
  ASSERT_EQ(submitted, std::vector<std::string>{"48 29 13"});
  prompt.cancel();
  EXPECT_EQ(cancels, 1);
}

class LauncherFlowTest : public test::LauncherFixture {
 protected:
  void typeAndReturn(const std::string& text) {
    controller_->setInput(text);
    controller_->start();
  }
  // The window drawn from the controller made by `make()`.
  test::LauncherScreen& screen() {
    if (!screen_) screen_ = std::make_unique<test::LauncherScreen>(context_, *controller_);
    return *screen_;
  }

  platform::FakeFontManager fonts_;
  UIFontLibrary library_{fonts_};
  ManualClock uiClock_;
  ui::UIContext context_{library_, uiClock_};
  std::unique_ptr<test::LauncherScreen> screen_;
};

TEST_F(LauncherFlowTest, NineDigitsAndReturnWithAStoredCodeStartAtOnce) {
  storeCode("relay||123-456-789|9500", "482913");
  preferences_->setValue(LauncherSettings::fpsKey, 30);
  auto& launcher = make();
  EXPECT_EQ(presenter_->shows, 1);
  screen().draw();
  EXPECT_TRUE(screen().shows("在另一台电脑上打开 Kelvarin"));  // no saved device yet
  typeAndReturn("123456789");
  EXPECT_EQ(launcher.input(), "123 456 789");
  ASSERT_TRUE(answered([&] { return !launched_.empty(); }));
  ASSERT_EQ(launched_.size(), 1u);
  const ClientOptions& o = launched_[0].first;
  EXPECT_EQ(o.deviceID, "123-456-789");
  EXPECT_EQ(o.relayHost, "relay.local:9502");
  EXPECT_EQ(o.relaySecret, "local-secret");
  EXPECT_EQ(o.accessCode, "482913");
  EXPECT_EQ(o.frameRate, 30);
  // The code comes from the keyring: kept already.
  EXPECT_EQ(launched_[0].second, (AccessCodeToSave{"relay||123-456-789|9500", "482913", true}));
  EXPECT_FALSE(launcher.pending());
  // Recorded, newest first, with the time of the launch, and drawn as a card.
  const auto saved = recent_->load();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].label, "123-456-789");
  EXPECT_DOUBLE_EQ(saved[0].lastConnected, 1'000'000.0);
  screen().draw();
  EXPECT_TRUE(screen().shows("123·456·789"));
  EXPECT_TRUE(screen().shows("跨网络"));
  EXPECT_FALSE(screen().shows("在另一台电脑上打开 Kelvarin"));
}

TEST_F(LauncherFlowTest, WithoutAStoredCodeThePromptAsksAndNothingIsStoredBeforeAcceptance) {
  auto& launcher = make();
  typeAndReturn("987-654-321");
  ASSERT_TRUE(answered([&] { return launcher.pending().has_value(); }));
  EXPECT_TRUE(launched_.empty());
  ASSERT_NE(launcher.accessCodePrompt(), nullptr);
  // The sheet shows the controller's title and subtitle, with the field focused and "连接" disabled.
  screen().draw();
  screen().draw();  // the field takes the keyboard
  EXPECT_TRUE(screen().shows("设备 987·654·321"));
  EXPECT_TRUE(screen().shows("987·654·321"));
  // A keyring is there: the sheet may promise to keep the code.
  EXPECT_TRUE(launcher.accessCodePrompt()->keepsCode());
  EXPECT_TRUE(screen().shows("连上后保存在密钥环，下次一点就连"));
  ASSERT_TRUE(screen().hitMap().control("prompt.connect"));
  EXPECT_FALSE(screen().hitMap().control("prompt.connect")->enabled);

  // Escape: nothing stored, nothing started, the sheet gone.
  screen().press(ui::UIKey::escape);
  EXPECT_FALSE(launcher.pending());
  EXPECT_EQ(launcher.accessCodePrompt(), nullptr);
  EXPECT_FALSE(screen().hitMap().control("prompt.connect"));
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(secrets_->saveCount, 0);
  EXPECT_TRUE(recent_->load().empty());

  // Spaces only keep "连接" disabled; a code typed with spaces around it starts the session trimmed, and
  // the code waits for the host's acceptance.
  launcher.start();
  ASSERT_TRUE(answered([&] { return launcher.pending().has_value(); }));
  const std::string firstRequest = launcher.pending()->id;
  screen().draw();
  screen().draw();  // the field takes the keyboard
  screen().type("   ");
  EXPECT_FALSE(screen().hitMap().control("prompt.connect")->enabled);
  ASSERT_TRUE(screen().click("prompt.connect"));
  EXPECT_TRUE(launched_.empty());
  ASSERT_TRUE(screen().click("accessCode"));
  screen().type("111222 ");
  EXPECT_TRUE(screen().hitMap().control("prompt.connect")->enabled);
  ASSERT_TRUE(screen().click("prompt.connect"));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first.accessCode, "111222");
  EXPECT_EQ(launched_[0].second.code, "111222");
  EXPECT_EQ(secrets_->saveCount, 0);
  EXPECT_FALSE(launcher.pending());
  EXPECT_FALSE(firstRequest.empty());
}

TEST_F(LauncherFlowTest, NoRelayOpensTheSettingsSheet) {
  local_ = {};
  auto& launcher = make();
  screen().draw();
  EXPECT_FALSE(screen().hitMap().control("connect")->enabled);
  launcher.setInput("123 456 789");
  // A valid code without a relay: the button is enabled and the warning is drawn under the field.
  screen().draw();
  EXPECT_TRUE(screen().hitMap().control("connect")->enabled);
  EXPECT_TRUE(screen().shows("还没有中继服务器：在“设置”里填写"));
  ASSERT_TRUE(screen().click("connect"));
  EXPECT_TRUE(launcher.showSettings());
  EXPECT_TRUE(screen().hitMap().control("settings.done"));
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(launcher.pending());

  // A relay typed into the sheet takes the warning away at once.
  launcher.settings()->setCustomRelay("mine.example");
  screen().draw();
  EXPECT_FALSE(screen().shows("还没有中继服务器：在“设置”里填写"));

  // An invalid code starts nothing and opens nothing.
  launcher.closeSettings();
  typeAndReturn("12345678");
  screen().draw();
  EXPECT_FALSE(screen().hitMap().control("connect")->enabled);
  EXPECT_FALSE(launcher.showSettings());
}

TEST_F(LauncherFlowTest, ASavedDeviceConnectsAsSaved) {
  SavedHostEntry saved = relayEntry("123-456-789");
  saved.label = "Studio";
  saved.relayHost = "saved.example";
  saved.macAddress = "AA:BB:CC:DD:EE:FF";
  saved.lastConnected = 5;
  recent_->record(saved);
  SavedHostEntry direct;
  direct.mode = ConnectionMode::direct;
  direct.host = "10.0.0.9";
  recent_->record(direct);
  storeCode(saved.id(), "c0de");

  auto& launcher = make();
  ASSERT_EQ(launcher.recentHosts().size(), 1u);  // relay entries only
  EXPECT_EQ(presenter_->last.devices[0].wakeHelp, "发送局域网开机信号（AA:BB:CC:DD:EE:FF）");
  screen().draw();
  EXPECT_TRUE(screen().hitMap().control("wake." + saved.id()));
  EXPECT_FALSE(screen().hitMap().control("connect." + direct.id()));
  // The card's own button connects, as the saved entry.
  ASSERT_TRUE(screen().click("connect." + saved.id()));
  ASSERT_TRUE(answered([&] { return launched_.size() == 1; }));
  EXPECT_EQ(launched_[0].first.relayHost, "saved.example");
  EXPECT_EQ(launched_[0].first.relaySecret, "rs");
  typeAndReturn("123 456 789");
  ASSERT_TRUE(answered([&] { return launched_.size() == 2; }));
  EXPECT_EQ(launched_[1].first.relayHost, "saved.example");
  EXPECT_EQ(recent_->load()[0].macAddress, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(recent_->load()[0].label, "Studio");
}

TEST_F(LauncherFlowTest, ForgetAndNewCodeDropTheStoredCode) {
  SavedHostEntry a = relayEntry("111-111-111");
  SavedHostEntry b = relayEntry("222-222-222");
  b.label = "Laptop";
  recent_->record(a);
  recent_->record(b);
  storeCode(a.id(), "aaaa");
  storeCode(b.id(), "bbbb");
  auto& launcher = make();
  screen().draw();
  // A secondary click on a card (left of its connect button) opens its menu.
  const auto openMenu = [&](const SavedHostEntry& entry) {
    const auto button = screen().hitMap().control("connect." + entry.id());
    ASSERT_TRUE(button);
    context_.scriptClick(button->rect.x - 80, button->rect.midY(), 1);
    screen().draw();
  };

  openMenu(b);
  ASSERT_TRUE(screen().click("用新的访问码连接"));
  // Forgotten first, then looked up: nothing is found, and the prompt asks.
  ASSERT_TRUE(answered([&] { return launcher.pending().has_value(); }));
  EXPECT_FALSE(storedCode(b.id()));
  screen().draw();  // the field takes the keyboard
  EXPECT_TRUE(screen().shows("Laptop"));
  screen().press(ui::UIKey::escape);
  EXPECT_FALSE(launcher.pending());

  openMenu(a);
  ASSERT_TRUE(screen().click("忘记这台设备"));
  EXPECT_FALSE(screen().shows("111·111·111"));
  EXPECT_TRUE(screen().shows("222·222·222"));
  typeAndReturn("111111111");
  EXPECT_TRUE(answered([&] { return launcher.pending().has_value(); }));
  EXPECT_FALSE(storedCode(a.id()));
  EXPECT_TRUE(launched_.empty());
}

TEST_F(LauncherFlowTest, AConnectWaitsForTheKeyringWhileTheWindowGoesOnAndOnlyItsLatestRequestIsAnswered) {
  SavedHostEntry studio = relayEntry("123-456-789");
  studio.label = "Studio";
  recent_->record(studio);
  storeCode(studio.id(), "c0de");
  storeCode("relay||987-654-321|9500", "9876");
  auto& launcher = make();
  screen().draw();
  const auto readsWaiting = [&](int count) { return test::eventually([&] { return secrets_->waiting() == count; }); };

  // The keyring asks and nobody answers yet: the window is drawn and takes input meanwhile.
  secrets_->hold();
  typeAndReturn("987654321");
  ASSERT_TRUE(readsWaiting(1));
  EXPECT_TRUE(presenter_->last.readingStoredCode);
  screen().draw();
  EXPECT_TRUE(screen().shows("123·456·789"));
  // Escape gives the connect up: the code the keyring gives afterwards starts nothing.
  screen().press(ui::UIKey::escape);
  EXPECT_FALSE(launcher.viewState().readingStoredCode);
  secrets_->release();
  settleAccessCodes();
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(launcher.pending());

  // Each way the launcher moves on while the keyring asks for the card's code: only an answer to the
  // latest request acts.
  struct Case {
    const char* name;
    std::function<void()> movesOn;
    std::vector<std::string> launchedWith;
  };
  const std::vector<Case> cases = {
      {"another connect", [&] { typeAndReturn("987654321"); }, {"9876"}},
      {"the settings sheet", [&] { launcher.openSettings(); }, {}},
      {"the device forgotten", [&] { launcher.forget(studio); }, {}},
      {"the window closed", [&] { launcher.windowDidClose(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launched_.clear();
    storeCode(studio.id(), "c0de");
    launcher.show();
    if (launcher.showSettings()) launcher.closeSettings();
    secrets_->hold();
    launcher.connect(studio);
    ASSERT_TRUE(readsWaiting(1));
    c.movesOn();
    secrets_->release();
    settleAccessCodes();
    std::vector<std::string> codes;
    for (const auto& [options, code] : launched_) codes.push_back(options.accessCode.value_or(""));
    EXPECT_EQ(codes, c.launchedWith);
    EXPECT_FALSE(launcher.pending());
  }

  // The launcher gone before the keyring answers: the answer finds nothing to act on.
  secrets_->hold();
  typeAndReturn("987654321");
  ASSERT_TRUE(readsWaiting(1));
  controller_.reset();
  secrets_->release();
  settleAccessCodes();
  EXPECT_TRUE(launched_.empty());
}

TEST_F(LauncherFlowTest, WakeFromACardReportsOnTheFeedbackLine) {
  SavedHostEntry studio = relayEntry("123-456-789");
  studio.label = "Studio";
  studio.macAddress = "AA:BB:CC:DD:EE:FF";
  recent_->record(studio);
  auto& launcher = make();
  screen().draw();
  ASSERT_TRUE(screen().click("wake." + studio.id()));
  EXPECT_EQ(receiver_.receive(), WakeOnLan::buildMagicPacket("AA:BB:CC:DD:EE:FF"));
  EXPECT_TRUE(screen().shows("已发送开机信号给 Studio"));
  launcher.wake("AA:BB:CC", "x");
  screen().draw();
  try {
    WakeOnLan::parseMAC("AA:BB:CC");
    FAIL();
  } catch (const WakeOnLan::Error& error) {
    EXPECT_TRUE(screen().shows("唤醒失败：" + error.description()));
  }
}

TEST_F(LauncherFlowTest, ThisMachinesPanelAndItsRefresh) {
  local_ = {.deviceID = "123-456-789", .accessCode = "1234"};
  auto& launcher = make();
  main_->sync([&] { screen().draw(); });
  EXPECT_TRUE(screen().shows("这台电脑未开放"));
  EXPECT_TRUE(screen().shows("这台电脑现在不接受连接。打开托盘里的 Kelvarin 就能让手机和其他电脑连进来。"));
  EXPECT_TRUE(screen().shows("123·456·789"));
  EXPECT_TRUE(screen().shows("••••••"));
  EXPECT_EQ(screen().hitMap().control("reveal")->label, "显示");
  main_->sync([&] { ASSERT_TRUE(screen().click("reveal")); });
  EXPECT_TRUE(screen().shows("1234"));
  EXPECT_EQ(screen().hitMap().control("reveal")->label, "隐藏");
  main_->sync([&] { ASSERT_TRUE(screen().click("reveal")); });

  // The host starts, with a longer code: seen at the next 5 s refresh.
  local_ = {.deviceID = "123-456-789", .accessCode = "12345678", .running = true};
  main_->sync([] {});
  scheduler_.advance(std::chrono::seconds(4));
  EXPECT_FALSE(presenter_->last.local.running);
  scheduler_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(test::eventually([&] {
    bool running = false;
    main_->sync([&] { running = presenter_->last.local.running; });
    return running;
  }));
  main_->sync([&] { screen().draw(); });
  EXPECT_TRUE(screen().shows("••••••••"));
  EXPECT_TRUE(screen().shows("这台电脑可被连接"));
  EXPECT_TRUE(screen().shows("托盘里的 Kelvarin 正在待命。有人连上时，那里会显示是谁，并能一键断开。"));

  // Hidden: the refresh stops.
  main_->sync([&] { launcher.hide(); });
  EXPECT_EQ(presenter_->hides, 1);
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

TEST_F(LauncherFlowTest, TheSettingsSheetDrawsItsModelAndStoresAtOnce) {
  auto& launcher = make();
  screen().draw();
  ASSERT_TRUE(screen().click("设置"));
  ASSERT_NE(launcher.settings(), nullptr);
  LauncherSettingsModel& sheet = *launcher.settings();
  // The codec picker shows the stored choice's label, and its menu the model's choices.
  EXPECT_TRUE(screen().shows(LauncherSettingsModel::codecChoices()[0].label));
  ASSERT_TRUE(screen().click("setting.codec"));
  for (const auto& choice : LauncherSettingsModel::codecChoices()) EXPECT_TRUE(screen().hitMap().control(choice.label)) << choice.label;
  ASSERT_TRUE(screen().click("强制 HEVC (H.265)"));
  EXPECT_EQ(sheet.values().codecPref, "h265");
  EXPECT_TRUE(screen().shows("强制 HEVC (H.265)"));

  // HDR on: the 4:4:4 switch is drawn disabled, and a click on it changes nothing; its value is kept.
  sheet.setText444(true);
  ASSERT_TRUE(screen().click("HDR"));
  EXPECT_TRUE(sheet.values().hdr);
  const auto text444 = screen().hitMap().control("文字清晰模式（4:4:4）");
  ASSERT_TRUE(text444);
  EXPECT_FALSE(text444->enabled);
  ASSERT_TRUE(screen().click("文字清晰模式（4:4:4）"));
  EXPECT_TRUE(sheet.values().text444);
  ASSERT_TRUE(screen().click("HDR"));
  EXPECT_TRUE(screen().hitMap().control("文字清晰模式（4:4:4）")->enabled);

  sheet.setFPS(120);
  sheet.setBitrateMbps(35);
  screen().draw();
  EXPECT_TRUE(screen().shows("120（高刷）"));
  EXPECT_TRUE(screen().shows("35 Mbps"));
  sheet.setAudio(false);
  sheet.setCustomRelay("mine.example");
  sheet.setCustomRelaySecret("");
  sheet.wolMAC = "AA:BB";
  // Escape closes the sheet, as "完成" does.
  screen().press(ui::UIKey::escape);
  EXPECT_FALSE(launcher.showSettings());
  EXPECT_FALSE(screen().hitMap().control("settings.done"));

  launcher.openSettings();
  const LauncherSettingsModel& again = *launcher.settings();
  EXPECT_EQ(again.values().codecPref, "h265");
  EXPECT_EQ(again.values().fps, 120);
  EXPECT_EQ(again.values().bitrateMbps, 35);
  EXPECT_FALSE(again.values().audio);
  EXPECT_TRUE(again.values().text444);
  EXPECT_FALSE(again.values().hdr);
  EXPECT_EQ(again.wolMAC, "");
  EXPECT_EQ(launcher.relayEndpoint(), (LauncherRelayEndpoint{"mine.example", std::nullopt}));
}

TEST_F(LauncherFlowTest, WakeFieldLengthRuleAndFeedback) {
  auto& launcher = make();
  launcher.openSettings();
  LauncherSettingsModel& sheet = *launcher.settings();
  // The Wake-on-LAN row is at the foot of the sheet's form: scrolled into view.
  screen().draw();
  const auto form = screen().hitMap().control("setting.relay");
  ASSERT_TRUE(form);
  context_.scriptWheel(form->rect.midX(), form->rect.midY(), -10);
  screen().draw();
  struct Case {
    const char* field;
    bool enabled;
    std::optional<std::string> feedback;  // "ok", or the start of a failure
  };
  const std::vector<Case> cases = {
      {"AABBCCDDEEF", false, std::nullopt},
      {"            ", false, std::nullopt},
      {"  AABBCCDDEEF  ", false, std::nullopt},
      {"AABBCCDDEEF\u0301", false, std::nullopt},  // twelve code points, eleven characters
      {"AABBCCDDEEFF", true, "已发送"},
      {"AA:BB:CC:DD:EE:F", true, "失败："},
      {"GG:HH:II:JJ:KK:LL", true, "失败："},
  };
  for (const auto& c : cases) {
    sheet.wolMAC = c.field;
    sheet.wolFeedback.reset();
    EXPECT_EQ(sheet.canSendWake(), c.enabled) << c.field;
    // "发送" is drawn as the model's rule has it, and a click on it acts only when enabled.
    screen().draw();
    const auto send = screen().hitMap().control("setting.wolSend");
    ASSERT_TRUE(send);
    EXPECT_EQ(send->enabled, c.enabled) << c.field;
    ASSERT_TRUE(screen().click("setting.wolSend"));
    if (!c.feedback) {
      EXPECT_FALSE(sheet.wolFeedback) << c.field;
    } else if (*c.feedback == "已发送") {
      EXPECT_TRUE(screen().shows("已发送")) << c.field;
      EXPECT_EQ(receiver_.receive(), WakeOnLan::buildMagicPacket(c.field));
    } else {
      try {
        WakeOnLan::parseMAC(c.field);
        FAIL() << c.field;
      } catch (const WakeOnLan::Error& error) {
        EXPECT_TRUE(screen().shows("失败：" + error.description())) << c.field;
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin
