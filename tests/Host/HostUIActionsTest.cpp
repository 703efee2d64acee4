// The control window's actions carried out by the agent: code rotation, disconnecting, access, the
// switches, the delayed lock, the approval hook and the client program.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinHost/ApprovalPrompt.h"
#include "KelvarinHost/HostUIActions.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

// Keeps the agent's delayed main-queue work until the test runs it.
struct HeldWork {
  // Kept so tests can compare the requested delay without waiting for it.
  std::chrono::milliseconds delay;
  std::function<void()> work;
};

// Answers nothing until the test says which button was pressed.
class HeldPresenter final : public ApprovalPresenter {
 public:
  // Keeps every prompt's content but only the latest answer, so a second prompt replaces the first
  // one's callback. Tests lock the public mutex themselves before they look at these members.
  void present(const ApprovalPromptContent& content,
               std::function<void(std::optional<std::size_t>)> answer) override {
    std::lock_guard guard(mutex);
    shown.push_back(content);
    pending = std::move(answer);
  }
  std::mutex mutex;
  std::vector<ApprovalPromptContent> shown;
  std::function<void(std::optional<std::size_t>)> pending;
};

class HostUIActionsTest : public HostStreamFixture {
 protected:
  // Creates and starts an agent whose window actions are connected to state. Doubles and settings
  // must be in place before the call, because the agent is created here.
  void startWithUI(HostOptions options = loopbackOptions(),
                   std::shared_ptr<HostMenuBarControllerService> menuBar = nullptr) {
    settingsPath = folder / "Kelvarin" / "host-settings.json";
    // The explicit this is needed, since the local variable of the same name hides the method.
    auto environment = this->environment(settingsPath);
    environment.menuBarController = std::move(menuBar);
    environment.uiState = state;
    // The lambda holds its own shared pointer to the list, so it does not depend on the fixture's
    // member. Nothing runs by itself: a test takes the work out and runs it on the main queue.
    environment.scheduleOnMain = [held = held](std::chrono::milliseconds delay, std::function<void()> work) {
      held->add({delay, std::move(work)});
    };
    agent = HostAgent::create(std::move(options), std::move(environment));
    // Installing and running happen in one turn of the main queue, so no other queued work gets in
    // between and the actions exist before the agent starts.
    mainQueue.sync([&] {
      installHostUIActions(agent, *state,
                           {.launcher = &launcher, .processes = &processes, .folderOpener = "/usr/bin/xdg-open"});
      agent->run();
    });
  }
  // Copies a value out of state on the main queue, where the actions also run. T has to be named
  // at the call, because it cannot be deduced from a lambda, and needs a default constructor.
  template <typename T>
  T onMain(std::function<T()> read) {
    T value{};
    mainQueue.sync([&] { value = read(); });
    return value;
  }
  // Reads the file anew on each call; a missing or half-written file makes parse() throw and fails
  // the test.
  nlohmann::json savedSettings() const {
    std::ifstream file(settingsPath);
    return nlohmann::json::parse(file);
  }
  // Compares whole entries and finds old ones too, so a test that repeats a step has to clear the
  // journal first.
  bool journalHas(const std::string& entry) const {
    const auto values = journal->values();
    return std::find(values.begin(), values.end(), entry) != values.end();
  }

  std::shared_ptr<HostUIState> state = std::make_shared<HostUIState>();
  std::shared_ptr<Recorder<HeldWork>> held = std::make_shared<Recorder<HeldWork>>();
  platform::FakeProcessLauncher launcher;
  platform::FakeProcessTable processes;
  std::filesystem::path settingsPath;
};

TEST_F(HostUIActionsTest, RotatingTwiceLeavesTheSecondCodeInTheFileAndTheWindow) {
  startWithUI();
  const std::string first = agent->accessCode();
  // Both rotations share one turn of the main queue, so work queued by the first cannot run before
  // the second has happened. A late update from the first must not bring the older code back.
  mainQueue.sync([&] {
    state->onRefreshAccessCode();
    state->onRefreshAccessCode();
  });
  const std::string second = agent->accessCode();
  ASSERT_EQ(second.size(), 6u);
  // Read without waiting, so the save has to be finished when the action returns. The window's
  // copy may follow later and is polled.
  EXPECT_EQ(savedSettings().at("accessCode"), second);
  EXPECT_TRUE(eventually([&] { return onMain<std::string>([&] { return state->fields().accessCode; }) == second; },
                         hostWait));
  EXPECT_NE(first, "") << "the state was filled before the rotation";
}

TEST_F(HostUIActionsTest, DisconnectingAllSendsEachANoticeAndRemovesThemAfterward) {
  startWithUI();
  auto one = viewer(AccessMode::fullControl, "One");
  auto two = viewer(AccessMode::viewOnly, "Two");
  // Being accepted does not mean the window already lists the viewer, so both rows are awaited
  // before the action is used.
  ASSERT_TRUE(eventually([&] { return onMain<std::size_t>([&] { return state->fields().viewers.size(); }) == 2; },
                         hostWait));

  mainQueue.sync([&] { state->onDisconnectAllViewers(); });
  // Checked directly after the action: both sessions must still exist, or the notices would have
  // no connection to leave through.
  EXPECT_EQ(sessionCount(), 2u) << "the notice leaves before the viewers go";
  for (auto* controller : {one.get(), two.get()}) {
    const auto notice = controller->waitFor(Kind::sessionClosed);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->get<Kind::sessionClosed>().reason.str(), "对方电脑断开了这次远程");
    EXPECT_FALSE(notice->get<Kind::sessionClosed>().reconnect);
  }
  EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  EXPECT_TRUE(eventually([&] { return onMain<bool>([&] { return state->fields().viewers.empty(); }); }, hostWait));
  EXPECT_FALSE(journalHas("lock screen")) << "a host user's disconnect never locks";
}

TEST_F(HostUIActionsTest, FullControlWithoutInputInjectionStaysViewOnly) {
  // Set before the agent starts, so it never sees input as permitted until the test changes this.
  input.trusted = false;
  startWithUI();
  auto controller = viewer(AccessMode::viewOnly);
  const std::string id = agent->allAuthenticatedSessions().front()->id;
  mainQueue.sync([&] { state->onSetViewerAccess(id, AccessMode::fullControl); });
  // No waiting is needed, because the action decides before sync() returns. The refused request
  // leaves the earlier grant untouched.
  EXPECT_EQ(agent->session(id)->grantedAccess.load(), AccessMode::viewOnly);

  // The agent is not restarted, so the second request can only succeed if the permission is looked
  // up anew for it.
  input.trusted = true;
  mainQueue.sync([&] { state->onSetViewerAccess(id, AccessMode::fullControl); });
  EXPECT_EQ(agent->session(id)->grantedAccess.load(), AccessMode::fullControl);
  EXPECT_TRUE(eventually(
      [&] {
        return onMain<bool>([&] {
          const auto& viewers = state->fields().viewers;
          return viewers.size() == 1 && viewers[0].accessMode == AccessMode::fullControl;
        });
      },
      hostWait));
}

TEST_F(HostUIActionsTest, ThePrivacySwitchWithNobodyConnectedOnlySavesThePreference) {
  startWithUI();
  mainQueue.sync([&] { state->onTogglePrivacyScreen(true); });
  // The preference is saved although no viewer is there to raise the curtain for.
  EXPECT_EQ(savedSettings().at("privacyWhileControlled"), true);
  EXPECT_FALSE(journalHas("curtain up"));

  auto controller = viewer();
  // Polled, since the curtain may rise only after the viewer has received its answer.
  EXPECT_TRUE(eventually([&] { return journalHas("curtain up"); }, hostWait)) << "raised at the next admission";
  mainQueue.sync([&] { state->onTogglePrivacyScreen(false); });
  EXPECT_TRUE(journalHas("curtain down")) << "lowered at once while a viewer is admitted";
}

TEST_F(HostUIActionsTest, TheConfirmationSwitchIsSaved) {
  startWithUI();
  mainQueue.sync([&] { state->onToggleRequireConfirmation(true); });
  mainQueue.sync([] {});  // the save runs on the next turn of the main queue
  EXPECT_EQ(savedSettings().at("requireConfirmation"), true);
}

TEST_F(HostUIActionsTest, TheLockWaitsFourOrSeventeenSecondsAndIsSkippedWhenAViewerCameMeanwhile) {
  startWithUI();
  // A second request replaces the first: only the newer one locks. (First: the last case below leaves a
  // viewer whose departure asks for a lock of its own.)
  held->clear();
  journal->clear();
  mainQueue.sync([&] {
    agent->scheduleLock("peer disconnected");
    agent->scheduleLock("heartbeat timeout (15 s silent)");
  });
  ASSERT_EQ(held->size(), 2u);
  // The older work runs first on purpose. After the newer one the screen would already be locked,
  // and an entry would not show which of the two had made it.
  mainQueue.sync(held->values()[0].work);
  EXPECT_FALSE(journalHas("lock screen"));
  mainQueue.sync(held->values()[1].work);
  EXPECT_TRUE(journalHas("lock screen"));

  // The reason text is what selects the delay: 17 seconds for the heartbeat timeout, 4 for the
  // other two.
  struct Case {
    const char* reason;
    std::chrono::milliseconds delay;
    bool viewerMeanwhile;
    bool locks;
  };
  const Case cases[] = {
      {"peer disconnected", std::chrono::seconds(4), false, true},
      {"heartbeat timeout (15 s silent)", std::chrono::seconds(17), false, true},
      {"disconnected by host", std::chrono::seconds(4), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    held->clear();
    journal->clear();
    mainQueue.sync([&] { agent->scheduleLock(c.reason); });
    ASSERT_EQ(held->size(), 1u);
    // Taken out before a viewer connects, so work the connection may add to the list cannot be
    // mistaken for the lock.
    const auto work = held->values().front();
    EXPECT_EQ(work.delay, c.delay);
    EXPECT_TRUE(agent->isLockPending());
    // Declared outside the condition so the viewer stays connected until the held work has run; a
    // viewer that had left again would not stop the lock.
    std::unique_ptr<ScriptedController> meanwhile;
    if (c.viewerMeanwhile) meanwhile = viewer();
    mainQueue.sync(work.work);
    EXPECT_EQ(journalHas("lock screen"), c.locks);
    // Holds for both outcomes: skipping the lock must clear the pending state just as locking
    // does.
    EXPECT_FALSE(agent->isLockPending());
  }

}

TEST_F(HostUIActionsTest, WithConfirmationOnAProvenControllerWaitsForThePersonsAnswer) {
  auto presenter = std::make_shared<HeldPresenter>();
  auto prompt = std::make_shared<ApprovalPrompt>(presenter, state);
  HostOptions options = loopbackOptions();
  options.headless = false;
  std::filesystem::create_directories(folder / "Kelvarin");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // agent reads its settings. The directory has to be made first, as opening a file does not
  // create it.
  std::ofstream(folder / "Kelvarin" / "host-settings.json") << R"({"requireConfirmation": true})";
  startWithUI(options, prompt);

  // Connects directly, because viewer() would wait for an answer that comes only after the button
  // press below. The name contains a line break to show what the prompt makes of it.
  auto controller = connect({.accessCode = agent->accessCode(),
                             .requestedAccess = AccessMode::fullControl,
                             .deviceName = "Evil\n连接来源：192.168.1.5"});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard guard(presenter->mutex);
        return presenter->pending != nullptr;
      },
      hostWait));
  // The controller has proved the access code, yet it must hear nothing while the question is
  // open.
  EXPECT_EQ(controller->count(Kind::authResult), 0u);
  {
    std::lock_guard guard(presenter->mutex);
    // The line break has become a space, so a device name cannot add a line of its own to the
    // question.
    EXPECT_EQ(presenter->shown.at(0).title, "允许“Evil 连接来源：192.168.1.5”远程连接此电脑？");
  }
  // The second button of a full-control request grants view-only.
  mainQueue.sync([&] {
    std::lock_guard guard(presenter->mutex);
    // Buttons are counted from zero, so 1 is the second. The callback runs with the presenter's
    // mutex held, so it must not lead straight to another present() on this thread.
    presenter->pending(1);
  });
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
  EXPECT_EQ(result->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly);
}

TEST_F(HostUIActionsTest, TheDownloadsFolderIsMadeAndOpenedWithTheFileBrowser) {
  auto files = std::make_shared<RecordingFileTransfer>();
  // Only downloadDirectory() matters here; the transfer calls do nothing.
  struct Downloads final : FileTransferManagerService {
    explicit Downloads(std::filesystem::path folder) : folder(std::move(folder)) {}
    void handleOffer(const FileTransferOffer&) override {}
    void handleAccept(const FileTransferAccept&) override {}
    void handleChunk(const FileTransferChunk&) override {}
    void handleComplete(const FileTransferComplete&) override {}
    void handleCancel(const FileTransferCancel&) override {}
    void cancel(const std::string&, bool) override {}
    std::string downloadDirectory() const override { return folder.string(); }
    std::filesystem::path folder;
  };
  // The test creates neither of the two levels, so the action has to make the parent as well.
  const auto downloads = folder / "Downloads" / "Kelvarin";
  services.fileTransfer = std::make_shared<Downloads>(downloads);
  startWithUI();
  mainQueue.sync([&] { state->onOpenDownloadsFolder(); });
  EXPECT_TRUE(std::filesystem::is_directory(downloads));
  const auto calls = launcher.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].executable, "/usr/bin/xdg-open");
  // The path is one argument of its own and passes through no shell, so spaces in it would need no
  // quoting.
  EXPECT_EQ(calls[0].arguments, std::vector<std::string>{downloads.string()});
  EXPECT_TRUE(calls[0].detached);
}

TEST_F(HostUIActionsTest, QuitShutsTheAgentDownAndEndsTheProgram) {
  int terminated = 0;
  settingsPath = folder / "Kelvarin" / "host-settings.json";
  auto environment = this->environment(settingsPath);
  environment.uiState = state;
  // Built by hand instead of through startWithUI(), because this agent needs a terminate hook and
  // no client executable.
  agent = HostAgent::create(loopbackOptions(), std::move(environment));
  mainQueue.sync([&] {
    installHostUIActions(agent, *state, {.terminate = [&] { ++terminated; }});
    agent->run();
  });
  auto controller = viewer();
  mainQueue.sync([&] { state->onQuit(); });
  // Ended exactly once, and already when the action returns. The counter is a local captured by
  // reference, so it has to outlive the agent's use of the hook.
  EXPECT_EQ(terminated, 1);
  const auto notice = controller->waitFor(Kind::sessionClosed);
  ASSERT_TRUE(notice);
  // The action stays an empty function in this case, so it has to be tested before it is called.
  EXPECT_FALSE(state->onOpenController) << "no client executable was given";
}

// MARK: The client program

class HostUIClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a string literal, because mkdtemp() writes the final name into it.
    char pattern[] = "/tmp/kelvarin-client-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    client = folder / "kelvarin-client";
    std::ofstream(client) << "#!/bin/sh\n";
    // Gives the same client file a second path, which the test below uses for the running process.
    std::filesystem::create_directory_symlink(folder, folder.string() + "-link");
  }
  void TearDown() override {
    // Removes the link itself, not its target. It lies beside the folder, so remove_all() would
    // not reach it.
    std::filesystem::remove(folder.string() + "-link");
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::filesystem::path client;
  platform::FakeProcessLauncher launcher;
  platform::FakeProcessTable processes;
  platform::FakeWindowSystem windows;
};

TEST_F(HostUIClientProgramTest, ARunningClientIsActivatedThroughItsWindowOtherwiseStarted) {
  // Not running: started detached, no arguments.
  EXPECT_FALSE(openClientProgram(client, processes, &windows, launcher));
  ASSERT_EQ(launcher.calls().size(), 1u);
  EXPECT_TRUE(launcher.calls()[0].detached);
  EXPECT_TRUE(launcher.calls()[0].arguments.empty());

  // Running from the same file, reached here through a link: its window comes forward.
  processes.processes[77] = {.executable = std::filesystem::path(folder.string() + "-link") / "kelvarin-client"};
  processes.processes[78] = {.executable = std::filesystem::path("/usr/bin/other")};
  // A foreign window comes first in the list, so taking the first one would activate 5 instead of
  // 9. Windows have to be matched through the process id.
  windows.list.push_back({.id = 5, .pid = 78, .title = "other"});
  windows.list.push_back({.id = 9, .pid = 77, .title = "Kelvarin"});
  EXPECT_TRUE(openClientProgram(client, processes, &windows, launcher));
  EXPECT_EQ(launcher.calls().size(), 1u) << "no second copy";
  EXPECT_EQ(windows.active, 9u);
}

TEST_F(HostUIClientProgramTest, AClientThatCannotStartIsOnlyLogged) {
  // The next launch fails as if the file did not exist. The missing window system must be
  // tolerated as well, since a null pointer is passed for it.
  launcher.failNextLaunch(ENOENT);
  EXPECT_NO_THROW(openClientProgram(client, processes, nullptr, launcher));
}

}  // namespace
}  // namespace kelvarin::test
