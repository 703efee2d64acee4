/*
 * Builds the host's tray interface around one shared state object and ties it to the agent.
 * Control passes through create(), prepare(), install() and run() in that order: the first takes
 * the tray icon and SDL's video, the second makes the state, guide and windows and puts the state
 * and approval prompt into the agent's environment, the third gives the controls their actions.
 * showSetupWizard() and agentFailedToStart() rely on objects that prepare() makes, so they must
 * come after it. The rest is a plain set of views, closures that build a fresh view tree at each
 * call.
 */
#include "KelvarinHost/HostUIWiring.h"

#include <SDL.h>

#include "KelvarinCore/Log.h"
#include "KelvarinCore/UIView.h"
#include "KelvarinHost/HostMenuBar.h"
#include "KelvarinHost/HostUIActions.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/HostUIWindows.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11TrayIcon.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

namespace {

constexpr const char* clientProgramName = "kelvarin-client";

}  // namespace

std::unique_ptr<HostUI> HostUI::create(ViewMaker makeViews, Environment environment) {
  // The tray comes before SDL, so without one this returns with no SDL state to undo; if the video
  // subsystem then fails, the local pointer releases the tray on return.
  auto tray = platform::X11TrayIcon::open(MainQueue::shared());
  if (!tray) return nullptr;
  // The program reads its termination signals itself.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    Log::warn(std::string("no windows for the tray interface: ") + SDL_GetError());
    return nullptr;
  }
  std::unique_ptr<HostUI> ui(new HostUI());
  ui->holdsVideo_ = true;
  ui->loop_ = std::make_unique<HostWindowLoop>();
  ui->environment_ = std::move(environment);
  ui->makeViews_ = std::move(makeViews);
  ui->tray_ = std::move(tray);
  return ui;
}

HostUI::~HostUI() {
  // Windows first, while SDL's video subsystem is still held.
  menuBar_.reset();
  // Users go before what they use: the menu bar was given a reference to the tray and a share of
  // the control window, the approval prompt a share of the presenter.
  approval_.reset();
  controlWindow_.reset();
  presenter_.reset();
  wizard_.reset();
  tray_.reset();
  loop_.reset();
  // Closing the window library's own connection waits on the server: one that stopped answering as the
  // host ended is left to the end of the process instead.
  if (holdsVideo_ && !platform::X11Connection::isGivenUpOn(std::nullopt)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void HostUI::prepare(HostAgent::Environment& agentEnvironment) {
  const HostServices& services = agentEnvironment.services;
  auto probes = HostUIState::systemProbes(*agentEnvironment.screenSource, *agentEnvironment.inputSink, services,
                                          agentEnvironment.network.primaryMACAddress);
  // The probes are copied here and reused below, so the state, the guide and the wizard check
  // permissions with the same functions.
  state_ = std::make_shared<HostUIState>(probes);
  guide_ = std::make_shared<PermissionGuide>(
      QueueTaskScheduler::shared(), sharedMainQueue(),
      PermissionGuide::Probes{.screenCapture = probes.screenCapture, .inputInjection = probes.inputInjection},
      std::make_shared<NoSettingsWindowLocator>(), services.privacyPane);
  auto wizardState = std::make_shared<PermissionsWizardState>(
      PermissionsWizardState::Probes{.screenCapture = probes.screenCapture,
                                     .inputInjection = probes.inputInjection,
                                     .launchAgentInstalled = probes.launchAtLoginInstalled});

  const HostUIViewFactory views = makeViews_({.guide = guide_,
                                              .pasteboard = environment_.pasteboard,
                                              .launchAgent = services.launchAgent,
                                              .scheduler = &QueueTaskScheduler::shared(),
                                              .mainQueue = sharedMainQueue(),
                                              .closeWizard = [this] {
                                                // The wizard window needs the views, so wizard_ is
                                                // still null while makeViews_ runs. Looking it up at
                                                // each call lets this callback exist first.
                                                if (wizard_) wizard_->close();
                                              }});
  controlWindow_ = std::make_shared<SDLControlWindow>(views, state_);
  presenter_ = std::make_shared<SDLApprovalPresenter>(views);
  wizard_ = std::make_shared<SDLSetupWizardWindow>(views, wizardState, QueueTaskScheduler::shared(), sharedMainQueue());
  menuBar_ = std::make_shared<HostMenuBar>(state_, *tray_, controlWindow_, MonotonicClock::shared());
  approval_ = std::make_shared<ApprovalPrompt>(presenter_, state_);

  agentEnvironment.uiState = state_;
  agentEnvironment.menuBarController = approval_;
}

void HostUI::install(const std::shared_ptr<HostAgent>& agent) {
  HostUIActionsEnvironment actions;
  actions.launcher = environment_.launcher;
  actions.processes = environment_.processes;
  actions.windows = environment_.windows;
  // A host at /opt/k/host gives /opt/k/kelvarin-client; a bare "host" has an empty parent and
  // gives the relative path kelvarin-client. An empty path leaves clientExecutable at its default.
  if (!environment_.hostExecutable.empty()) {
    actions.clientExecutable = environment_.hostExecutable.parent_path() / clientProgramName;
  }
  // This action and the next hold a plain pointer to this object, so they may run only while it
  // lives.
  actions.openPermissionsWizard = [this] { showSetupWizard(); };
  actions.terminate = [this] { stop(); };
  installHostUIActions(agent, *state_, std::move(actions));

  // The weak pointer keeps the guide's callback from extending the agent's life; a grant that
  // arrives after the agent is gone does nothing. Only the screen grant relaunches, other
  // permissions return early.
  guide_->onGranted = [weak = std::weak_ptr<HostAgent>(agent)](PermissionGuide::Permission permission) {
    if (permission != PermissionGuide::Permission::screenRecording) return;
    if (auto self = weak.lock()) self->relaunch("X server permission to read the screen granted");
  };
  menuBar_->start();
}

void HostUI::showSetupWizard() {
  menuBar_->closeControlWindow();
  wizard_->show();
}

void HostUI::agentFailedToStart() {
  // Refreshed first so that the test below sees current permissions. If screen access is present,
  // the start failed for another reason and the wizard stays closed.
  state_->refreshPermissions();
  if (!state_->fields().hasScreenRecording) showSetupWizard();
}

void HostUI::run() { loop_->run(); }

void HostUI::stop() { loop_->stop(); }

// MARK: Plain content

namespace {

ui::View label(std::string text, double size = 13, BrandColor color = MacBrand::paper) {
  return ui::text(std::move(text), MacBrand::system(size), color);
}

ui::View plainButton(std::string id, std::string title, std::function<void()> action) {
  return ui::button({.id = std::move(id), .label = title},
                    [title](const ui::ButtonState& state) {
                      return ui::background(ui::padding(label(title, 13, MacBrand::ink), {6, 12, 6, 12}),
                                            ui::fill(ui::Shape::rounded(8),
                                                     state.pressed ? MacBrand::paper : MacBrand::lime));
                    },
                    std::move(action));
}

}  // namespace

HostUIViewFactory plainHostUIViews(HostUIViewEnvironment environment) {
  HostUIViewFactory views;
  views.controlWindow = [](std::shared_ptr<HostUIState> state) -> HostUIContent {
    // The outer closure binds the state once; this inner one shares ownership of it and reads its
    // fields anew at each call, so a rebuilt view shows the current values.
    return [state]() -> ui::View {
      const auto& fields = state->fields();
      std::vector<ui::View> rows{label("Kelvarin", 18)};
      rows.push_back(label(fields.isListening ? "可被连接" : "未启动", 12, MacBrand::muted));
      if (fields.requiresAccessCode) rows.push_back(label("访问码 " + fields.accessCode, 13));
      if (fields.deviceID) rows.push_back(label("设备码 " + MacBrand::dotted(*fields.deviceID), 13));
      for (const auto& viewer : fields.viewers) rows.push_back(label(viewer.name + " · " + viewer.remote, 12));
      rows.push_back(ui::spacer());
      // Without a handler the button is left out. The handler is tested again on the press,
      // because it may have been cleared since the view was built.
      if (state->onOpenPermissionsWizard) {
        rows.push_back(plainButton("wizard", "打开设置向导…", [state] {
          if (state->onOpenPermissionsWizard) state->onOpenPermissionsWizard();
        }));
      }
      rows.push_back(plainButton("quit", "退出", [state] {
        if (state->onQuit) state->onQuit();
      }));
      return ui::padding(ui::vstack(ui::HorizontalAlignment::leading, 10, std::move(rows)), ui::Insets::all(18));
    };
  };
  views.approvalPrompt = [](const ApprovalPromptContent& content,
                            std::function<void(std::size_t)> press) -> HostUIContent {
    return [content, press]() -> ui::View {
      std::vector<ui::View> buttons;
      // The index is captured by value because the press comes after the loop has ended. With two
      // buttons, the second has the id "button1" and reports 1.
      for (std::size_t index = 0; index < content.buttons.size(); ++index) {
        buttons.push_back(plainButton("button" + std::to_string(index), content.buttons[index],
                                      [press, index] { press(index); }));
      }
      return ui::padding(ui::vstack(ui::HorizontalAlignment::leading, 12,
                                    {label(content.title, 15), label(content.informativeText, 12, MacBrand::muted),
                                     ui::spacer(), ui::hstack(ui::VerticalAlignment::center, 8, std::move(buttons))}),
                         ui::Insets::all(20));
    };
  };
  // Only closeWizard is taken from the environment, by copy, so the factory does not depend on the
  // environment's lifetime. With a default environment it is empty and the done button does
  // nothing.
  views.setupWizard = [onDone = environment.closeWizard](std::shared_ptr<PermissionsWizardState> state) -> HostUIContent {
    return [state, onDone]() -> ui::View {
      std::vector<ui::View> rows{label("Kelvarin 设置", 18, MacBrand::ink)};
      for (const auto& row : setupWizardRows(*state)) {
        rows.push_back(label(std::to_string(row.number) + "  " + row.title + (row.done ? "  已开启" : ""), 15,
                             MacBrand::ink));
      }
      rows.push_back(ui::spacer());
      rows.push_back(label(setupWizardStatusText(*state), 12, MacBrand::muted));
      rows.push_back(plainButton("done", "完成", [onDone] {
        if (onDone) onDone();
      }));
      return ui::padding(ui::vstack(ui::HorizontalAlignment::leading, 10, std::move(rows)), ui::Insets::all(32));
    };
  };
  return views;
}

}  // namespace kelvarin
