#include "KelvarinClient/ClientLauncherWiring.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>

#include "KelvarinClient/HUDWiring.h"
#include "KelvarinClient/LauncherViews.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinPlatform/WallClock.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {

namespace {

constexpr std::chrono::milliseconds kFrameInterval{16};

// The launcher's own SDL window: draws the launcher views from the controller's latest state, hands the
// views' actions to the controller, and draws again when the state changes or input reaches the window.
class SDLLauncherWindow final : public LauncherPresenter, public std::enable_shared_from_this<SDLLauncherWindow> {
 public:
  ~SDLLauncherWindow() override {
    if (watching_) SDL_DelEventWatch(&SDLLauncherWindow::watch, this);
  }

  void show(LauncherController& controller, const LauncherViewState& state) override {
    controller_ = &controller;
    latest_ = state;
    view_.inputFocus = true;
    if (!window_) open();
    redraw();
  }

  void update(const LauncherViewState& state) override {
    latest_ = state;
    redraw();
  }

  void hide() override {
    controller_ = nullptr;
    if (watching_) {
      SDL_DelEventWatch(&SDLLauncherWindow::watch, this);
      watching_ = false;
    }
    // Hiding comes from an action of the launcher's own frame (connecting starts a session): the window
    // and its interface context go once that frame has returned, not under it.
    sharedMainQueue()->async([window = std::shared_ptr<platform::SDLUIWindow>(std::move(window_)),
                              context = std::shared_ptr<ui::UIContext>(std::move(context_))]() mutable {
      window.reset();
      context.reset();
    });
  }

 private:
  void open() {
    context_ = std::make_unique<ui::UIContext>(clientUIFonts(), MonotonicClock::shared());
    std::string error;
    window_ = platform::SDLUIWindow::create({.title = "Kelvarin",
                                             .width = launcher::kWindowWidth,
                                             .height = launcher::kWindowHeight,
                                             .minimumWidth = launcher::kMinimumWidth,
                                             .minimumHeight = launcher::kMinimumHeight},
                                            context_->imgui(), context_->pointerInput(), error);
    if (!window_) {
      Log::error("the launcher window could not be opened: " + error);
      context_.reset();
      // Nothing is on the screen to close: end as a closed launcher does, instead of running on unseen.
      if (controller_) controller_->windowDidClose();
      return;
    }
    context_->setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });
    window_->onCloseRequest = [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->controller_) self->controller_->windowDidClose();
    };
    SDL_AddEventWatch(&SDLLauncherWindow::watch, this);
    watching_ = true;
  }

  // Input for this window: a frame once the event loop has handed it over.
  static int watch(void* data, SDL_Event* event) {
    auto* self = static_cast<SDLLauncherWindow*>(data);
    if (self->window_ && platform::SDLUIWindow::windowOf(*event) == self->window_->windowID()) self->redraw();
    return 0;
  }

  // A frame soon, coalesced, and never sooner than one frame interval after the last, so a window that
  // keeps asking (a blinking caret, input arriving while software GL draws) leaves the loop time for events.
  void redraw() {
    if (redrawPosted_) return;
    redrawPosted_ = true;
    const auto wait = std::max(std::chrono::steady_clock::duration::zero(),
                               lastFrame_ + kFrameInterval - std::chrono::steady_clock::now());
    pending_ = sharedMainQueue()->asyncAfter(wait, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->redrawPosted_ = false;
      self->drawNow();
    });
  }

  void drawNow() {
    if (!window_ || !controller_) return;
    refreshView();
    window_->beginFrame();
    int pointWidth = 0;
    SDL_GetWindowSize(window_->window(), &pointWidth, nullptr);
    const int width = window_->drawableWidth();
    const int height = window_->drawableHeight();
    const double scale = pointWidth > 0 ? std::max(1.0, static_cast<double>(width) / pointWidth) : 1.0;
    context_->frame(width, height, scale, [this](ui::Frame& frame) { return launcher::launcherWindow(view_, frame); });
    if (!window_) return;  // an action in the frame started a session
    window_->present({MacBrand::ink.red, MacBrand::ink.green, MacBrand::ink.blue, 1}, clientUIFonts().generation());
    keepEdits();
    lastFrame_ = std::chrono::steady_clock::now();
    if (context_->frameAfter() && !context_->wantsFrame()) {
      animation_ = sharedMainQueue()->asyncAfter(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(*context_->frameAfter()),
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->redraw();
          });
    } else if (context_->wantsFrame()) {
      redraw();
    }
  }

  // What the views edit in place and the models keep: the sheet's code and the Wake-on-LAN field.
  void keepEdits() {
    if (!controller_) return;
    if (auto* prompt = controller_->accessCodePrompt(); prompt && view_.prompt) prompt->code = view_.prompt->code;
    if (auto* settings = controller_->settings(); settings && view_.settings) settings->wolMAC = view_.settings->wolMAC;
  }

  const SavedHostEntry* entry(const std::string& id) const {
    for (const auto& device : latest_.devices) {
      if (device.entry.id() == id) return &device.entry;
    }
    return nullptr;
  }

  // The views' state from the controller's, with the actions bound to it.
  void refreshView() {
    const bool focus = view_.inputFocus;
    view_ = {};
    view_.inputFocus = focus;
    view_.input = latest_.input;
    view_.connectEnabled = latest_.connectEnabled;
    view_.showsRelayWarning = latest_.showsRelayWarning;
    for (const auto& device : latest_.devices) {
      launcher::LauncherCardViewState card{.id = device.entry.id(), .title = device.title, .subtitle = device.subtitle};
      if (device.showsWake) card.wakeHelp = device.wakeHelp;
      view_.devices.push_back(std::move(card));
    }
    view_.feedback = latest_.feedback;
    view_.localRunning = latest_.local.running;
    view_.localDeviceCode = latest_.localDeviceCode;
    view_.localAccessCodeText = latest_.localAccessCodeText;
    view_.revealLocalCode = latest_.revealLocalCode;

    LauncherController* controller = controller_;
    auto onEntry = [this](void (LauncherController::*action)(const SavedHostEntry&)) {
      return [this, action](const std::string& id) {
        if (const SavedHostEntry* found = entry(id); found && controller_) {
          const SavedHostEntry copy = *found;
          (controller_->*action)(copy);
        }
      };
    };
    view_.onInputEdited = [controller](const std::string& edited) { controller->setInput(edited); };
    view_.formatInput = [](std::string_view text) { return LauncherController::format(text); };
    view_.onStart = [controller] { controller->start(); };
    view_.onOpenSettings = [controller] { controller->openSettings(); };
    view_.onConnect = onEntry(&LauncherController::connect);
    view_.onConnectWithNewCode = onEntry(&LauncherController::connectWithNewCode);
    view_.onForget = onEntry(&LauncherController::forget);
    view_.onWake = [this](const std::string& id) {
      for (const auto& device : latest_.devices) {
        if (device.entry.id() != id || !device.entry.macAddress || !controller_) continue;
        const auto mac = *device.entry.macAddress;
        const auto label = device.title;
        controller_->wake(mac, label);
        return;
      }
    };
    view_.onToggleReveal = [controller] { controller->toggleRevealLocalCode(); };

    if (auto* prompt = controller->accessCodePrompt(); prompt && latest_.pending) {
      view_.prompt = launcher::LauncherPromptViewState{
          .title = prompt->title(),
          .subtitle = prompt->subtitle(),
          .code = prompt->code,
          .focus = prompt->focused,
          .onConnect = [prompt](const std::string& code) {
            prompt->code = code;
            prompt->submit();
          },
          .onCancel = [prompt] { prompt->cancel(); }};
    }
    if (auto* settings = controller->settings(); settings && latest_.showSettings) {
      const auto& values = settings->values();
      launcher::LauncherSettingsViewState sheet;
      sheet.codecPref = values.codecPref;
      sheet.fps = static_cast<int>(values.fps);
      sheet.bitrateMbps = static_cast<int>(values.bitrateMbps);
      sheet.text444 = values.text444;
      sheet.hdr = values.hdr;
      sheet.localCursor = values.localCursor;
      sheet.audio = values.audio;
      sheet.viewOnly = values.viewOnly;
      sheet.customRelay = values.customRelay;
      sheet.customRelaySecret = values.customRelaySecret;
      sheet.wolMAC = settings->wolMAC;
      sheet.wolFeedback = settings->wolFeedback;
      sheet.version = std::string(KelvarinProtocol::version);
      sheet.onChange = [this](const launcher::LauncherSettingsViewState& changed) { store(changed); };
      sheet.onSendWake = [this] {
        if (!controller_ || !controller_->settings() || !view_.settings) return;
        controller_->settings()->wolMAC = view_.settings->wolMAC;
        controller_->settings()->sendWake();
        redraw();
      };
      sheet.onDone = [controller] { controller->closeSettings(); };
      view_.settings = std::move(sheet);
    }
  }

  // Stores each setting the sheet changed.
  void store(const launcher::LauncherSettingsViewState& changed) {
    auto* settings = controller_ ? controller_->settings() : nullptr;
    if (!settings) return;
    const auto values = settings->values();
    if (changed.codecPref != values.codecPref) settings->setCodecPref(changed.codecPref);
    if (changed.fps != values.fps) settings->setFPS(changed.fps);
    if (changed.bitrateMbps != values.bitrateMbps) settings->setBitrateMbps(changed.bitrateMbps);
    if (changed.text444 != values.text444) settings->setText444(changed.text444);
    if (changed.hdr != values.hdr) settings->setHDR(changed.hdr);
    if (changed.localCursor != values.localCursor) settings->setLocalCursor(changed.localCursor);
    if (changed.audio != values.audio) settings->setAudio(changed.audio);
    if (changed.viewOnly != values.viewOnly) settings->setViewOnly(changed.viewOnly);
    if (changed.customRelay != values.customRelay) settings->setCustomRelay(changed.customRelay);
    if (changed.customRelaySecret != values.customRelaySecret) settings->setCustomRelaySecret(changed.customRelaySecret);
    settings->wolMAC = changed.wolMAC;
    redraw();
  }

  LauncherController* controller_ = nullptr;
  LauncherViewState latest_;
  launcher::LauncherWindowViewState view_;
  std::unique_ptr<ui::UIContext> context_;
  std::unique_ptr<platform::SDLUIWindow> window_;
  ScheduledTask pending_;
  ScheduledTask animation_;
  std::chrono::steady_clock::time_point lastFrame_;
  bool watching_ = false;
  bool redrawPosted_ = false;
};

}  // namespace


std::shared_ptr<LauncherPresenter> makeLauncherWindow() {
  // The window itself opens when the launcher is shown.
  return std::make_shared<SDLLauncherWindow>();
}

std::unique_ptr<ClientLauncherWiring> wireLauncher(ClientAppCoordinator& coordinator) {
  auto wiring = std::make_unique<ClientLauncherWiring>();
  if (!makeLauncherWindow()) return wiring;
  ClientLauncherWiring* stores = wiring.get();
  coordinator.enableLauncher(
      [stores](LauncherController::ConnectCallback onConnect) -> std::shared_ptr<LauncherController> {
        auto presenter = makeLauncherWindow();
        if (!presenter) return nullptr;
        LauncherController::Environment environment;
        environment.preferences = &stores->preferences;
        environment.recentHosts = stores->recentHosts.get();
        environment.accessCodes = &stores->accessCodes;
        environment.loadLocalHost = [stores] { return LocalHostInfo::load(LocalHostInfo::settingsPath(), stores->processes); };
        environment.wallClock = &platform::SystemWallClock::shared();
        environment.scheduler = &QueueTaskScheduler::shared();
        environment.mainQueue = sharedMainQueue();
        environment.presenter = std::move(presenter);
        return std::make_shared<LauncherController>(std::move(environment), std::move(onConnect));
      },
      &stores->accessCodes, sharedMainQueue());
  return wiring;
}

}  // namespace kelvarin
