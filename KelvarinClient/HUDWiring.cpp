#include "KelvarinClient/HUDWiring.h"

#include <SDL.h>
#include <imgui.h>

#include <set>

#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/FilePickerView.h"
#include "KelvarinClient/HUDModel.h"
#include "KelvarinClient/HUDOverlayView.h"
#include "KelvarinClient/LauncherViews.h"
#include "KelvarinCore/FrameTrace.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"
#include "KelvarinPlatform/TerminationSignals.h"

namespace kelvarin {

namespace {

// While a tween or the spinner runs and nothing else asks for a frame, the HUD draws at this pace.
constexpr std::chrono::milliseconds kAnimationFrame{16};

// The status panel as one trace line: its headline, then " | " and its second line when it has one;
// "(no panel)" while the session is live.
std::string statusTraceLine(const std::optional<hud::HUDStatusContent>& content) {
  if (!content) return "(no panel)";
  return content->secondary ? content->headline + " | " + *content->secondary : content->headline;
}

}  // namespace

class HUDHost : public std::enable_shared_from_this<HUDHost> {
 public:
  HUDHost(std::weak_ptr<ClientSession> session, std::shared_ptr<ClientHUDState> state,
          std::shared_ptr<platform::SDLVideoWindow> video, std::shared_ptr<SerialQueue> mainQueue)
      : session_(std::move(session)),
        mainQueue_(std::move(mainQueue)),
        state_(std::move(state)),
        video_(std::move(video)),
        context_(clientUIFonts(), MonotonicClock::shared()),
        overlay_(video_->window(), video_->glContext(), context_.imgui(), context_.pointerInput()) {}

  // Whether the HUD takes a pointer event (else it is the picture's, remote input). A press belongs to the
  // view it started in until every button is up again: a drag from the picture that ends over the bar or a
  // panel still ends at the host, and a press on a control that slides off it stays with the HUD.
  bool route(const SDL_Event& event) {
    auto state = state_.lock();
    if (!state) return false;
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(video_->window(), &windowWidth, &windowHeight);
    const auto hit = hud::HUDHitState::of(*state);
    const auto takes = [&](int x, int y) {
      return (picker && picker->isOpen()) || prompt_ || menuOpen() ||
             hud::hudTakesWindowPoint(hit, x, y, windowWidth, windowHeight);
    };
    bool taken = false;
    switch (event.type) {
      case SDL_WINDOWEVENT:
        if (event.window.event != SDL_WINDOWEVENT_LEAVE) return false;
        // Gone from the window: hover and tooltips end with it.
        pointerInside_ = false;
        overlay_.feed(event);
        noteBarUse(*state);
        redraw();
        return false;
      case SDL_MOUSEMOTION:
        pointerX_ = event.motion.x;
        pointerY_ = event.motion.y;
        pointerInside_ = true;
        // Every button is up: a release lost on the way (the window lost the pointer mid-press) ends the hold.
        if (event.motion.state == 0) heldButtons_ = 0;
        taken = heldButtons_ != 0 ? heldByHUD_ : takes(pointerX_, pointerY_);
        if (heldButtons_ != 0 && !heldByHUD_) {
          // The picture has the pointer: nothing of the HUD lights up under a drag that passes over it.
          if (hovering_) feedLeave();
        } else {
          // ImGui follows the pointer everywhere, so hover ends when it leaves the HUD.
          overlay_.feed(event);
          if (taken || hovering_) redraw();
        }
        hovering_ = taken;
        noteBarUse(*state);
        return taken;
      case SDL_MOUSEBUTTONDOWN: {
        if (heldButtons_ == 0) heldByHUD_ = takes(event.button.x, event.button.y);
        heldButtons_ |= buttonBit(event.button.button);
        taken = heldByHUD_;
        break;
      }
      case SDL_MOUSEBUTTONUP: {
        const std::uint32_t bit = buttonBit(event.button.button);
        // A release whose press this window never saw goes where it happens.
        taken = (heldButtons_ & bit) != 0 ? heldByHUD_ : takes(event.button.x, event.button.y);
        heldButtons_ &= ~bit;
        break;
      }
      case SDL_MOUSEWHEEL: taken = heldButtons_ != 0 ? heldByHUD_ : takes(pointerX_, pointerY_); break;
      default: return false;
    }
    if (taken) {
      overlay_.feed(event);
      redraw();
    }
    return taken;
  }

  // Lays out one frame of the HUD; false when the state is gone.
  bool layout(int width, int height) {
    auto state = state_.lock();
    if (!state) return false;
    int windowWidth = 0;
    SDL_GetWindowSize(video_->window(), &windowWidth, nullptr);
    const double scale = windowWidth > 0 ? std::max(1.0, static_cast<double>(width) / windowWidth) : 1.0;
    overlay_.beginFrame();
    followAccessCodeRequest(*state);
    traceStatus(*state);
    context_.frame(width, height, scale, [&](ui::Frame& frame) {
      ui::View view = hud::hudOverlay(*state, frame);
      if (prompt_) view = ui::zstack(ui::Alignment::center(), {view, launcher::accessCodeSheet(*prompt_)});
      if (picker && picker->isOpen()) view = ui::zstack(ui::Alignment::center(), {view, filePickerSheet(*picker)});
      return view;
    });
    return true;
  }

  // Over the picture, from the video window's present.
  void draw(int width, int height) {
    overlaid_ = true;
    if (!layout(width, height)) return;
    overlay_.render(width, height, clientUIFonts().generation());
    scheduleAnimation();
    // A click in the frame may have opened or closed a menu.
    if (auto state = state_.lock()) noteBarUse(*state);
    if (overlay_.needsFrame()) redraw();
  }

  // A new HUD frame soon (coalesced): over the picture when there is one, alone otherwise.
  void redraw() {
    if (redrawPosted_) return;
    redrawPosted_ = true;
    mainQueue_->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->redrawPosted_ = false;
      // A termination signal waiting to be read closes the window next: a frame now (the first builds the
      // fonts) would only hold that up.
      if (TerminationSignals::arePending()) return;
      self->drawNow();
    });
  }
  const ui::HitMap& hitMap() const { return context_.hitMap(); }
  bool settled() const { return !redrawPosted_ && !context_.wantsFrame() && !overlay_.needsFrame(); }

  // While the access-code sheet is up it has the keyboard: presses and typed text go to it, and so do
  // the releases of the keys it took (also once it has closed); other releases go on, so no key stays
  // down at the host. While a menu of the bar is open, Escape is the menu's: it closes the menu and never
  // reaches the host. Whether the event was taken.
  bool takeKey(const SDL_Event& event) {
    if (event.type == SDL_KEYUP) {
      const bool taken = takenKeys_.erase(event.key.keysym.scancode) > 0;
      if (taken || prompt_) {
        overlay_.feed(event);
        redraw();
      }
      return taken;
    }
    const bool closesMenu = event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE && menuOpen();
    if (!prompt_ && !closesMenu) return false;
    if (event.type == SDL_KEYDOWN) takenKeys_.insert(event.key.keysym.scancode);
    overlay_.feed(event);
    redraw();
    return true;
  }

  // The access-code sheet's field takes typed text while the sheet is up.
  bool textFieldHasKeyboard() const { return prompt_ != nullptr; }

 private:
  // Each change of what the status panel says, as it is drawn, when the environment names a trace file.
  void traceStatus(const ClientHUDState& state) {
    if (!statusTrace_) return;
    std::string line = statusTraceLine(hud::hudStatusContent(state.phase(), state.hostTitle()));
    if (line == tracedStatus_) return;
    tracedStatus_ = line;
    statusTrace_->writeLine(line);
  }

  // The sheet follows the state: a new request opens a fresh one (empty, focused), none closes it.
  void followAccessCodeRequest(ClientHUDState& state) {
    const auto& request = state.accessCodeRequest();
    if (request == shownRequest_) return;
    shownRequest_ = request;
    prompt_.reset();
    if (!request) return;
    std::weak_ptr<ClientHUDState> weak = state_;
    prompt_ = std::make_unique<AccessCodePrompt>(
        request->title, request->subtitle, request->keepsCode,
        [weak](const std::string& code) {
          auto state = weak.lock();
          if (state && state->onRetryWithAccessCode) state->onRetryWithAccessCode(code);
        },
        [weak] {
          if (auto state = weak.lock()) state->accessCodeRequest = std::nullopt;
        });
  }

  // A pop-up menu of the top bar hangs below the bar's region; while one is open it takes every click
  // (a click elsewhere closes it, as a menu does).
  bool menuOpen() const {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_.imgui());
    const bool open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    ImGui::SetCurrentContext(previous);
    return open;
  }

  static std::uint32_t buttonBit(std::uint8_t button) { return button < 32 ? 1u << button : 0u; }

  void feedLeave() {
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    leave.window.windowID = SDL_GetWindowID(video_->window());
    overlay_.feed(leave);
    redraw();
  }

  // The bar is in use while one of its menus is open or the pointer rests on it (not while the picture
  // drags under it); the session lets it hide only when neither holds, and counts from when that began.
  void noteBarUse(ClientHUDState& state) {
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(video_->window(), &windowWidth, &windowHeight);
    const bool pointerOnBar = pointerInside_ && (heldButtons_ == 0 || heldByHUD_) &&
                              hud::pointerOnTopBar(hud::HUDHitState::of(state), pointerX_, pointerY_, windowWidth,
                                                   windowHeight);
    const bool inUse = pointerOnBar || menuOpen();
    if (inUse == state.topBarInUse()) return;
    state.topBarInUse = inUse;
    if (!inUse && state.onTopBarIdle) state.onTopBarIdle();
  }

  void drawNow() {
    auto session = session_.lock();
    if (!session) return;
    overlaid_ = false;
    // The video renderer draws again only for a new frame or a dirty view.
    session->renderer()->invalidate(video_);
    if (video_->onDraw) video_->onDraw();
    if (overlaid_) return;
    const int width = video_->drawableWidth();
    const int height = video_->drawableHeight();
    if (width <= 0 || height <= 0 || !layout(width, height)) return;
    overlay_.presentAlone(width, height, clientUIFonts().generation());
    scheduleAnimation();
    if (auto state = state_.lock()) noteBarUse(*state);
    if (overlay_.needsFrame()) redraw();
  }

  void scheduleAnimation() {
    if (!context_.wantsFrame() && !context_.frameAfter()) return;
    const auto delay = context_.frameAfter().value_or(kAnimationFrame);
    pending_ = mainQueue_->asyncAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                                      [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->redraw();
                                      });
  }

 public:
  // The session's file chooser, drawn over the HUD while it is open; none when the session has another.
  std::shared_ptr<FilePicker> picker;

 private:
  std::weak_ptr<ClientSession> session_;
  std::shared_ptr<SerialQueue> mainQueue_;
  std::weak_ptr<ClientHUDState> state_;
  std::shared_ptr<platform::SDLVideoWindow> video_;
  ui::UIContext context_;
  platform::SDLImGuiOverlay overlay_;
  ScheduledTask pending_;
  std::optional<AccessCodeRequest> shownRequest_;
  std::unique_ptr<AccessCodePrompt> prompt_;
  std::set<int> takenKeys_;
  int pointerX_ = 0;
  int pointerY_ = 0;
  bool pointerInside_ = false;
  // The buttons held down (bit n for SDL's button n), and whether their press went to the HUD.
  std::uint32_t heldButtons_ = 0;
  bool heldByHUD_ = false;
  bool hovering_ = false;
  bool overlaid_ = false;
  bool redrawPosted_ = false;
  const std::shared_ptr<FrameTrace> statusTrace_ = FrameTrace::fromEnvironment(statusTraceVariable);
  std::string tracedStatus_;
};

const ui::HitMap& hudHitMap(const HUDHost& host) { return host.hitMap(); }

bool hudSettled(const HUDHost& host) { return host.settled(); }

UIFontLibrary& clientUIFonts() {
  return UIFontLibrary::programShared([] { return std::make_shared<platform::FontconfigFontManager>(); });
}

std::shared_ptr<HUDHost> wireHUD(const std::shared_ptr<ClientSession>& session, std::shared_ptr<SerialQueue> mainQueue,
                                 std::shared_ptr<FilePicker> picker) {
  auto* window = dynamic_cast<platform::SDLSessionWindow*>(&session->window());
  if (window == nullptr) return nullptr;
  auto state = session->hudState().shared_from_this();
  auto host = std::make_shared<HUDHost>(session, state, window->videoWindow(), std::move(mainQueue));
  // The session window owns the host through its filter; the picture's hook only looks it up, so the
  // host and the video window it draws in do not hold each other.
  window->videoWindow()->onOverlay = [weak = std::weak_ptr(host)](int width, int height) {
    if (auto self = weak.lock()) self->draw(width, height);
  };
  if (picker) {
    host->picker = std::move(picker);
    host->picker->onChange = [weak = std::weak_ptr(host)] {
      if (auto self = weak.lock()) self->redraw();
    };
  }
  // While the chooser is up it has the keyboard: Escape closes it, Return confirms it as its button does.
  window->keyFilter = [weak = std::weak_ptr(host)](const SDL_Event& event) {
    auto self = weak.lock();
    if (!self) return false;
    if (!self->picker || !self->picker->isOpen()) return self->takeKey(event);
    if (event.type == SDL_KEYDOWN && event.key.repeat == 0) {
      const SDL_Keycode key = event.key.keysym.sym;
      if (key == SDLK_ESCAPE) self->picker->cancel();
      if ((key == SDLK_RETURN || key == SDLK_KP_ENTER) && self->picker->canConfirm()) self->picker->confirm();
    }
    return true;
  };
  window->textFieldHasKeyboard = [weak = std::weak_ptr(host)] {
    auto self = weak.lock();
    return self && self->textFieldHasKeyboard();
  };
  window->pointerFilter = [host](const SDL_Event& event) { return host->route(event); };
  // Every change of the state the HUD shows draws the window again (coalesced by the session).
  state->objectWillChange = [previous = state->objectWillChange, weak = std::weak_ptr(host)] {
    if (previous) previous();
    if (auto self = weak.lock()) self->redraw();
  };
  host->redraw();
  return host;
}

}  // namespace kelvarin
