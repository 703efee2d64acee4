/*
 * Draws the host's control window, setup wizard and approval prompt without a desktop, and works
 * them by scripted clicks and keys. A test passes content from the view factory to `show`, which
 * keeps and draws it; `click` then aims at a control in the current hit map and plays the input,
 * after which the test reads the new hit map, the state object and the recording fakes. State that
 * a test writes from outside needs a `draw()` before the hit map can show it. Time runs on a
 * manual scheduler, so waits are stepped by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "KelvarinHost/ApprovalPrompt.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/HostUIViews.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/FakePasteboard.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"
#include "UI/UITestSupport.h"

namespace kelvarin {
namespace {

using namespace ui;

// Notes the anchors it is asked for instead of opening anything, so a test can tell which
// permission a button led to and how often.
class RecordingPane final : public PrivacyPaneService {
 public:
  void openPrivacyPane(const std::string& anchor) override { anchors.push_back(anchor); }
  std::vector<std::string> anchors;
};

// Keeps the login service as a flag in memory. Attempts are counted before the scripted failure is
// thrown, so a failed install still shows in `installs`.
class ScriptedLaunchAgent final : public LaunchAgentManagerService {
 public:
  void install(const std::vector<std::string>& arguments) override {
    ++installs;
    if (fails) throw std::runtime_error("cannot write the unit");
    // Installing with options leaves the flag off, so a test that expects it on also proves that
    // the arguments were empty.
    installed = arguments.empty();
  }
  void uninstall() override { installed = false; }
  bool isInstalled() const override { return installed; }
  std::string plistPath() const override { return "/nonexistent/kelvarin-host.service"; }
  bool fails = false;
  bool installed = false;
  int installs = 0;
};

ViewerSummary viewer(const std::string& id, AccessMode mode) {
  ViewerSummary summary;
  summary.id = id;
  summary.name = "viewer " + id;
  summary.accessMode = mode;
  return summary;
}

class HostUIViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The views share these fakes with the fixture, which is how a test sees what a button did.
    // The callback captures the fixture, so the views must not call it after the test has ended.
    views = makeHostUIViews({.guide = guide,
                             .pasteboard = pasteboard,
                             .launchAgent = agent,
                             .scheduler = &scheduler,
                             .mainQueue = queue,
                             .closeWizard = [this] { ++wizardClosed; }});
  }

  void show(HostUIContent content, int width, int height) {
    // Replacing the content gives up the fixture's hold on the old one; the wizard test relies on
    // this to see its polling end.
    content_ = std::move(content);
    width_ = width;
    height_ = height;
    draw();
  }
  void draw() { context->frame(width_, height_, 1, [this](Frame&) { return content_(); }); }
  // Plays the input queued by `scriptClick` or `scriptKey`; without this call a queued key or
  // click has no effect on the view.
  void run() { context->runScript(width_, height_, 1, [this](Frame&) { return content_(); }); }
  const HitMap& hits() const { return context->hitMap(); }
  ::testing::AssertionResult click(const std::string& label) {
    // The name may be a visible label or an identifier such as "copy.id". A control absent from
    // the latest hit map fails here before any input is queued.
    const auto control = hits().control(label);
    if (!control) return ::testing::AssertionFailure() << "no control " << label;
    context->scriptClick(control->rect);
    run();
    return ::testing::AssertionSuccess();
  }
  // Counts switches by kind rather than by title, so an unexpected extra one is noticed too.
  std::size_t toggles() const {
    std::size_t count = 0;
    for (const auto& entry : hits().entries()) count += entry.kind == HitMap::Kind::toggle ? 1 : 0;
    return count;
  }

  // Members are built in the order declared: the rig must precede the context it makes, and the
  // scheduler, queue and pane must precede the guide that takes them.
  ui::testing::UIRig rig;
  std::unique_ptr<UIContext> context = rig.makeContext();
  ManualTaskScheduler scheduler;
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("test.hostui.main");
  std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
  std::shared_ptr<ScriptedLaunchAgent> agent = std::make_shared<ScriptedLaunchAgent>();
  std::shared_ptr<RecordingPane> pane = std::make_shared<RecordingPane>();
  std::shared_ptr<PermissionGuide> guide = std::make_shared<PermissionGuide>(
      scheduler, queue, PermissionGuide::Probes{}, std::make_shared<NoSettingsWindowLocator>(), pane);
  HostUIViewFactory views;
  int wizardClosed = 0;

 private:
  HostUIContent content_;
  int width_ = 0;
  int height_ = 0;
};

TEST_F(HostUIViewsTest, ControlWindowRevealsTheCodeOpensTheExtraSwitchesAndFlipsThem) {
  bool screen = false;
  auto state = std::make_shared<HostUIState>(HostUIState::Probes{.screenCapture = [&] { return screen; },
                                                                 .inputInjection = [] { return true; }});
  // Four characters, fewer than the six bullets expected below, so the mask does not give away the
  // length of the code.
  state->write(&HostUIFields::accessCode, "4821");
  state->write(&HostUIFields::deviceID, std::optional<std::string>("123456789"));
  screen = true;  // granted after the state was made: opening the window reads it again
  show(views.controlWindow(state), 380, 600);
  EXPECT_TRUE(state->fields().hasScreenRecording);
  EXPECT_FALSE(hits().control("开启")) << "both permissions granted: no permissions card";
  EXPECT_TRUE(hits().find("123·456·789"));

  // Masked with at least six bullets until "显示".
  EXPECT_TRUE(hits().find("••••••"));
  EXPECT_FALSE(hits().find("4821"));
  ASSERT_TRUE(click("显示"));
  EXPECT_TRUE(hits().find("4821"));
  EXPECT_TRUE(hits().control("隐藏"));
  ASSERT_TRUE(click("隐藏"));
  EXPECT_FALSE(hits().find("4821"));

  EXPECT_EQ(toggles(), 3u);
  EXPECT_FALSE(hits().control("虚拟显示器（没接显示器时用）"));
  ASSERT_TRUE(click("更多选项"));
  // The three switches seen before plus the four titles listed below.
  EXPECT_EQ(toggles(), 7u);
  for (const char* title : {"默认只允许观看", "把电脑声音传过去", "剪贴板双向同步", "虚拟显示器（没接显示器时用）"}) {
    EXPECT_TRUE(hits().control(title)) << title;
  }

  // A switch that writes its field flips even without a callback; the login switch only asks.
  std::vector<bool> loginAsked;
  state->onToggleLaunchAtLogin = [&](bool on) { loginAsked.push_back(on); };
  ASSERT_TRUE(click("有人连接时先问我"));
  // No callback is set for this switch, so the view itself must have written the field.
  EXPECT_TRUE(state->fields().requireConfirmation);
  ASSERT_TRUE(click("开机后自动运行"));
  EXPECT_EQ(loginAsked, std::vector<bool>{true});
  // The callback above merely records the request and installs nothing, so the field has to stay
  // false.
  EXPECT_FALSE(state->fields().launchAtLoginInstalled);

  ASSERT_TRUE(click("更多选项"));
  EXPECT_EQ(toggles(), 3u);
}

TEST_F(HostUIViewsTest, ViewerButtonsAndDisconnectAllOnlyWithTwoViewers) {
  auto state = std::make_shared<HostUIState>();
  std::vector<std::pair<std::string, AccessMode>> accessSet;
  std::vector<std::string> disconnected;
  int disconnectAll = 0;
  state->onSetViewerAccess = [&](const std::string& id, AccessMode mode) { accessSet.emplace_back(id, mode); };
  state->onDisconnectViewer = [&](const std::string& id) { disconnected.push_back(id); };
  state->onDisconnectAllViewers = [&] { ++disconnectAll; };
  state->write(&HostUIFields::viewers, std::vector<ViewerSummary>{viewer("a", AccessMode::fullControl)});
  show(views.controlWindow(state), 380, 600);
  EXPECT_TRUE(hits().find("1 人正在连接"));
  EXPECT_FALSE(hits().control("全部断开"));

  // The button is labelled with the present mode and asks for the other one: a viewer with full
  // control yields a request for `viewOnly`.
  ASSERT_TRUE(click("可控"));
  ASSERT_EQ(accessSet.size(), 1u);
  EXPECT_EQ(accessSet[0], std::make_pair(std::string("a"), AccessMode::viewOnly));
  EXPECT_TRUE(hits().control("可控")) << "the label waits for the agent to rewrite the viewers";

  // The whole list is replaced, as the label check above expects of the agent, and the redraw
  // brings in the second viewer's row.
  state->write(&HostUIFields::viewers,
               std::vector<ViewerSummary>{viewer("a", AccessMode::fullControl), viewer("b", AccessMode::viewOnly)});
  draw();
  ASSERT_TRUE(click("全部断开"));
  EXPECT_EQ(disconnectAll, 1);
  // The row's button is found by the viewer's id, which tells it apart from the same button in the
  // row of "a".
  ASSERT_TRUE(hits().control("disconnect.b"));
  ASSERT_TRUE(click("disconnect.b"));
  EXPECT_EQ(disconnected, std::vector<std::string>{"b"});
}

TEST_F(HostUIViewsTest, CopyAndPermissionButtonsReachThePasteboardAndTheGuide) {
  // The screen capture probe is left unset, which counts as not granted.
  auto state = std::make_shared<HostUIState>(HostUIState::Probes{.inputInjection = [] { return true; }});
  state->write(&HostUIFields::deviceID, std::optional<std::string>("123456789"));
  int wizardAsked = 0;
  state->onOpenPermissionsWizard = [&] { ++wizardAsked; };
  show(views.controlWindow(state), 380, 600);
  EXPECT_TRUE(hits().find("缺少权限"));

  ASSERT_TRUE(click("copy.id"));
  ASSERT_EQ(pasteboard->writes().size(), 1u);
  // The bare nine digits are copied, without the dots that the window puts between groups of
  // three.
  EXPECT_EQ(pasteboard->writes()[0][0].data, (std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  // The lookup is by identifier, so the button is still found after its label changes; the
  // neighbouring copy button must keep its own label.
  EXPECT_EQ(hits().control("copy.id")->label, "已复制");
  EXPECT_EQ(hits().control("copy.code")->label, "复制");

  // Only screen capture is missing: one row, whose "开启" guides that permission and, with no settings
  // pane to lead to, says under the row what to check.
  EXPECT_TRUE(hits().find("屏幕录制：手机看不到画面"));
  EXPECT_FALSE(hits().find("辅助功能：手机不能点击和打字"));
  const std::string check = PermissionGuide::whatToCheck(PermissionGuide::Permission::screenRecording);
  EXPECT_FALSE(hits().find(check));
  ASSERT_TRUE(click("开启"));
  EXPECT_EQ(pane->anchors, std::vector<std::string>{"Privacy_ScreenCapture"});
  EXPECT_TRUE(hits().find(check));
  // It stays when the guide has given up on a settings window that never comes.
  scheduler.advance(std::chrono::seconds(20));
  // The twenty seconds pass on the manual scheduler, with no real waiting. The guide has stopped
  // by now, so the hint found after the redraw cannot depend on guiding still being active.
  EXPECT_FALSE(guide->isGuiding());
  draw();
  EXPECT_TRUE(hits().find(check));
  ASSERT_TRUE(click("打开设置向导…"));
  EXPECT_EQ(wizardAsked, 1);
}

TEST_F(HostUIViewsTest, WizardSwitchInstallsThenRefreshesAndAFailingInstallLeavesItOff) {
  // Input injection has no probe and so stays to be done, while the login probe reads the fake
  // agent, letting a refresh pick up what an install really did.
  auto state = std::make_shared<PermissionsWizardState>(PermissionsWizardState::Probes{
      .screenCapture = [] { return true; }, .launchAgentInstalled = [this] { return agent->isInstalled(); }});
  {
    show(views.setupWizard(state), 760, 520);
    EXPECT_TRUE(state->isPolling());
    EXPECT_TRUE(hits().find("已开启"));  // screen capture done
    EXPECT_TRUE(hits().control("开启"));  // input still to do

    agent->fails = true;
    ASSERT_TRUE(click("开机后自动运行"));
    // The count proves that the install was tried and threw; the click still returned normally and
    // the switch stayed off.
    EXPECT_EQ(agent->installs, 1);
    EXPECT_FALSE(state->hasLaunchAgent());

    agent->fails = false;
    ASSERT_TRUE(click("开机后自动运行"));
    EXPECT_EQ(agent->installs, 2);
    EXPECT_TRUE(state->hasLaunchAgent());
    EXPECT_TRUE(agent->installed) << "installed with no options";
    // The switch is on now, so the same click uninstalls instead.
    ASSERT_TRUE(click("开机后自动运行"));
    EXPECT_FALSE(agent->installed);

    const std::string check = PermissionGuide::whatToCheck(PermissionGuide::Permission::accessibility);
    EXPECT_FALSE(hits().find(check));
    ASSERT_TRUE(click("开启"));
    EXPECT_EQ(pane->anchors, std::vector<std::string>{"Privacy_Accessibility"});
    EXPECT_TRUE(hits().find(check)) << "the row says what to check instead of its subtitle";
    EXPECT_FALSE(hits().find("让手机能点击、打字、移动窗口"));
    ASSERT_TRUE(click("完成"));
    EXPECT_EQ(wizardClosed, 1);
    // The callback merely counts, so the wizard is still shown and the key reaches the same
    // button: the count goes from 1 to 2.
    context->scriptKey(UIKey::enter);
    run();
    EXPECT_EQ(wizardClosed, 2) << "Return presses 完成";
  }
  show([] { return empty(); }, 760, 520);
  EXPECT_FALSE(state->isPolling()) << "the poll ends with the content";
}

TEST_F(HostUIViewsTest, ApprovalButtonsInTheirOrderWithReturnOnTheFirst) {
  const auto content = ApprovalPromptContent::make("qorin 的 iPhone", "iOS", "192.168.1.5", AccessMode::fullControl, 2, true);
  std::vector<std::size_t> presses;
  show(views.approvalPrompt(content, [&](std::size_t index) { presses.push_back(index); }), 440, 320);
  EXPECT_TRUE(hits().find(content.title));

  ASSERT_EQ(content.buttons.size(), 3u);
  // Starts below zero so that a first button at x = 0 still passes the strict comparison.
  float previousX = -1;
  for (std::size_t i = 0; i < content.buttons.size(); ++i) {
    const auto control = hits().control("button." + std::to_string(i));
    ASSERT_TRUE(control) << i;
    // The identifier carries the index and the label comes from the content, so the two together
    // tie each position to its text.
    EXPECT_EQ(control->label, content.buttons[i]);
    EXPECT_GT(control->rect.x, previousX) << "left to right in order";
    previousX = control->rect.x;
  }
  EXPECT_EQ(content.buttons[0], "仅允许观看（只读）");

  context->scriptKey(UIKey::enter);
  run();
  // Full control was requested, yet Return reports index 0, the view-only choice, so a hasty key
  // press does not grant control.
  EXPECT_EQ(presses, std::vector<std::size_t>{0});
  ASSERT_TRUE(click("拒绝"));
  // Refusal is the last of the three buttons, hence index 2 after the earlier 0.
  EXPECT_EQ(presses, (std::vector<std::size_t>{0, 2}));
}

}  // namespace
}  // namespace kelvarin
