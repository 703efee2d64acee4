#include "KelvarinClient/ClientLauncherWiring.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "KelvarinClient/HUDWiring.h"
#include "KelvarinClient/LauncherViews.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

namespace {

constexpr std::chrono::milliseconds kFrameInterval{16};

// The launcher's own SDL window: draws the launcher views from the controller's model as it is at each
// frame, hands the views' actions to the controller, and draws again when the model changes or input
// reaches the window.
class SDLLauncherWindow final : public LauncherPresenter, public std::enable_shared_from_this<SDLLauncherWindow> {
 public:
  void show(LauncherController& controller, const LauncherViewState&) override {
    controller_ = &controller;
    inputFocus_ = true;
    if (!window_) open();
    redraw();
  }

  void update(const LauncherViewState&) override { redraw(); }

  void hide() override {
    controller_ = nullptr;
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
    // Input for this window, handed over by the event loop: a frame takes it.
    window_->onEvent = [weak = weak_from_this()](const SDL_Event&) {
      if (auto self = weak.lock()) self->redraw();
    };
  }

  // A frame soon, coalesced, and never sooner than one frame interval after the last, so a window that
  // keeps asking (input arriving while software GL draws) leaves the loop time for events.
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
    // The controller's model as it is now; only where the keyboard goes is the window's own.
    view_ = launcher::launcherWindowState(*controller_);
    view_.inputFocus = std::exchange(inputFocus_, false);
    window_->beginFrame();
    int pointWidth = 0;
    SDL_GetWindowSize(window_->window(), &pointWidth, nullptr);
    const int width = window_->drawableWidth();
    const int height = window_->drawableHeight();
    const double scale = pointWidth > 0 ? std::max(1.0, static_cast<double>(width) / pointWidth) : 1.0;
    context_->frame(width, height, scale, [this](ui::Frame& frame) { return launcher::launcherWindow(view_, frame); });
    if (!window_) return;  // an action in the frame started a session
    window_->present({MacBrand::ink.red, MacBrand::ink.green, MacBrand::ink.blue, 1}, clientUIFonts().generation());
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

  LauncherController* controller_ = nullptr;
  launcher::LauncherWindowViewState view_;
  bool inputFocus_ = false;
  std::unique_ptr<ui::UIContext> context_;
  std::unique_ptr<platform::SDLUIWindow> window_;
  ScheduledTask pending_;
  ScheduledTask animation_;
  std::chrono::steady_clock::time_point lastFrame_;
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
