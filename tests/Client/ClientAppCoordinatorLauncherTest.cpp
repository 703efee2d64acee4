// The client program's launcher path at coordinator level, against a scripted host on loopback: the
// launcher without a target, a failed start brought back to the launcher, and the access code stored
// only once the host has accepted it.

#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"
#include "KelvarinClient/ClientAppCoordinator.h"
#include "KelvarinPlatform/Fake/FakeSecretStore.h"

namespace kelvarin::test {
namespace {

namespace fs = std::filesystem;

class CountingPresenter final : public LauncherPresenter {
 public:
  void show(LauncherController&, const LauncherViewState&) override { ++shows; }
  void update(const LauncherViewState&) override {}
  void hide() override { ++hides; }
  std::atomic<int> shows{0};
  std::atomic<int> hides{0};
};

class CoordinatorLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kelvarin-coordinator-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    preferences_ = std::make_unique<PreferencesFile>(folder_ / "preferences.json");
    recent_ = std::make_unique<RecentHostsStore>(*preferences_);
  }
  void TearDown() override {
    closeProgram();
    fs::remove_all(folder_);
  }

  // The program ends: its session closes and the coordinator goes. The session's queues and media threads
  // must be gone before the test's objects (and, for the last test, the process's statics) are.
  void closeProgram() {
    std::weak_ptr<ClientSession> session;
    fixture_.main->sync([&] {
      if (!coordinator_) return;
      session = coordinator_->activeSession();
      coordinator_->closeActiveSession();
    });
    fixture_.main->sync([&] { coordinator_.reset(); });
    EXPECT_TRUE(eventually([&] { return session.expired(); }, sessionWait)) << "the session outlived its test";
  }

  // The program started again with `initial` (a command line with a target).
  void relaunch(ClientOptions initial) {
    closeProgram();
    makeCoordinator(std::move(initial));
    ASSERT_TRUE(finishLaunching());
  }

  // The keyring has done everything asked of it so far.
  void settleKeyring() {
    std::atomic<bool> answered{false};
    codes_->load("settle", [&](std::optional<std::string>) { answered = true; });
    ASSERT_TRUE(eventually([&] { return answered.load(); }, sessionWait));
  }

  // Runs `read` on the active session's HUD state, on the main queue.
  template <class F>
  auto onHUD(F&& read) {
    decltype(read(std::declval<ClientHUDState&>())) value{};
    fixture_.main->sync([&] {
      if (coordinator_ && coordinator_->activeSession()) value = read(coordinator_->activeSession()->hudState());
    });
    return value;
  }
  std::optional<AccessCodeRequest> sheet() {
    return onHUD([](ClientHUDState& hud) { return hud.accessCodeRequest(); });
  }
  bool waitForPhase(const ClientSessionPhase& wanted) {
    return eventually([&] { return onHUD([](ClientHUDState& hud) { return hud.phase(); }) == wanted; }, sessionWait);
  }

  void makeCoordinator(ClientOptions initial) {
    fixture_.main->sync([&] {
      coordinator_ = std::make_unique<ClientAppCoordinator>(
          std::move(initial),
          [this](const ClientOptions& options) -> std::shared_ptr<ClientSession> {
            if (failSessions_) throw std::runtime_error("no OpenGL context");
            ClientSessionEnvironment environment;
            environment.mainQueue = fixture_.main;
            environment.scheduler = &fixture_.scheduler;
            environment.decoderFactory = &fixture_.decoders;
            environment.makeWindow = [](const std::string&, int, int) {
              return std::unique_ptr<platform::SessionWindow>(std::make_unique<platform::FakeSessionWindow>());
            };
            environment.services = fixture_.services;
            environment.deviceName = "test-client";
            return ClientSession::create(options, std::move(environment));
          },
          [this](const std::string& title, const std::string& description) {
            alerts_.push_back(title + ": " + description);
          });
      coordinator_->onLastWindowClosed = [this] { ++lastWindowClosed_; };
      coordinator_->enableLauncher(
          [this](LauncherController::ConnectCallback onConnect) {
            connect_ = onConnect;
            LauncherController::Environment e;
            e.preferences = preferences_.get();
            e.recentHosts = recent_.get();
            e.accessCodes = codes_.get();
            e.presenter = presenter_;
            e.mainQueue = fixture_.main;
            e.scheduler = &fixture_.scheduler;
            return std::make_shared<LauncherController>(std::move(e), std::move(onConnect));
          },
          codes_.get(), fixture_.main);
    });
  }

  bool finishLaunching() {
    bool shown = false;
    fixture_.main->sync([&] { shown = coordinator_->applicationDidFinishLaunching(); });
    return shown;
  }

  // What the launcher hands over for a host, as its launch step does.
  void connectFromLauncher(const ClientOptions& options, const std::string& account) {
    fixture_.main->sync([&] { connect_(options, AccessCodeToSave{account, options.accessCode.value_or("")}); });
  }

  std::optional<std::string> storedCode(const std::string& account) const {
    return secrets_->stored(std::string(AccessCodeStore::service), account);
  }

  // Launches for `host` with no code: the host asks for one, and the sheet that asks for it promises to keep
  // it or not (`promised`); the code typed into it lets the session in, and the keyring has done what it was
  // asked.
  void typeIntoTheSheet(const ScriptedHost& host, bool promised) {
    ClientOptions target = fixture_.optionsFor(host);
    target.accessCode.reset();
    makeCoordinator(target);
    ASSERT_TRUE(finishLaunching());
    ASSERT_TRUE(eventually([&] { return sheet().has_value(); }, sessionWait));
    EXPECT_EQ(sheet()->keepsCode, promised);
    fixture_.main->sync([&] { coordinator_->activeSession()->hudState().onRetryWithAccessCode("482913"); });
    ASSERT_TRUE(waitForPhase(ClientSessionPhase::live()));
    settleKeyring();
  }

  bool sessionAccepted() {
    bool accepted = false;
    fixture_.main->sync([&] {
      accepted = coordinator_->activeSession() && coordinator_->activeSession()->isAccepted();
    });
    return accepted;
  }

  SessionFixture fixture_;
  fs::path folder_;
  std::unique_ptr<PreferencesFile> preferences_;
  std::unique_ptr<RecentHostsStore> recent_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ = std::make_shared<platform::FakeSecretStore>();
  std::unique_ptr<AccessCodeStore> codes_ = std::make_unique<AccessCodeStore>(secrets_, fixture_.main);
  std::shared_ptr<CountingPresenter> presenter_ = std::make_shared<CountingPresenter>();
  std::unique_ptr<ClientAppCoordinator> coordinator_;
  LauncherController::ConnectCallback connect_;
  bool failSessions_ = false;
  std::vector<std::string> alerts_;
  int lastWindowClosed_ = 0;
};

TEST_F(CoordinatorLauncherTest, WithoutATargetTheLauncherOpensAndClosingItEndsTheProgram) {
  ClientOptions relayOnly;
  relayOnly.relayHost = "relay.example";  // no device code: no target
  makeCoordinator(relayOnly);
  EXPECT_TRUE(finishLaunching());
  EXPECT_EQ(presenter_->shows, 1);
  fixture_.main->sync([&] {
    EXPECT_EQ(coordinator_->activeSession(), nullptr);
    ASSERT_NE(coordinator_->launcher(), nullptr);
    coordinator_->launcher()->windowDidClose();
  });
  EXPECT_EQ(lastWindowClosed_, 1);
}

TEST_F(CoordinatorLauncherTest, AnAcceptedSessionStoresTheCode) {
  ScriptedHost host;
  makeCoordinator({});
  ASSERT_TRUE(finishLaunching());
  ClientOptions options = fixture_.optionsFor(host);
  connectFromLauncher(options, "direct|127.0.0.1||" + std::to_string(options.controlPort));
  EXPECT_EQ(presenter_->hides, 1);
  ASSERT_TRUE(eventually([&] { return sessionAccepted(); }, sessionWait));
  ASSERT_TRUE(eventually([&] { return storedCode("direct|127.0.0.1||" + std::to_string(options.controlPort)).has_value(); },
                         sessionWait));
  EXPECT_EQ(*storedCode("direct|127.0.0.1||" + std::to_string(options.controlPort)), "482913");
  fixture_.main->sync([&] { EXPECT_EQ(coordinator_->launcher(), nullptr); });
}

TEST_F(CoordinatorLauncherTest, ARefusedCodeIsNeverStoredAndTheOneTypedAfterItIs) {
  ScriptedHost host({.refusalReason = "访问码错误，请核对 Host 端访问码"});
  makeCoordinator({});
  ASSERT_TRUE(finishLaunching());
  ClientOptions options = fixture_.optionsFor(host);
  options.accessCode = "000000";  // mistyped
  connectFromLauncher(options, "direct|127.0.0.1||1");
  ASSERT_TRUE(eventually(
      [&] {
        bool failed = false;
        fixture_.main->sync([&] {
          failed = coordinator_->activeSession() &&
                   coordinator_->activeSession()->hudState().phase() ==
                       ClientSessionPhase::failed("访问码错误，请核对 Host 端访问码");
        });
        return failed;
      },
      sessionWait));
  fixture_.main->sync([] {});
  EXPECT_EQ(secrets_->saveCount, 0);
  EXPECT_EQ(secrets_->size(), 0u);

  // 重试 asks for the code; the one typed there is the one the host takes, and the one kept.
  fixture_.main->sync([&] {
    ClientHUDState& hud = coordinator_->activeSession()->hudState();
    hud.onRetryNow();
    ASSERT_TRUE(hud.accessCodeRequest().has_value());
    hud.onRetryWithAccessCode("482913");
  });
  ASSERT_TRUE(eventually([&] { return sessionAccepted(); }, sessionWait));
  ASSERT_TRUE(eventually([&] { return secrets_->saveCount == 1; }, sessionWait));
  EXPECT_TRUE(eventually([&] { return storedCode("direct|127.0.0.1||1") == std::optional<std::string>("482913"); },
                         sessionWait));
}

TEST_F(CoordinatorLauncherTest, AKeyringThatAsksOrRefusesHoldsUpNothing) {
  ScriptedHost host;
  makeCoordinator({});
  ASSERT_TRUE(finishLaunching());
  ClientOptions options = fixture_.optionsFor(host);
  // The keyring asks the user before it keeps the code, and nobody answers yet.
  secrets_->hold();
  connectFromLauncher(options, "direct|127.0.0.1||1");
  ASSERT_TRUE(eventually([&] { return sessionAccepted(); }, sessionWait));
  ASSERT_TRUE(eventually([&] { return secrets_->waiting() == 1; }, sessionWait));
  // The main queue goes on meanwhile: the session's work on it still runs.
  bool ran = false;
  fixture_.main->sync([&] { ran = coordinator_->activeSession()->isAccepted(); });
  EXPECT_TRUE(ran);

  // The user cancels the prompt: nothing is kept and the session goes on as it was.
  secrets_->refuse = true;
  secrets_->release();
  ASSERT_TRUE(eventually([&] { return secrets_->waiting() == 0; }, sessionWait));
  fixture_.main->sync([] {});
  EXPECT_EQ(secrets_->size(), 0u);
  EXPECT_TRUE(sessionAccepted());
  fixture_.main->sync([&] { EXPECT_EQ(coordinator_->launcher(), nullptr); });
}

TEST_F(CoordinatorLauncherTest, ACodeRefusedWhileTheKeyringIsStillSavingItEndsUpNotStored) {
  ScriptedHost host;
  makeCoordinator({});
  ASSERT_TRUE(finishLaunching());
  ClientOptions options = fixture_.optionsFor(host);
  const std::string account = "direct|127.0.0.1||" + std::to_string(options.controlPort);
  // The host takes the code; the keyring asks its user before it keeps it, and nobody answers yet.
  secrets_->hold();
  connectFromLauncher(options, account);
  ASSERT_TRUE(eventually([&] { return sessionAccepted(); }, sessionWait));
  ASSERT_TRUE(eventually([&] { return secrets_->waiting() == 1; }, sessionWait));

  // Meanwhile the host's user changes the code, and the connection is lost: the same code, sent again, is
  // refused as wrong.
  host.rescript([](HostScript& script) { script.accessCode = "654321"; });
  host.drop();
  ASSERT_TRUE(eventually(
      [&] { return onHUD([](ClientHUDState& hud) { return hud.phase().kind; }) == ClientSessionPhase::Case::reconnecting; },
      sessionWait));
  fixture_.scheduler.advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::failed("访问码错误")));

  // The keyring's user answers at last: the refusal, which came later, has the last word.
  secrets_->release();
  settleKeyring();
  fixture_.main->sync([] {});
  EXPECT_EQ(secrets_->saveCount, 1);
  EXPECT_EQ(storedCode(account), std::nullopt);
}

TEST_F(CoordinatorLauncherTest, AFailedStartReturnsToTheLauncher) {
  failSessions_ = true;
  ClientOptions target;
  target.host = "127.0.0.1";
  makeCoordinator(target);
  // A command-line target that cannot start: the alert, then the launcher.
  EXPECT_TRUE(finishLaunching());
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0], "无法启动 Kelvarin 客户端: no OpenGL context");
  EXPECT_EQ(presenter_->shows, 1);

  // From the launcher: closed for the attempt, a fresh one on screen after it.
  connectFromLauncher(target, "direct|127.0.0.1||9500");
  EXPECT_EQ(alerts_.size(), 2u);
  EXPECT_EQ(presenter_->hides, 1);
  EXPECT_EQ(presenter_->shows, 2);
  fixture_.main->sync([&] {
    EXPECT_NE(coordinator_->launcher(), nullptr);
    EXPECT_EQ(coordinator_->activeSession(), nullptr);
  });
  EXPECT_EQ(secrets_->saveCount, 0);
  EXPECT_EQ(lastWindowClosed_, 0);
}

TEST_F(CoordinatorLauncherTest, ACodeTypedIntoTheSheetOfACommandLineSessionIsKeptAndTakenByTheNextLaunch) {
  ScriptedHost host;
  ClientOptions target = fixture_.optionsFor(host);
  target.accessCode.reset();
  const std::string account = ClientAppCoordinator::accessCodeAccount(target);
  EXPECT_EQ(account, "direct|127.0.0.1||" + std::to_string(host.controlPort()));
  makeCoordinator(target);
  ASSERT_TRUE(finishLaunching());
  // The host asks for a code, the session has none: the sheet, which promises to keep it, and no guess.
  ASSERT_TRUE(eventually([&] { return sheet().has_value(); }, sessionWait));
  EXPECT_TRUE(sheet()->keepsCode);
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 0u);
  fixture_.main->sync([&] { coordinator_->activeSession()->hudState().onRetryWithAccessCode("482913"); });
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::live()));
  ASSERT_TRUE(eventually([&] { return storedCode(account) == std::optional<std::string>("482913"); }, sessionWait));

  // The next launch without a code answers with the kept one, and keeps nothing again.
  relaunch(target);
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::live()));
  EXPECT_EQ(sheet(), std::nullopt);
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 2u);
  // A code given on the command line stays there.
  relaunch(fixture_.optionsFor(host));
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::live()));
  settleKeyring();
  EXPECT_EQ(secrets_->saveCount, 1);
}

TEST_F(CoordinatorLauncherTest, AKeptCodeTheHostRefusesAsWrongIsForgottenButNotOneRefusedForALockOut) {
  struct Case {
    std::string name;
    bool fromLauncher;                    // the launcher's card, else the command line without a code
    std::optional<std::string> refusal;  // the scripted host's reason (none: its own for a wrong proof)
    std::string kept;
    bool forgotten;
  };
  for (const Case& c : {Case{"command line, wrong", false, std::nullopt, "000000", true},
                        Case{"command line, locked out", false, "访问码错误次数过多，请 9 分钟后再试", "482913", false},
                        Case{"launcher, wrong", true, std::nullopt, "000000", true},
                        Case{"launcher, locked out", true, "访问码错误次数过多，请 9 分钟后再试", "482913", false}}) {
    SCOPED_TRACE(c.name);
    ScriptedHost host({.accept = !c.refusal, .refusalReason = c.refusal});
    ClientOptions target = fixture_.optionsFor(host);
    target.accessCode.reset();
    const std::string account = ClientAppCoordinator::accessCodeAccount(target);
    secrets_->put(std::string(AccessCodeStore::service), account, c.kept);
    if (c.fromLauncher) {
      closeProgram();
      makeCoordinator({});
      ASSERT_TRUE(finishLaunching());
      // The card's click: the code read from the keyring.
      target.accessCode = c.kept;
      fixture_.main->sync([&] { connect_(target, AccessCodeToSave{account, c.kept, true}); });
    } else {
      relaunch(target);
    }
    ASSERT_TRUE(waitForPhase(ClientSessionPhase::failed(c.refusal.value_or("访问码错误"))));
    EXPECT_EQ(host.countOf(ControlKind::authResponse), 1u);
    settleKeyring();
    EXPECT_EQ(storedCode(account).has_value(), !c.forgotten);
  }
}

TEST_F(CoordinatorLauncherTest, ARefusalOfACodeOtherThanTheKeptOneLeavesTheKeptOne) {
  // Given on the command line, and typed into the launcher's prompt (where the keyring held nothing when the
  // prompt opened, and now holds a code kept since).
  ScriptedHost host({.accessCode = "654321"});
  ClientOptions target = fixture_.optionsFor(host);
  target.accessCode = "000000";
  const std::string account = ClientAppCoordinator::accessCodeAccount(target);
  secrets_->put(std::string(AccessCodeStore::service), account, "654321");
  relaunch(target);
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::failed("访问码错误")));
  settleKeyring();
  EXPECT_EQ(storedCode(account), std::optional<std::string>("654321"));

  closeProgram();
  makeCoordinator({});
  ASSERT_TRUE(finishLaunching());
  fixture_.main->sync([&] { connect_(target, AccessCodeToSave{account, "000000"}); });
  ASSERT_TRUE(waitForPhase(ClientSessionPhase::failed("访问码错误")));
  settleKeyring();
  EXPECT_EQ(storedCode(account), std::optional<std::string>("654321"));
}

TEST_F(CoordinatorLauncherTest, TheSheetPromisesToKeepTheCodeOnlyWhereTheKeyringCanAndAFailedPromiseIsToldOf) {
  struct Case {
    std::string name;
    bool keyringMissing;  // a keeper without a default keyring: every save fails
    bool refuses;         // a keyring that refuses the save (its prompt dismissed)
    bool promised;
    bool toldOf;
  };
  for (const Case& c : {Case{"no default keyring", true, false, false, false},
                        Case{"a keyring that refuses", false, true, true, true},
                        Case{"a keyring that keeps it", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    closeProgram();
    secrets_ = std::make_shared<platform::FakeSecretStore>();
    secrets_->keyringMissing = c.keyringMissing;
    secrets_->refuse = c.refuses;
    codes_ = std::make_unique<AccessCodeStore>(secrets_, fixture_.main);
    ScriptedHost host;
    ASSERT_NO_FATAL_FAILURE(typeIntoTheSheet(host, c.promised));
    fixture_.main->sync([] {});
    EXPECT_EQ(secrets_->saveCount, 1);
    const std::string told(ClientAppCoordinator::notKeptToast);
    EXPECT_EQ(onHUD([](ClientHUDState& hud) { return hud.statusToast(); }) == told, c.toldOf);
    // What the save came to is what the next sheet goes by.
    EXPECT_EQ(codes_->canKeep(), !c.keyringMissing && !c.refuses);
  }
}

TEST_F(CoordinatorLauncherTest, WithoutAKeyringTheSheetPromisesNothingAndNothingIsKept) {
  secrets_->available = false;
  codes_ = std::make_unique<AccessCodeStore>(secrets_, fixture_.main);
  ScriptedHost host;
  ASSERT_NO_FATAL_FAILURE(typeIntoTheSheet(host, /*promised*/ false));
  EXPECT_EQ(secrets_->size(), 0u);
}

}  // namespace
}  // namespace kelvarin::test
