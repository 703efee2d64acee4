/*
 * Shows host content in SDL windows and runs the loop that feeds them. Input, new content and
 * changed state versions all lead to redraw(), which queues a single drawNow() on the main queue.
 * HostWindowLoop::turn() runs that queue, hands out SDL events and then lets each open window
 * compare versions. The control window, approval prompt and setup wizard each own one content
 * window, filled through the view factory. Closing asked for by an event handler is queued, so the
 * handler returns before its window goes.
 */
#include "KelvarinHost/HostUIWindows.h"

#include <SDL.h>

#include <algorithm>
#include <vector>

#include "KelvarinCore/Log.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/ReadinessWatch.h"

// Last: it brings Xlib, whose macros clash with names above.
#include <SDL_syswm.h>

namespace kelvarin {

namespace {

// A window that keeps asking for frames (an animation, input while software GL draws) still leaves the
// loop time for events.
constexpr std::chrono::milliseconds kFrameInterval{16};

// Weak entries, so this list keeps no window alive. Entries of destroyed windows stay until open()
// or anyOpen() removes them, so readers must expect lock() to fail.
std::vector<std::weak_ptr<HostContentWindow>>& openContentWindows() {
  static std::vector<std::weak_ptr<HostContentWindow>> windows;
  return windows;
}

std::array<float, 4> clearColor(const BrandColor& color) { return {color.red, color.green, color.blue, 1}; }

}  // namespace

// The one font library all content windows draw with; the function passed in supplies its
// Fontconfig manager.
UIFontLibrary& hostUIFonts() {
  return UIFontLibrary::programShared([] { return std::make_shared<platform::FontconfigFontManager>(); });
}

// MARK: A window with content

std::shared_ptr<HostContentWindow> HostContentWindow::open(Options options, HostUIContent content, std::string& error) {
  std::shared_ptr<HostContentWindow> result(new HostContentWindow());
  result->options_ = std::move(options);
  result->content_ = std::move(content);
  result->context_ = std::make_unique<ui::UIContext>(hostUIFonts(), MonotonicClock::shared());
  result->window_ = platform::SDLUIWindow::create(result->options_.window, result->context_->imgui(),
                                                    result->context_->pointerInput(), error);
  // On failure the caller gets null and the reason in `error`. The window has not been added to
  // the list yet, so nothing has to be undone there.
  if (!result->window_) {
    result->context_.reset();
    return nullptr;
  }
  result->context_->setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });
  result->visible_ = !result->options_.window.hidden;
  // The callbacks hold the window weakly: they are stored inside it, and a strong pointer would
  // keep it alive for ever.
  const std::weak_ptr<HostContentWindow> weak = result;
  result->window_->onEvent = [weak](const SDL_Event& event) {
    auto self = weak.lock();
    if (!self) return;
    if (self->onEvent) self->onEvent(event);
    // Set before the redraw so that drawNow() knows this frame answers input and adds another one.
    self->inputSinceFrame_ = true;
    self->redraw();
  };
  result->window_->onCloseRequest = [weak] {
    auto self = weak.lock();
    if (self && self->onCloseRequest) self->onCloseRequest();
  };
  auto& windows = openContentWindows();
  std::erase_if(windows, [](const auto& window) { return window.expired(); });
  windows.push_back(result);
  result->redraw();
  return result;
}

HostContentWindow::~HostContentWindow() {
  // Queued work also holds only a weak pointer, so a callback that still runs finds nothing to
  // draw.
  pending_.cancel();
  animation_.cancel();
  // The window goes before the context its back end is bound to.
  window_.reset();
  context_.reset();
}

void HostContentWindow::drawChangedWindows() {
  // A copy: drawing may open or close windows.
  const auto windows = openContentWindows();
  for (const auto& weak : windows) {
    if (auto window = weak.lock()) window->checkVersion();
  }
}

bool HostContentWindow::anyOpen() {
  auto& windows = openContentWindows();
  std::erase_if(windows, [](const auto& window) { return window.expired(); });
  return !windows.empty();
}

bool HostContentWindow::anyVisible() {
  return std::any_of(openContentWindows().begin(), openContentWindows().end(), [](const auto& weak) {
    const auto window = weak.lock();
    return window && window->visible_;
  });
}

// The socket of the X connection, taken from the first open window that has one. Without an X11
// window the answer is empty, and the loop relies on its timed polling alone.
std::optional<int> HostContentWindow::displayConnectionDescriptor() {
  for (const auto& weak : openContentWindows()) {
    const auto window = weak.lock();
    if (!window) continue;
    SDL_SysWMinfo info;
    // SDL refuses to fill the structure unless it carries the version the caller was built with.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window->window_->window(), &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
      return ConnectionNumber(info.info.x11.display);
    }
  }
  return std::nullopt;
}

const ui::HitMap& HostContentWindow::hitMap() const { return context_->hitMap(); }

bool HostContentWindow::hasFramePending() const {
  // Either a frame is already queued, or a timer for a later one is still running.
  return redrawPosted_ || (animation_ && !animation_.isCancelled() && animationDue_);
}

void HostContentWindow::checkVersion() {
  if (!options_.version || !visible_) return;
  // Compares for difference only, so many writes between two checks cost one redraw.
  if (drawnVersion_ != options_.version()) redraw();
}

// Hiding keeps the window, its context and its content, so show() can bring them back without a
// new open().
void HostContentWindow::hide() {
  if (!visible_) return;
  visible_ = false;
  SDL_HideWindow(window_->window());
}

void HostContentWindow::show() {
  if (!visible_) {
    visible_ = true;
    SDL_ShowWindow(window_->window());
  }
  SDL_RaiseWindow(window_->window());
  // Needed even when the state is unchanged: drawNow() does nothing while hidden, so what was
  // requested in that time was not drawn.
  redraw();
}

void HostContentWindow::setContent(HostUIContent content) {
  content_ = std::move(content);
  redraw();
}

// Queues one frame however often it is called. The flag is cleared just before drawing, so a
// request made during the frame queues the next one.
void HostContentWindow::redraw() {
  if (redrawPosted_) return;
  redrawPosted_ = true;
  // Keeps frames at least 16 ms apart. If the last one ended 5 ms ago the wait is 11 ms; if it
  // ended 40 ms ago the difference is negative and becomes zero.
  const auto wait = std::max(std::chrono::steady_clock::duration::zero(),
                             lastFrame_ + kFrameInterval - std::chrono::steady_clock::now());
  pending_ = MainQueue::shared().asyncAfter(wait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->redrawPosted_ = false;
    self->drawNow();
  });
}

void HostContentWindow::drawNow() {
  if (!visible_) return;
  // The content may change the state it shows (a switch that writes its field): the version read
  // before drawing is the one this frame shows.
  if (options_.version) drawnVersion_ = options_.version();
  window_->beginFrame();
  int pointWidth = 0;
  SDL_GetWindowSize(window_->window(), &pointWidth, nullptr);
  const int width = window_->drawableWidth();
  const int height = window_->drawableHeight();
  // Pixels per point, from the width alone: 800 pixels over 400 points gives 2. A window reporting
  // no width, or fewer pixels than points, counts as 1.
  const double scale = pointWidth > 0 ? std::max(1.0, static_cast<double>(width) / pointWidth) : 1.0;
  // Keeps this window alive through actions that close it from inside the frame.
  const auto keep = shared_from_this();
  // The interface sees a press and its release in different frames: input is followed by one more frame.
  const bool hadInput = std::exchange(inputSinceFrame_, false);
  context_->frame(width, height, scale, [this](ui::Frame&) { return content_ ? content_() : ui::empty(); });
  window_->present(clearColor(options_.background), hostUIFonts().generation());
  ++frames_;
  // Taken after presenting, so the 16 ms gap counts from the end of a frame and slow drawing still
  // leaves a pause.
  lastFrame_ = std::chrono::steady_clock::now();
  if (context_->wantsFrame() || hadInput) {
    redraw();
  } else if (const auto after = context_->frameAfter()) {
    // A frame wanted only later gets a timer. It goes through redraw() and not straight to
    // drawNow(), so it merges with a frame already queued and keeps the spacing.
    animationDue_ = true;
    animation_ = MainQueue::shared().asyncAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*after),
                                                [weak = weak_from_this()] {
                                                  auto self = weak.lock();
                                                  if (!self) return;
                                                  self->animationDue_ = false;
                                                  self->redraw();
                                                });
  }
}

// MARK: The loop

namespace {

void dispatchWindowEvents() {
  // Without the video subsystem there are no windows to hand events to.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return;
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) platform::SDLUIWindow::dispatch(event);
}

}  // namespace

HostWindowLoop::HostWindowLoop() = default;

HostWindowLoop::~HostWindowLoop() = default;

void HostWindowLoop::watchConnection() {
  // SDL's connection stays the same while its video subsystem is held; a new one (all windows closed
  // and the subsystem started again) gets a new watch.
  const auto descriptor = HostContentWindow::displayConnectionDescriptor();
  if (!descriptor) return;
  // A watch belongs to one descriptor, so it is replaced when the number differs.
  if (watch_ && watch_->source() != *descriptor) watch_.reset();
  if (!watch_) watch_ = platform::ReadinessWatch::open(MainQueue::shared().context(), *descriptor);
  if (watch_) watch_->arm(dispatchWindowEvents);
}

// One round of the loop: wait and run queued work, hand out events, then redraw windows whose
// state has changed. The version check comes last so that it sees what the work and the events
// wrote.
void HostWindowLoop::turn(std::chrono::milliseconds longest) {
  watchConnection();
  // The caller's limit always holds; a visible window can only make the wait shorter or leave it
  // as it is.
  const auto wait = HostContentWindow::anyVisible() ? std::min(longest, std::chrono::milliseconds(windowSafetyInterval))
                                                 : std::min(longest, std::chrono::milliseconds(idleInterval));
  MainQueue::shared().runFor(std::chrono::duration_cast<SerialQueue::Clock::duration>(wait));
  // After stop() the rest of the round is skipped, so no event reaches a window once the loop
  // should end.
  if (stopped_) return;
  // Polled even if the watch did not fire: Xlib may already have read events from the socket into
  // its own queue, where the descriptor no longer shows them.
  dispatchWindowEvents();
  HostContentWindow::drawChangedWindows();
}

void HostWindowLoop::run() {
  stopped_ = false;
  while (!stopped_) turn(idleInterval);
}

// True as soon as `done` holds, false after stop() or past the limit. `done` is asked first, so a
// condition that already holds succeeds without a turn, even with a limit of zero.
bool HostWindowLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds step{10};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Forgets an earlier stop(), which would otherwise end this wait at once.
  stopped_ = false;
  while (!done()) {
    if (stopped_ || std::chrono::steady_clock::now() > deadline) return false;
    turn(step);
  }
  return true;
}

void HostWindowLoop::stop() {
  // The flag is looked at only after runFor() returns, so the queue is told to stop as well.
  stopped_ = true;
  MainQueue::shared().stop();
}

// MARK: The control window

SDLControlWindow::SDLControlWindow(HostUIViewFactory factory, std::shared_ptr<HostUIState> state)
    : factory_(std::move(factory)), state_(std::move(state)) {}

void SDLControlWindow::open(const platform::ScreenRect& frame) {
  // Already open: the window stays where it is and the new frame is ignored.
  if (window_) return;
  // Without a factory function the window still opens, but draws an empty view.
  HostUIContent content = factory_.controlWindow ? factory_.controlWindow(state_) : HostUIContent();
  std::string error;
  window_ = HostContentWindow::open({.window = {.title = "Kelvarin",
                                                .width = frame.width,
                                                .height = frame.height,
                                                .resizable = false,
                                                .borderless = true,
                                                .alwaysOnTop = true,
                                                .skipTaskbar = true,
                                                .x = frame.x,
                                                .y = frame.y},
                                     .background = MacBrand::panel,
                                     .version = [state = state_] { return state ? state->version() : 0; }},
                                    std::move(content), error);
  if (!window_) {
    Log::error("the control window could not be opened: " + error);
    return;
  }
  // Each opening starts anew. A value left true from the last window would let an early focus loss
  // close this one before the user could reach it.
  focused_ = false;
  const std::weak_ptr<SDLControlWindow> weak = weak_from_this();
  window_->onEvent = [weak](const SDL_Event& event) {
    auto self = weak.lock();
    if (!self || event.type != SDL_WINDOWEVENT) return;
    if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) self->focused_ = true;
    // Another window took the focus: a click elsewhere. (Never before the window had it.)
    if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST && self->focused_) {
      // Queued so that the window is not destroyed from its own event handler. By then it may
      // already be closed, hence the second check; onFocusLost runs after the close and can rely
      // on the window being gone.
      MainQueue::shared().async([weak] {
        auto self = weak.lock();
        if (!self || !self->window_) return;
        self->close();
        if (self->onFocusLost) self->onFocusLost();
      });
    }
  };
  window_->onCloseRequest = [weak] {
    MainQueue::shared().async([weak] {
      if (auto self = weak.lock()) self->close();
    });
  };
  // The window has to get the focus for a later click elsewhere to count as losing it.
  SDL_RaiseWindow(window_->window().window());
  SDL_SetWindowInputFocus(window_->window().window());
}

// Dropping the pointer closes the window. If this happens inside one of its frames, drawNow()
// holds it until that frame ends.
void SDLControlWindow::close() { window_.reset(); }

// MARK: The approval prompt

SDLApprovalPresenter::SDLApprovalPresenter(HostUIViewFactory factory) : factory_(std::move(factory)) {}

// Shows a prompt and passes its outcome to `answer`: the index of the button pressed, or nothing
// for a refusal. Buttons, keys, the close request and a failed opening all end in finish().
void SDLApprovalPresenter::present(const ApprovalPromptContent& content,
                                   std::function<void(std::optional<std::size_t>)> answer) {
  // One prompt at a time: a prompt still open is answered as refused before the next replaces it.
  if (answer_) finish(std::nullopt);
  answer_ = std::move(answer);
  const std::weak_ptr<SDLApprovalPresenter> weak = weak_from_this();
  const auto press = [weak](std::size_t index) {
    if (auto self = weak.lock()) self->finish(index);
  };
  HostUIContent view = factory_.approvalPrompt ? factory_.approvalPrompt(content, press) : HostUIContent();
  std::string error;
  window_ = HostContentWindow::open({.window = {.title = "Kelvarin",
                                                .width = windowWidth,
                                                .height = windowHeight,
                                                .resizable = false,
                                                .alwaysOnTop = true,
                                                .skipTaskbar = true}},
                                    std::move(view), error);
  if (!window_) {
    // Nobody can answer a prompt that is not on the screen.
    Log::error("the approval prompt could not be opened: " + error);
    // No window exists here, so finish() only delivers the refusal.
    finish(std::nullopt);
    return;
  }
  window_->onEvent = [weak](const SDL_Event& event) {
    if (event.type != SDL_KEYDOWN || event.key.repeat != 0) return;
    const auto key = event.key.keysym.sym;
    // Two levels: the outer one says whether the key answers at all, the inner one holds the
    // answer. Return gives button 0, Escape gives a present but empty inner value, a refusal, and
    // other keys leave the outer one empty and are ignored.
    std::optional<std::optional<std::size_t>> result;
    if (key == SDLK_RETURN || key == SDLK_KP_ENTER) result = std::optional<std::size_t>(0);
    if (key == SDLK_ESCAPE) result = std::optional<std::size_t>();
    if (!result) return;
    // After the event: answering closes the window the event is being handed to.
    MainQueue::shared().async([weak, answer = *result] {
      if (auto self = weak.lock()) self->finish(answer);
    });
  };
  window_->onCloseRequest = [weak] {
    MainQueue::shared().async([weak] {
      if (auto self = weak.lock()) self->finish(std::nullopt);
    });
  };
  SDL_RaiseWindow(window_->window().window());
  SDL_SetWindowInputFocus(window_->window().window());
}

void SDLApprovalPresenter::finish(std::optional<std::size_t> buttonIndex) {
  // Taking the callback out first makes the answer single: a second press or key finds it empty
  // and returns. It also lets the callback present a new prompt without that one being mistaken
  // for this one.
  auto answer = std::exchange(answer_, nullptr);
  if (!answer) return;
  if (window_) {
    window_->hide();
    // A button press arrives while the window is drawing, so it is hidden now and destroyed from
    // the queue. Moving it to closing_ leaves window_ free for the next prompt.
    closing_ = std::move(window_);
    MainQueue::shared().async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closing_.reset();
    });
  }
  // Last, because the callback may call present() again, which sets answer_ and window_ anew.
  answer(buttonIndex);
}

// MARK: The setup wizard

SDLSetupWizardWindow::SDLSetupWizardWindow(HostUIViewFactory factory, std::shared_ptr<PermissionsWizardState> state,
                                           TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue)
    : factory_(std::move(factory)), state_(std::move(state)), scheduler_(scheduler), mainQueue_(std::move(mainQueue)) {}

// Opens the wizard on first use and afterwards shows the same window again. state_ must not be
// null: its version is read for redraws and its polling is started here.
void SDLSetupWizardWindow::show() {
  // A fresh content each time the wizard shows (it reads its state while it lives).
  HostUIContent view = factory_.setupWizard ? factory_.setupWizard(state_) : HostUIContent();
  if (!window_) {
    const std::weak_ptr<SDLSetupWizardWindow> weak = weak_from_this();
    std::string error;
    window_ = HostContentWindow::open({.window = {.title = title,
                                                  .width = windowWidth,
                                                  .height = windowHeight,
                                                  .resizable = false},
                                       .background = MacBrand::paper,
                                       .version = [state = state_] { return state->version(); }},
                                      std::move(view), error);
    if (!window_) {
      Log::error("the setup wizard could not be opened: " + error);
      return;
    }
    window_->onCloseRequest = [weak] {
      MainQueue::shared().async([weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
    // Return is the wizard's default action: "完成".
    window_->onEvent = [weak](const SDL_Event& event) {
      if (event.type != SDL_KEYDOWN || event.key.repeat != 0) return;
      if (event.key.keysym.sym != SDLK_RETURN && event.key.keysym.sym != SDLK_KP_ENTER) return;
      MainQueue::shared().async([weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
  } else if (!window_->isVisible()) {
    // Only a hidden window takes the new content; one already on screen keeps what it shows and is
    // just raised.
    window_->setContent(std::move(view));
  }
  window_->show();
  SDL_SetWindowInputFocus(window_->window().window());
  // Reached only with a window on screen, so a failed opening starts no polling; close() ends it.
  state_->startPolling(scheduler_, mainQueue_);
}

void SDLSetupWizardWindow::close() {
  // Makes a second close harmless, for example when Return and the close button are both queued.
  if (!window_ || !window_->isVisible()) return;
  state_->stopPolling();
  window_->hide();
  // The content goes once the frame that may have asked for the close is over.
  MainQueue::shared().async([weak = weak_from_this()] {
    auto self = weak.lock();
    // The wizard may have been shown again before this runs; clearing the content then would leave
    // the visible window empty.
    if (self && self->window_ && !self->window_->isVisible()) self->window_->setContent(nullptr);
  });
}

}  // namespace kelvarin
