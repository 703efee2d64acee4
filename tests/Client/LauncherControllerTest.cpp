// The launcher's flow from the device-code field to a started session: the field's text rules, the
// relay choice, the options built from the stored settings, stored codes and the prompt, the device
// cards' actions, the settings sheet and Wake-on-LAN on a loopback receiver.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Core/TransportTestSupport.h"
#include "KelvarinClient/LauncherController.h"
#include "KelvarinCore/WakeOnLan.h"
#include "KelvarinPlatform/Fake/FakeSecretStore.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using test::RawSocket;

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

SavedHostEntry relayEntry(const std::string& code) {
  SavedHostEntry e;
  e.label = code;
  e.relayHost = "relay.example";
  e.relaySecret = "rs";
  e.deviceID = code;
  return e;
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
  AccessCodePrompt prompt("设备 123·456·789", "123·456·789",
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

// A UDP receiver on loopback standing in for the broadcast address.
class WakeReceiver {
 public:
  WakeReceiver() {
    timeval limit{20, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  WakeDestination destination() const { return {.broadcastHost = "127.0.0.1", .port = socket_.localPort()}; }
  Bytes receive() const {
    Bytes packet(512);
    const ssize_t n = ::recv(socket_.fd(), packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
  }

 private:
  RawSocket socket_{SOCK_DGRAM};
};

class RecordingPresenter final : public LauncherPresenter {
 public:
  void show(LauncherController&, const LauncherViewState& state) override {
    ++shows;
    last = state;
  }
  void update(const LauncherViewState& state) override { last = state; }
  void hide() override { ++hides; }
  int shows = 0;
  int hides = 0;
  LauncherViewState last;
};

class FixedWallClock final : public platform::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(978'307'200 + 1'000'000));
  }
};

class LauncherFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kelvarin-launcher-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    preferences_ = std::make_unique<PreferencesFile>(folder_ / "Kelvarin" / "preferences.json");
    recent_ = std::make_unique<RecentHostsStore>(*preferences_);
  }
  void TearDown() override {
    controller_.reset();
    fs::remove_all(folder_);
  }

  LauncherController& make() {
    LauncherController::Environment e;
    e.preferences = preferences_.get();
    e.recentHosts = recent_.get();
    e.accessCodes = &codes_;
    e.loadLocalHost = [this] { return local_; };
    e.wallClock = &clock_;
    e.scheduler = &scheduler_;
    e.mainQueue = main_;
    e.presenter = presenter_;
    e.wake = receiver_.destination();
    controller_ = std::make_unique<LauncherController>(std::move(e),
                                                       [this](const ClientOptions& o, const AccessCodeToSave& code) {
                                                         launched_.push_back({o, code});
                                                       });
    controller_->show();
    return *controller_;
  }
  void typeAndReturn(const std::string& text) {
    controller_->setInput(text);
    controller_->start();
  }

  fs::path folder_;
  std::unique_ptr<PreferencesFile> preferences_;
  std::unique_ptr<RecentHostsStore> recent_;
  platform::FakeSecretStore secrets_;
  AccessCodeStore codes_{secrets_};
  LocalHostInfo local_{.relayURL = "relay.local:9502", .relaySecret = "local-secret"};
  FixedWallClock clock_;
  ManualTaskScheduler scheduler_;
  std::shared_ptr<DispatchQueue> main_ = std::make_shared<DispatchQueue>("test.launcher");
  std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
  WakeReceiver receiver_;
  std::unique_ptr<LauncherController> controller_;
  std::vector<std::pair<ClientOptions, AccessCodeToSave>> launched_;
};

TEST_F(LauncherFlowTest, NineDigitsAndReturnWithAStoredCodeStartAtOnce) {
  codes_.save("482913", "relay||123-456-789|9500");
  preferences_->setValue(LauncherSettings::fpsKey, 30);
  auto& launcher = make();
  EXPECT_EQ(presenter_->shows, 1);
  typeAndReturn("123456789");
  EXPECT_EQ(launcher.input(), "123 456 789");
  ASSERT_EQ(launched_.size(), 1u);
  const ClientOptions& o = launched_[0].first;
  EXPECT_EQ(o.deviceID, "123-456-789");
  EXPECT_EQ(o.relayHost, "relay.local:9502");
  EXPECT_EQ(o.relaySecret, "local-secret");
  EXPECT_EQ(o.accessCode, "482913");
  EXPECT_EQ(o.frameRate, 30);
  EXPECT_EQ(launched_[0].second, (AccessCodeToSave{"relay||123-456-789|9500", "482913"}));
  EXPECT_FALSE(launcher.pending());
  // Recorded, newest first, with the time of the launch, and shown as a card.
  const auto saved = recent_->load();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].label, "123-456-789");
  EXPECT_DOUBLE_EQ(saved[0].lastConnected, 1'000'000.0);
  ASSERT_EQ(presenter_->last.devices.size(), 1u);
  EXPECT_EQ(presenter_->last.devices[0].title, "123·456·789");
}

TEST_F(LauncherFlowTest, WithoutAStoredCodeThePromptAsksAndNothingIsStoredBeforeAcceptance) {
  auto& launcher = make();
  typeAndReturn("987-654-321");
  EXPECT_TRUE(launched_.empty());
  ASSERT_TRUE(launcher.pending());
  EXPECT_EQ(launcher.pending()->title, "设备 987·654·321");
  EXPECT_EQ(launcher.pending()->subtitle, "987·654·321");
  ASSERT_TRUE(presenter_->last.pending);
  ASSERT_NE(launcher.accessCodePrompt(), nullptr);
  EXPECT_TRUE(launcher.accessCodePrompt()->focused);

  // Escape: nothing stored, nothing started.
  launcher.accessCodePrompt()->cancel();
  EXPECT_FALSE(launcher.pending());
  EXPECT_EQ(launcher.accessCodePrompt(), nullptr);
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(secrets_.saveCount, 0);
  EXPECT_TRUE(recent_->load().empty());

  // Confirmed: the session starts with the trimmed code; the code waits for the host's acceptance.
  launcher.start();
  const std::string firstRequest = launcher.pending()->id;
  launcher.accessCodePrompt()->code = " 111222 ";
  launcher.accessCodePrompt()->submit();
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first.accessCode, "111222");
  EXPECT_EQ(launched_[0].second.code, "111222");
  EXPECT_EQ(secrets_.saveCount, 0);
  EXPECT_FALSE(launcher.pending());
  EXPECT_FALSE(firstRequest.empty());
}

TEST_F(LauncherFlowTest, NoRelayOpensTheSettingsSheet) {
  local_ = {};
  auto& launcher = make();
  launcher.setInput("123 456 789");
  EXPECT_TRUE(presenter_->last.connectEnabled);
  EXPECT_TRUE(presenter_->last.showsRelayWarning);
  launcher.start();
  EXPECT_TRUE(launcher.showSettings());
  EXPECT_NE(launcher.settings(), nullptr);
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(launcher.pending());

  // An invalid code starts nothing and opens nothing.
  launcher.closeSettings();
  typeAndReturn("12345678");
  EXPECT_FALSE(presenter_->last.connectEnabled);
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
  codes_.save("c0de", saved.id());

  auto& launcher = make();
  ASSERT_EQ(launcher.recentHosts().size(), 1u);  // relay entries only
  EXPECT_TRUE(presenter_->last.devices[0].showsWake);
  EXPECT_EQ(presenter_->last.devices[0].wakeHelp, "发送局域网开机信号（AA:BB:CC:DD:EE:FF）");
  typeAndReturn("123 456 789");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first.relayHost, "saved.example");
  EXPECT_EQ(launched_[0].first.relaySecret, "rs");
  EXPECT_EQ(recent_->load()[0].macAddress, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(recent_->load()[0].label, "Studio");
}

TEST_F(LauncherFlowTest, ForgetAndNewCodeDropTheStoredCode) {
  SavedHostEntry a = relayEntry("111-111-111");
  SavedHostEntry b = relayEntry("222-222-222");
  b.label = "Laptop";
  recent_->record(a);
  recent_->record(b);
  codes_.save("aaaa", a.id());
  codes_.save("bbbb", b.id());
  auto& launcher = make();

  launcher.connectWithNewCode(b);
  EXPECT_FALSE(codes_.load(b.id()));
  ASSERT_TRUE(launcher.pending());
  EXPECT_EQ(launcher.pending()->title, "Laptop");
  launcher.accessCodePrompt()->cancel();

  launcher.forget(a);
  EXPECT_FALSE(codes_.load(a.id()));
  ASSERT_EQ(presenter_->last.devices.size(), 1u);
  EXPECT_EQ(presenter_->last.devices[0].entry.deviceID, "222-222-222");
  typeAndReturn("111111111");
  EXPECT_TRUE(launcher.pending());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(LauncherFlowTest, WakeFromACardReportsOnTheFeedbackLine) {
  auto& launcher = make();
  launcher.wake("AA:BB:CC:DD:EE:FF", "123-456-789");
  EXPECT_EQ(receiver_.receive(), WakeOnLan::buildMagicPacket("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(presenter_->last.feedback, "已发送开机信号给 123-456-789");
  launcher.wake("AA:BB:CC", "x");
  try {
    WakeOnLan::parseMAC("AA:BB:CC");
    FAIL();
  } catch (const WakeOnLan::Error& error) {
    EXPECT_EQ(presenter_->last.feedback, "唤醒失败：" + error.description());
  }
}

TEST_F(LauncherFlowTest, ThisMachinesPanelAndItsRefresh) {
  local_ = {.deviceID = "123-456-789", .accessCode = "1234"};
  auto& launcher = make();
  EXPECT_EQ(presenter_->last.localStatusText, "这台电脑未开放");
  EXPECT_EQ(presenter_->last.localDeviceCode, "123·456·789");
  EXPECT_EQ(presenter_->last.localAccessCodeText, "••••••");
  EXPECT_EQ(presenter_->last.revealButtonTitle, "显示");
  launcher.toggleRevealLocalCode();
  EXPECT_EQ(presenter_->last.localAccessCodeText, "1234");
  EXPECT_EQ(presenter_->last.revealButtonTitle, "隐藏");
  launcher.toggleRevealLocalCode();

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
  main_->sync([&] {
    EXPECT_EQ(presenter_->last.localAccessCodeText, "••••••••");
    EXPECT_EQ(presenter_->last.localStatusText, "这台电脑可被连接");
  });

  // Hidden: the refresh stops.
  main_->sync([&] { launcher.hide(); });
  EXPECT_EQ(presenter_->hides, 1);
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

TEST_F(LauncherFlowTest, SettingsAreStoredAtOnceAndReadBackOnReopen) {
  auto& launcher = make();
  launcher.openSettings();
  LauncherSettingsModel& sheet = *launcher.settings();
  sheet.setText444(true);
  sheet.setHDR(true);
  EXPECT_FALSE(sheet.isText444Enabled());
  EXPECT_TRUE(sheet.values().text444);
  sheet.setCodecPref("h265");
  sheet.setFPS(120);
  sheet.setBitrateMbps(35);
  sheet.setAudio(false);
  sheet.setCustomRelay("mine.example");
  sheet.setCustomRelaySecret("");
  sheet.wolMAC = "AA:BB";
  launcher.closeSettings();

  launcher.openSettings();
  const LauncherSettingsModel& again = *launcher.settings();
  EXPECT_EQ(again.values().codecPref, "h265");
  EXPECT_EQ(again.values().fps, 120);
  EXPECT_EQ(again.values().bitrateMbps, 35);
  EXPECT_FALSE(again.values().audio);
  EXPECT_TRUE(again.values().hdr);
  EXPECT_TRUE(again.values().text444);
  EXPECT_EQ(again.wolMAC, "");
  EXPECT_EQ(launcher.relayEndpoint(), (LauncherRelayEndpoint{"mine.example", std::nullopt}));
  EXPECT_EQ(LauncherSettingsModel::codecChoices().size(), 4u);
}

TEST_F(LauncherFlowTest, WakeFieldLengthRuleAndFeedback) {
  auto& launcher = make();
  launcher.openSettings();
  LauncherSettingsModel& sheet = *launcher.settings();
  struct Case {
    const char* field;
    bool enabled;
    std::optional<std::string> feedback;  // "ok", or the start of a failure
  };
  const std::vector<Case> cases = {
      {"AABBCCDDEEF", false, std::nullopt},
      {"            ", false, std::nullopt},
      {"  AABBCCDDEEF  ", false, std::nullopt},
      {"AABBCCDDEEFF", true, "已发送"},
      {"AA:BB:CC:DD:EE:F", true, "失败："},
      {"GG:HH:II:JJ:KK:LL", true, "失败："},
  };
  for (const auto& c : cases) {
    sheet.wolMAC = c.field;
    sheet.wolFeedback.reset();
    EXPECT_EQ(sheet.canSendWake(), c.enabled) << c.field;
    sheet.sendWake();
    if (!c.feedback) {
      EXPECT_FALSE(sheet.wolFeedback) << c.field;
    } else if (*c.feedback == "已发送") {
      EXPECT_EQ(sheet.wolFeedback, "已发送");
      EXPECT_EQ(receiver_.receive(), WakeOnLan::buildMagicPacket(c.field));
    } else {
      try {
        WakeOnLan::parseMAC(c.field);
        FAIL() << c.field;
      } catch (const WakeOnLan::Error& error) {
        EXPECT_EQ(sheet.wolFeedback, "失败：" + error.description());
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin
