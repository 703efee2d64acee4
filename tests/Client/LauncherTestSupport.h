#pragma once

// A launcher controller on in-memory and temporary back ends (a preferences file in a private folder, a
// fake secret store, this machine's host status as the test sets it, a scheduler the test advances, a
// loopback receiver for Wake-on-LAN), and its window drawn by the program's own views into an interface
// context: what the launcher tests share.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "KelvarinClient/LauncherController.h"
#include "KelvarinClient/LauncherViews.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/Fake/FakeSecretStore.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"
#include "Support/Eventually.h"

namespace kelvarin::test {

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

inline SavedHostEntry relayEntry(const std::string& code) {
  SavedHostEntry e;
  e.label = code;
  e.relayHost = "relay.example";
  e.relaySecret = "rs";
  e.deviceID = code;
  return e;
}

// The launcher's stores and ports for one test, and its controller once made.
class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("kelvarin-launcher-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    preferences_ = std::make_unique<PreferencesFile>(folder_ / "Kelvarin" / "preferences.json");
    recent_ = std::make_unique<RecentHostsStore>(*preferences_);
  }
  void TearDown() override {
    controller_.reset();
    secrets_->release();
    std::filesystem::remove_all(folder_);
  }

  // Runs the access-code store's answers on this thread until `condition` holds; false when it does not
  // within the limit.
  bool answered(const std::function<bool()>& condition) { return eventuallyRunning(*replies_, condition); }
  // Every answer of the calls made so far has run (the store answers in order).
  void settleAccessCodes() {
    bool done = false;
    codes_.load("(settle)", [&](std::optional<std::string>) { done = true; });
    ASSERT_TRUE(answered([&] { return done; }));
  }
  // A code stored before the test, as an earlier session would have kept it.
  void storeCode(const std::string& account, const std::string& code) {
    secrets_->put(std::string(AccessCodeStore::service), account, code);
  }
  std::optional<std::string> storedCode(const std::string& account) const {
    return secrets_->stored(std::string(AccessCodeStore::service), account);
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

  std::filesystem::path folder_;
  std::unique_ptr<PreferencesFile> preferences_;
  std::unique_ptr<RecentHostsStore> recent_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ = std::make_shared<platform::FakeSecretStore>();
  // The access-code store's answers, run by this thread (`answered`).
  std::shared_ptr<MainQueue> replies_ = std::make_shared<MainQueue>();
  AccessCodeStore codes_{secrets_, replies_};
  LocalHostInfo local_{.relayURL = "relay.local:9502", .relaySecret = "local-secret"};
  FixedWallClock clock_;
  ManualTaskScheduler scheduler_;
  std::shared_ptr<DispatchQueue> main_ = std::make_shared<DispatchQueue>("test.launcher");
  std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
  WakeReceiver receiver_;
  std::unique_ptr<LauncherController> controller_;
  std::vector<std::pair<ClientOptions, AccessCodeToSave>> launched_;
};

// The launcher window of a controller as the program draws it: every frame reads the controller's model
// afresh through the program's bindings and lays it out with the program's views. The hit map holds what
// the last frame drew; scripted clicks reach the controller as the user's do.
class LauncherScreen {
 public:
  LauncherScreen(ui::UIContext& context, LauncherController& controller) : context_(context), controller_(controller) {}

  // Frames until the scripted input is used up and its outcome is drawn.
  void draw() { context_.runScript(launcher::kWindowWidth, launcher::kWindowHeight, 1, content_); }
  // A click (or a secondary click) in the middle of the control drawn with this label or id; false when
  // none was drawn.
  bool click(std::string_view control, int button = 0) {
    const auto found = context_.hitMap().control(control);
    if (!found) return false;
    context_.scriptClick(found->rect.midX(), found->rect.midY(), button);
    draw();
    return true;
  }
  void press(ui::UIKey key) {
    context_.scriptKey(key);
    draw();
  }
  void type(const std::string& text) {
    context_.scriptText(text);
    draw();
  }
  const ui::HitMap& hitMap() const { return context_.hitMap(); }
  // Whether the last frame drew this text (or a control labelled with it).
  bool shows(std::string_view text) const { return context_.hitMap().find(text).has_value(); }

 private:
  ui::UIContext& context_;
  LauncherController& controller_;
  launcher::LauncherWindowViewState view_;
  ui::UIContext::Content content_ = [this](ui::Frame& frame) {
    view_ = launcher::launcherWindowState(controller_);
    return launcher::launcherWindow(view_, frame);
  };
};

}  // namespace kelvarin::test
