// The host windows' state and the answers they are drawn from: the UI state, the approval prompt, the
// permission guide, the setup wizard and the control window's rows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KelvarinHost/ApprovalPrompt.h"
#include "KelvarinHost/HostPopoverModel.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/FakePasteboard.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin {
namespace {

using std::chrono::milliseconds;
using Permission = PermissionGuide::Permission;

// MARK: UI state

TEST(HostUIStateTest, StartsFromTheProbesAndRefreshReReadsThemCountingEveryWrite) {
  // The probes capture these locals by reference, so a new value here reaches the fields at the
  // next refresh and not before.
  bool screen = false;
  bool loginAgent = true;
  std::optional<std::string> mac = "02:00:00:00:00:01";
  HostUIState state({.screenCapture = [&] { return screen; },
                     .inputInjection = [] { return true; },
                     .launchAtLoginInstalled = [&] { return loginAgent; },
                     .primaryMAC = [&] { return mac; }});
  // A reference to the live fields, not a copy: the checks after the refresh read new values
  // through the same name.
  const auto& f = state.fields();
  EXPECT_EQ(f.statsSummary, "Idle");
  EXPECT_EQ(f.accessCode, "");
  EXPECT_TRUE(f.requiresAccessCode);
  EXPECT_EQ(f.activeFrameRate, 60);
  EXPECT_EQ(f.controlPort, 9500);
  EXPECT_EQ(f.mediaPort, 9501);
  EXPECT_EQ(f.bindAddress, "127.0.0.1");
  EXPECT_TRUE(f.audioEnabled && f.clipboardSyncEnabled);
  EXPECT_FALSE(f.defaultViewOnly || f.requireConfirmation || f.privacyScreenEnabled || f.virtualDisplayActive);
  EXPECT_FALSE(f.hasScreenRecording);
  EXPECT_TRUE(f.hasAccessibility);
  EXPECT_TRUE(f.launchAtLoginInstalled);
  EXPECT_FALSE(f.launchDaemonInstalled) << "an absent probe answers false";
  EXPECT_EQ(f.primaryMAC, mac);

  screen = true;
  loginAgent = false;
  mac.reset();
  // The refresh writes the three permission and login answers, the daemon flag and the MAC.
  // Accessibility stays true and the daemon flag stays false, yet both writes still raise the
  // version.
  const auto before = state.version();
  state.refreshPermissions();
  EXPECT_TRUE(f.hasScreenRecording);
  EXPECT_FALSE(f.launchAtLoginInstalled);
  EXPECT_FALSE(f.primaryMAC);
  EXPECT_EQ(state.version(), before + 5) << "five writes, changed or not";
  // A write names its field by member pointer and adds one to the version, the same step a refresh
  // adds for each probe.
  state.write(&HostUIFields::accessCode, std::string("123456"));
  EXPECT_EQ(state.version(), before + 6);
}

TEST(HostUIStateTest, SystemProbesAskTheScreenTheInputAndTheLoginAgent) {
  platform::FakeScreenSource screen;
  platform::FakeInputSink input;
  // The sink's trusted flag is what the input probe reports as accessibility.
  input.trusted = false;
  auto services = makeNullHostServices();
  // Of this stub only isInstalled matters here: its true must come out as launchAtLoginInstalled,
  // while installing and uninstalling do nothing.
  struct Installed final : LaunchAgentManagerService {
    void install(const std::vector<std::string>&) override {}
    void uninstall() override {}
    bool isInstalled() const override { return true; }
    std::string plistPath() const override { return "/nonexistent/kelvarin-host.service"; }
  };
  services.launchAgent = std::make_shared<Installed>();
  HostUIState state(HostUIState::systemProbes(screen, input, services, [] { return std::nullopt; }));
  // Compared with the fake's own answer instead of a fixed value, so the check holds whichever way
  // the fake starts out.
  EXPECT_EQ(state.fields().hasScreenRecording, screen.hasAccess());
  EXPECT_FALSE(state.fields().hasAccessibility);
  EXPECT_TRUE(state.fields().launchAtLoginInstalled);
  EXPECT_FALSE(state.fields().launchDaemonInstalled);
  // The sink is asked again at each refresh. The fake therefore has to live as long as the state,
  // which its earlier declaration ensures.
  input.trusted = true;
  state.refreshPermissions();
  EXPECT_TRUE(state.fields().hasAccessibility) << "XTest appeared";
}

// MARK: Approval prompt

TEST(HostUIApprovalPromptTest, TitleLinesAndButtonOrder) {
  // The last two arguments are the number of viewers already connected and the host's view-only
  // default. With zero viewers the text has no line about sharing the screen.
  const auto fullNoCrowd = ApprovalPromptContent::make("Pixel", "Android", "192.168.1.9:5000", AccessMode::fullControl,
                                                       0, false);
  EXPECT_EQ(fullNoCrowd.title, "允许“Pixel”远程连接此电脑？");
  EXPECT_EQ(fullNoCrowd.informativeText,
            "设备平台：Android\n连接来源：192.168.1.9:5000\n请求权限：请求完全键鼠控制\n"
            "（访问码已验证，连接将使用 AES-GCM-256 端到端加密）");
  EXPECT_EQ(fullNoCrowd.buttons, (std::vector<std::string>{"允许完全控制", "仅允许观看（只读）", "拒绝"}));

  // Two viewers add the sharing line between the requested access and the encryption note. A
  // view-only request also puts the view-only button in front.
  const auto viewTwo = ApprovalPromptContent::make("Pad", "iOS", "relay", AccessMode::viewOnly, 2, false);
  EXPECT_EQ(viewTwo.informativeText,
            "设备平台：iOS\n连接来源：relay\n请求权限：仅请求观看屏幕\n"
            "（当前已有 2 位在线观看/控制者，批准后将开启多人共享画面）\n"
            "（访问码已验证，连接将使用 AES-GCM-256 端到端加密）");
  EXPECT_EQ(viewTwo.buttons.front(), "仅允许观看（只读）");

  // The host's default changes the button order but not the text: the prompt still says that full
  // control was asked for, while the front button grants less.
  const auto fullButDefaultViewOnly = ApprovalPromptContent::make("A", "B", "C", AccessMode::fullControl, 0, true);
  EXPECT_EQ(fullButDefaultViewOnly.buttons.front(), "仅允许观看（只读）");
  EXPECT_NE(fullButDefaultViewOnly.informativeText.find("请求完全键鼠控制"), std::string::npos);
}

TEST(HostUIApprovalPromptTest, CompletionTable) {
  // One answer to the prompt: the button order, the index reported (none if no button was pressed)
  // and the access that must follow.
  struct Case {
    bool viewOnlyFirst;
    std::optional<std::size_t> button;
    std::optional<AccessMode> granted;
  };
  // An index means a position, not a fixed answer: 0 grants full control in one order and
  // view-only in the other, and 1 the reverse. Index 2 refuses in both orders, and so do no button
  // at all and an index past the last button, such as 7.
  const Case cases[] = {
      {false, 0, AccessMode::fullControl}, {true, 0, AccessMode::viewOnly},  {false, 1, AccessMode::viewOnly},
      {true, 1, AccessMode::fullControl},  {false, 2, std::nullopt},         {true, 2, std::nullopt},
      {false, std::nullopt, std::nullopt}, {true, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    ApprovalPromptContent content;
    content.viewOnlyFirst = c.viewOnlyFirst;
    // The 99 is just how "no button" is printed when a case fails.
    EXPECT_EQ(content.accessFor(c.button), c.granted) << c.viewOnlyFirst << " " << c.button.value_or(99);
  }
}

TEST(HostUIApprovalPromptTest, AnnouncedTextsAreShownWithoutBreaksAndCut) {
  // A line break inside a device name would start a new line that reads like the prompt's own
  // source line, so it becomes a space.
  EXPECT_EQ(ApprovalPromptContent::displayText("Evil\n连接来源：192.168.1.5"), "Evil 连接来源：192.168.1.5");
  // Tab, carriage return, DEL, the Unicode line separator and the next-line character each turn
  // into one space. The literal is split after \x7f because a hex escape takes in every hex digit
  // that follows, and d is one.
  EXPECT_EQ(ApprovalPromptContent::displayText("a\tb\rc\x7f" "d\u2028e\u0085f"), "a b c d e f");
  std::string long70;
  // This character takes three bytes in UTF-8, so 70 of them are 210 bytes and the 64 that are
  // kept are 192. A cut at 64 bytes would leave 21 characters and a broken one.
  for (int i = 0; i < 70; ++i) long70 += "机";
  std::string cut64;
  for (int i = 0; i < 64; ++i) cut64 += "机";
  EXPECT_EQ(ApprovalPromptContent::displayText(long70), cut64) << "cut by characters, not bytes";
  // make passes the name and the platform through the same cleaning, so callers can hand over the
  // announced texts as they came.
  const auto content = ApprovalPromptContent::make(long70, "x\ny", "r", AccessMode::viewOnly, 0, false);
  EXPECT_EQ(content.title, "允许“" + cut64 + "”远程连接此电脑？");
  // rfind with position 0 tests for a prefix: it gives 0 just when the text begins with these two
  // lines.
  EXPECT_EQ(content.informativeText.rfind("设备平台：x y\n连接来源：r\n", 0), 0u);
}

// A presenter that shows nothing and keeps each title and answer callback, so the test decides
// when a prompt is answered and how often.
class HeldPresenter final : public ApprovalPresenter {
 public:
  void present(const ApprovalPromptContent& content,
               std::function<void(std::optional<std::size_t>)> answer) override {
    titles.push_back(content.title);
    answers.push_back(std::move(answer));
  }
  std::vector<std::string> titles;
  std::vector<std::function<void(std::optional<std::size_t>)>> answers;
};

TEST(HostUIApprovalPromptTest, OnePromptAtATimeInArrivalOrderEachCompletedOnce) {
  auto presenter = std::make_shared<HeldPresenter>();
  auto state = std::make_shared<HostUIState>();
  // With this default, button 0 grants view-only even though both requests below ask for full
  // control.
  state->write(&HostUIFields::defaultViewOnly, true);
  auto prompt = std::make_shared<ApprovalPrompt>(presenter, state);
  std::vector<std::pair<std::string, std::optional<AccessMode>>> completions;
  const auto ask = [&](std::string name) {
    // The name is captured by value because the completion runs after ask has returned and its
    // parameter is gone. The list of completions is captured by reference and outlives the calls.
    prompt->promptApproval(name, "p", "r", AccessMode::fullControl, 0,
                           [&, name](std::optional<AccessMode> access) { completions.emplace_back(name, access); });
  };
  ask("first");
  ask("second");
  ASSERT_EQ(presenter->titles.size(), 1u) << "the second waits";
  // The count covers the requests still in line; the prompt on screen is not part of it.
  EXPECT_EQ(prompt->waitingCount(), 1u);

  presenter->answers[0](0);  // Return: the default view-only button
  // In this button order index 1 would grant full control. If the late report counted, it would
  // complete the first request twice or answer the second one unseen.
  presenter->answers[0](1);  // a second report changes nothing
  ASSERT_EQ(presenter->titles.size(), 2u);
  EXPECT_EQ(presenter->titles[1], "允许“second”远程连接此电脑？");
  presenter->answers[1](std::nullopt);  // Escape or the window closed

  ASSERT_EQ(completions.size(), 2u);
  // The list is checked by position, so it proves the order of the completions as well as their
  // results.
  EXPECT_EQ(completions[0], std::make_pair(std::string("first"), std::optional(AccessMode::viewOnly)));
  EXPECT_EQ(completions[1], std::make_pair(std::string("second"), std::optional<AccessMode>()));
  EXPECT_FALSE(prompt->isShowing());
}

// MARK: Permission guide

class CountingPane final : public PrivacyPaneService {
 public:
  // Records the anchor in place of opening a pane, so a test can see which pane was asked for and
  // how many times.
  void openPrivacyPane(const std::string& anchor) override { anchors.push_back(anchor); }
  std::vector<std::string> anchors;
};

// Finds whatever the test has put in window; an empty value stands for no settings window on
// screen.
class ScriptedLocator final : public SettingsWindowLocator {
 public:
  std::optional<SettingsWindow> find() override { return window; }
  std::optional<SettingsWindow> window;
};

// Gives each test a guide on hand-driven time: nothing timed happens until the scheduler is
// advanced, so the limits can be checked to a tenth of a second.
class HostUIPermissionGuideTest : public ::testing::Test {
 protected:
  // The probe reads the fixture's flag through this, so a test grants the permission by setting
  // granted, even while a guide is running.
  std::shared_ptr<PermissionGuide> makeGuide(std::shared_ptr<SettingsWindowLocator> locator) {
    return std::make_shared<PermissionGuide>(
        scheduler, queue, PermissionGuide::Probes{.screenCapture = [this] { return granted.load(); }},
        std::move(locator), pane);
  }
  // The guide is opened on its own queue, and sync returns once that is done, so the caller can
  // check the result at once.
  void open(const std::shared_ptr<PermissionGuide>& guide, Permission permission) {
    queue->sync([&] { guide->open(permission); });
  }
  ManualTaskScheduler scheduler;
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("test.guide.main");
  std::shared_ptr<CountingPane> pane = std::make_shared<CountingPane>();
  // Atomic because the test body sets it while the probe may be reading it from the queue.
  std::atomic<bool> granted{false};
};

TEST_F(HostUIPermissionGuideTest, PanelWidthFollowsTheSettingsWindow) {
  for (const auto& [settings, panel] : std::vector<std::pair<double, double>>{{900, 640}, {500, 360}, {700, 509}}) {
    EXPECT_EQ(PermissionGuide::panelWidth(settings), panel) << settings;
  }
  // The panel is 509 wide for a window 700 wide. Its x comes to 286, so its right edge is at 795,
  // five points inside the window's edge at 800. Its y is the window's 200 plus 56.
  EXPECT_EQ(PermissionGuide::panelFrame({100, 200, 700, 500}), (GuideRect{100 + 700 - 5 - 509, 256, 509, 112}));
  EXPECT_EQ(privacyPaneURL("Privacy_ScreenCapture"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

TEST_F(HostUIPermissionGuideTest, WithoutASettingsWindowTheGuideEndsAfterFifteenSeconds) {
  auto guide = makeGuide(std::make_shared<NoSettingsWindowLocator>());
  open(guide, Permission::accessibility);
  // The pane is requested during open itself, before any time has passed.
  EXPECT_EQ(pane->anchors, std::vector<std::string>{"Privacy_Accessibility"});
  // The two advances end at 14.9 s and 15.1 s, one on each side of the limit. Until then the guide
  // keeps looking, without a panel as there is no window to place it on.
  scheduler.advance(std::chrono::milliseconds(14'900));
  EXPECT_TRUE(guide->isGuiding());
  EXPECT_FALSE(guide->isPanelVisible());
  scheduler.advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(guide->isGuiding());
  EXPECT_EQ(scheduler.pendingCount(), 0u) << "its timer stopped";
}

TEST_F(HostUIPermissionGuideTest, FollowsTheWindowAndReportsAGrantTwoPointTwoSecondsLater) {
  auto locator = std::make_shared<ScriptedLocator>();
  // The window is there before the guide opens, so the panel shows right after open, without
  // waiting for a tick.
  locator->window = SettingsWindow{{0, 0, 900, 600}, true};
  auto guide = makeGuide(locator);
  std::vector<Permission> reported;
  guide->onGranted = [&](Permission permission) { reported.push_back(permission); };
  open(guide, Permission::screenRecording);
  EXPECT_TRUE(guide->isPanelVisible());
  // A settings window 900 wide gives the panel a width of 640, as in the width table above.
  EXPECT_EQ(guide->panelFrame()->width, 640);

  locator->window->isFrontmost = false;
  // The guide notices a change of the window on a tick, so time has to move before the panel can
  // hide.
  scheduler.advance(milliseconds(100));
  EXPECT_FALSE(guide->isPanelVisible()) << "hidden while another app is in front";
  locator->window->isFrontmost = true;

  // Set 0.1 s after the start. The check at 1.0 s sees it, and the advance ends at 1.1 s. The done
  // state then lasts until 3.2 s, so nothing is reported at 3.1 s and the report is there at 3.3
  // s.
  granted = true;
  scheduler.advance(milliseconds(1000));
  EXPECT_TRUE(guide->isDone()) << "checked once a second (the 30th tick, 1.0 s after the start)";
  scheduler.advance(milliseconds(2000));  // 3.1 s after the start
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(guide->isGuiding()) << "the done state stays 2.2 s";
  scheduler.advance(milliseconds(200));
  EXPECT_EQ(reported, std::vector<Permission>{Permission::screenRecording});
  EXPECT_FALSE(guide->isGuiding());

  // Once seen, a window that goes away ends the guide 2.5 s later.
  granted = false;
  // The ended guide is used again. The flag was cleared first, as a permission still granted would
  // lead to the done state and not to the end tested here. The window is still present during
  // open, which makes it count as seen before it is taken away.
  open(guide, Permission::screenRecording);
  locator->window.reset();
  // 2.4 s and 2.6 s lie on either side of the limit, which is far shorter than the fifteen seconds
  // allowed when no window was ever found.
  scheduler.advance(milliseconds(2400));
  EXPECT_TRUE(guide->isGuiding());
  scheduler.advance(milliseconds(200));
  EXPECT_FALSE(guide->isGuiding());
}

TEST(HostUIPermissionBarTest, TheInstructionShrinksInHalfPointSteps) {
  // A text 30 points wide per point of size.
  const auto measure = [](double size) { return size * 30; };
  // Four points of slack are added to the measured width, and an exact fit counts: 14 × 30 + 4 is
  // 424.
  EXPECT_EQ(PermissionBarFit::fontSize(424, measure), 14);    // 420 + 4
  EXPECT_EQ(PermissionBarFit::fontSize(423, measure), 13.5);  // 405 + 4 fits
  // Again an exact fit, at a half size: 11.5 × 30 + 4 is 349.
  EXPECT_EQ(PermissionBarFit::fontSize(349, measure), 11.5);
  // Size 11 would need 334 points, far more than 100, and is still the answer: the text shrinks no
  // further than that.
  EXPECT_EQ(PermissionBarFit::fontSize(100, measure), 11);
  // At 13.5 the text measures 405.2, which becomes 406 and with the slack 410, one too many. At 13
  // it is 390.2, then 391 and 395, which fits.
  EXPECT_EQ(PermissionBarFit::fontSize(409, [](double size) { return size * 30 + 0.2; }), 13)
      << "the measured width is rounded up before the slack";
  // Besides the 60 passed in, 14 points are taken off: 520 − 60 − 14 is 446.
  EXPECT_EQ(PermissionBarFit::availableWidth(520, 60), 446);
}

TEST(HostUIPermissionBarTest, LeapFlightDurationAndLift) {
  const auto far = LeapFlight::between({0, 0}, {1300, 0});
  EXPECT_DOUBLE_EQ(far.duration, 0.85);
  EXPECT_DOUBLE_EQ(far.lift, 220);
  // The offsets are 60 across and 80 down, so the straight distance is 100.
  const auto near = LeapFlight::between({0, 100}, {60, 20});  // 100 points
  EXPECT_DOUBLE_EQ(near.duration, 0.5);
  EXPECT_DOUBLE_EQ(near.lift, 70);
  // The lift is added to the larger y of the two ends, here the start: 100 + 70.
  EXPECT_DOUBLE_EQ(near.control.y, 170) << "above the higher end";
}

// MARK: Setup wizard

class FailingLaunchAgent final : public LaunchAgentManagerService {
 public:
  // Throws before installed is touched, so after a failure isInstalled still gives the earlier
  // answer.
  void install(const std::vector<std::string>&) override {
    if (fails) throw std::runtime_error("read-only");
    installed = true;
  }
  void uninstall() override { installed = false; }
  bool isInstalled() const override { return installed; }
  std::string plistPath() const override { return "/tmp/x"; }
  bool fails = false;
  bool installed = false;
};

TEST(HostUISetupWizardTest, RowsStatusTextAndTheLoginSwitch) {
  bool screen = false;
  bool input = false;
  auto agent = std::make_shared<FailingLaunchAgent>();
  // The third probe asks the agent itself, so the login row follows what was really installed and
  // not what was clicked.
  auto state = std::make_shared<PermissionsWizardState>(PermissionsWizardState::Probes{
      .screenCapture = [&] { return screen; },
      .inputInjection = [&] { return input; },
      .launchAgentInstalled = [&] { return agent->isInstalled(); }});
  const std::string asking = "屏幕录制需要能读取 X 屏幕，辅助功能需要 X 服务器的 XTest 扩展。";
  EXPECT_EQ(setupWizardStatusText(*state), asking);
  auto rows = setupWizardRows(*state);
  ASSERT_EQ(rows.size(), 3u);
  // A row that can be guided carries its permission, which is also what the guide's open takes.
  EXPECT_EQ(rows[0], (SetupWizardRow{1, "屏幕录制", "让手机看到这块屏幕", false, Permission::screenRecording}));
  EXPECT_EQ(rows[1], (SetupWizardRow{2, "辅助功能", "让手机能点击、打字、移动窗口", false, Permission::accessibility}));
  EXPECT_EQ(rows[2].title, "开机后自动运行");
  // The login row has no permission to guide to; it is turned through setLaunchAtLogin instead.
  EXPECT_FALSE(rows[2].guides);

  screen = true;
  state->refresh();
  EXPECT_TRUE(setupWizardRows(*state)[0].done);
  // One of the two permissions is not enough to change the text.
  EXPECT_EQ(setupWizardStatusText(*state), asking);
  input = true;
  state->refresh();
  // The text reports that all is done although the launch agent is not installed yet: starting at
  // login is optional.
  EXPECT_EQ(setupWizardStatusText(*state), "都好了。手机上输入这台电脑的设备码就能连。");

  agent->fails = true;
  // The exception from install must not leave setLaunchAtLogin, and the switch has to show the
  // agent's real state afterwards.
  state->setLaunchAtLogin(true, *agent);
  EXPECT_FALSE(state->hasLaunchAgent()) << "a failed install leaves the switch off";
  agent->fails = false;
  state->setLaunchAtLogin(true, *agent);
  EXPECT_TRUE(state->hasLaunchAgent());
}

TEST(HostUISetupWizardTest, PollsEveryOnePointFiveSecondsWithOneTimer) {
  ManualTaskScheduler scheduler;
  auto queue = std::make_shared<DispatchQueue>("test.wizard.main");
  std::atomic<int> reads{0};
  // The probe counts its own calls, which makes each poll visible. Its answer is true from the
  // first call on.
  auto state = std::make_shared<PermissionsWizardState>(
      PermissionsWizardState::Probes{.screenCapture = [&] { return ++reads > 0; }});
  queue->sync([&] {
    state->startPolling(scheduler, queue);
    // The second start must not add a timer, or each interval would read the probes twice.
    state->startPolling(scheduler, queue);
  });
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  // Taken after the starts because they may read the probes themselves; what counts is the
  // difference from here.
  const int afterStart = reads;
  scheduler.advance(milliseconds(1500));
  EXPECT_EQ(reads, afterStart + 1);
  queue->sync([&] { state->stopPolling(); });
  // Two whole intervals pass after the stop without another read.
  scheduler.advance(milliseconds(3000));
  EXPECT_EQ(reads, afterStart + 1);
}

// MARK: Control window

HostUIFields withViewers(std::size_t count) {
  HostUIFields fields;
  // The index serves as the id, so the viewers differ from one another; everything else keeps its
  // default.
  for (std::size_t i = 0; i < count; ++i) fields.viewers.push_back({.id = std::to_string(i)});
  return fields;
}

TEST(HostUIPopoverModelTest, StatusPill) {
  HostUIFields missing;
  missing.isListening = true;
  HostUIFields listening = missing;
  listening.hasScreenRecording = true;
  HostUIFields oneWhileMissing = withViewers(1);
  // A connected viewer wins over both a missing permission and a host that is not listening, since
  // the second case has neither. Accessibility is missing in all four cases, so it has no say in
  // the pill.
  const std::vector<std::pair<HostUIFields, popover::StatusPill>> cases = {
      {missing, {"缺少权限", HostTone::amber}},
      {oneWhileMissing, {"1 人正在连接", HostTone::lime}},
      {listening, {"可被连接", HostTone::lime}},
      {HostUIFields{.hasScreenRecording = true}, {"未启动", HostTone::amber}},
  };
  for (const auto& [fields, pill] : cases) EXPECT_EQ(popover::statusPill(fields), pill);
}

TEST(HostUIPopoverModelTest, CodeMaskingAndViewerRows) {
  // The mask has at least six dots, so a four-character code does not show its length; a longer
  // code gets one dot per character.
  EXPECT_EQ(popover::accessCodeText("1234", false), "••••••");
  EXPECT_EQ(popover::accessCodeText("12345678", false), "••••••••");
  EXPECT_EQ(popover::accessCodeText("1234", true), "1234");
  EXPECT_EQ(popover::viewerDetailLine({.transportPath = TransportPath::relayUDP}, VideoCodec::h265, 60),
            "中继 · H265 · 60Hz");
  EXPECT_EQ(popover::accessLabel(AccessMode::fullControl), "可控");
  EXPECT_EQ(popover::toggledAccess(AccessMode::fullControl), AccessMode::viewOnly);
  EXPECT_FALSE(popover::showsDisconnectAll(withViewers(1)));
  EXPECT_TRUE(popover::showsDisconnectAll(withViewers(2)));
}

TEST(HostUIPopoverModelTest, TransfersAndSections) {
  HostUIFields fields;
  EXPECT_FALSE(popover::sections(fields).transfers);
  EXPECT_TRUE(popover::sections(fields).permissions);
  using Status = TransferItem::Status;
  // The total is fixed at 1000 bytes, so the transferred count reads as tenths of a percent.
  const auto item = [](std::string id, std::uint64_t done, Status status) {
    return TransferItem{.id = id, .fileName = id + ".bin", .totalBytes = 1000, .transferredBytes = done, .status = status};
  };
  // Six transfers go in and four rows come out, in the order of the list.
  fields.transfers = {item("a", 999, Status::transferring), item("b", 1000, Status::completed),
                      item("c", 500, Status::pending), item("d", 0, Status::pending),
                      item("e", 0, Status::pending), item("f", 0, Status::pending)};
  const auto rows = popover::transferRows(fields);
  ASSERT_EQ(rows.size(), 4u);
  // 99.9 % is cut down and not rounded, so a transfer still running does not read 100 %.
  EXPECT_EQ(rows[0].statusText, "99%");
  EXPECT_TRUE(rows[0].showsProgressBar);
  EXPECT_EQ(rows[1].statusText, "完成");
  EXPECT_EQ(rows[1].statusTone, HostTone::lime);
  EXPECT_FALSE(rows[1].showsProgressBar);
  // A pending transfer shows its percentage too, but muted and without the bar that a running one
  // has.
  EXPECT_EQ(rows[2].statusText, "50%");
  EXPECT_EQ(rows[2].statusTone, HostTone::muted);
  EXPECT_FALSE(rows[2].showsProgressBar);

  // With screen recording granted, the row for accessibility is the one left. Once that is granted
  // too, the whole section goes.
  fields.hasScreenRecording = true;
  EXPECT_EQ(popover::permissionRows(fields),
            (std::vector<popover::PermissionRow>{{"辅助功能：手机不能点击和打字", Permission::accessibility}}));
  fields.hasAccessibility = true;
  EXPECT_FALSE(popover::sections(fields).permissions);
}

TEST(HostUIPopoverModelTest, SwitchesThatWriteFirstAndOnesThatWaitForTheAgent) {
  HostUIState state;
  EXPECT_EQ(popover::switchRows(state.fields(), false).size(), 3u);
  // The flag chooses between the short list and the full one. The indexes used below are positions
  // in the full list.
  const auto rows = popover::switchRows(state.fields(), true);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[6].title, "虚拟显示器（没接显示器时用）");

  // No callbacks installed: a writing switch still moves, the others do not.
  popover::flip(state, rows[1], true);
  EXPECT_TRUE(state.fields().requireConfirmation);
  popover::flip(state, rows[0], true);
  // The login switch shows what is installed, not what was clicked, so with no callback to install
  // anything it stays off.
  EXPECT_FALSE(state.fields().launchAtLoginInstalled);

  std::vector<bool> calls;
  state.onToggleVirtualDisplay = [&](bool value) { calls.push_back(value); };
  // The field is checked inside the callback because the order is the point: by the time the
  // callback runs, the new value must already be in the state.
  state.onToggleAudio = [&](bool value) {
    EXPECT_FALSE(state.fields().audioEnabled) << "written before the callback";
    calls.push_back(value);
  };
  popover::flip(state, rows[6], true);
  popover::flip(state, rows[4], false);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  // The callback ran, yet the field has not moved: this switch waits until the agent reports that
  // a display exists.
  EXPECT_FALSE(state.fields().virtualDisplayActive);
}

TEST(HostUIPopoverModelTest, EachCopyTagKeepsItsOwnOnePointFiveSeconds) {
  ManualTaskScheduler scheduler;
  auto queue = std::make_shared<DispatchQueue>("test.popover.main");
  platform::FakePasteboard pasteboard;
  auto tags = std::make_shared<HostPopoverCopyTags>(pasteboard, scheduler, queue);
  // The first argument goes to the pasteboard, the second names the button whose label changes.
  queue->sync([&] { tags->copy("123456789", "id"); });
  EXPECT_EQ(tags->buttonLabel("id"), "已复制");
  scheduler.advance(milliseconds(1000));
  // At 1.0 s the second copy takes the label over at once, and its own time runs to 2.5 s. The end
  // of the first copy, at 1.5 s, must not clear it.
  queue->sync([&] { tags->copy("246810", "code"); });
  EXPECT_EQ(tags->buttonLabel("id"), "复制");
  EXPECT_EQ(tags->buttonLabel("code"), "已复制");
  scheduler.advance(milliseconds(1400));  // 2.4 s: past the first copy's end
  EXPECT_EQ(tags->buttonLabel("code"), "已复制");
  // Now at 2.6 s, just past the second copy's end.
  scheduler.advance(milliseconds(200));
  EXPECT_EQ(tags->buttonLabel("code"), "复制");
  ASSERT_EQ(pasteboard.writes().size(), 2u);
  // The second write's first item holds the bare characters of the code, with no terminator.
  EXPECT_EQ(pasteboard.writes()[1][0].data, (std::vector<std::uint8_t>{'2', '4', '6', '8', '1', '0'}));
}

}  // namespace
}  // namespace kelvarin
