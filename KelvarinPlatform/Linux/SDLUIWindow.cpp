/*
 * Opens SDL windows with an OpenGL context for an ImGui interface, feeds them SDL's events and
 * presents their frames; an overlay class feeds and draws the same way on a window and context it
 * is handed. Dispatch finds the window by the event's ID in a shared registry. Pointer events then
 * go into a queue in drawable pixels, other events to ImGui's SDL backend. Key events pass a gate
 * that holds back a key's second change until a frame has been drawn. A frame starts with
 * beginFrame and ends with present or render, which then release the held keys.
 */
#include "KelvarinPlatform/Linux/SDLUIWindow.h"
#include "KelvarinPlatform/Linux/SDLWindowTitle.h"

#include <algorithm>

// Has to come before the GL headers: glext.h declares functions such as glBindFramebuffer only
// when this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <map>

namespace kelvarin::platform {

namespace {

constexpr int kGLMajor = 3;
constexpr int kGLMinor = 3;

// Open windows by SDL window ID. The pointers do not own: create adds a window as its last step
// and the destructor takes it out.
std::map<std::uint32_t, SDLUIWindow*>& openWindows() {
  static std::map<std::uint32_t, SDLUIWindow*> windows;
  return windows;
}

}  // namespace

// Gives 0 for events that name no window here. SDL numbers its windows from 1, so 0 matches none.
std::uint32_t SDLUIWindow::windowOf(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT: return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return event.key.windowID;
    case SDL_TEXTINPUT: return event.text.windowID;
    case SDL_TEXTEDITING: return event.edit.windowID;
    case SDL_MOUSEMOTION: return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return event.button.windowID;
    case SDL_MOUSEWHEEL: return event.wheel.windowID;
    default: return 0;
  }
}

namespace {

// Keeps the current ImGui context across a call that needs another one.
class CurrentContext {
 public:
  explicit CurrentContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~CurrentContext() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

// ImGui's button numbers for SDL's: primary, secondary, middle, then the further ones.
int interfaceButton(std::uint8_t sdlButton) {
  // SDL counts left 1, middle 2, right 3, so right and middle change places on the way to ImGui's
  // order.
  switch (sdlButton) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return sdlButton - 1;  // X1 → 3, X2 → 4
  }
}

}  // namespace

// Returns true when the event was a pointer event and is now queued, so the caller must not pass
// it to ImGui's backend as well.
bool queuePointerEvent(const SDL_Event& event, SDL_Window* window, PointerInputQueue& queue) {
  // The interface lays out in drawable pixels; SDL reports the pointer in window units.
  int windowWidth = 0, windowHeight = 0, drawableWidth = 0, drawableHeight = 0;
  SDL_GetWindowSize(window, &windowWidth, &windowHeight);
  SDL_GL_GetDrawableSize(window, &drawableWidth, &drawableHeight);
  // An 800 unit wide window with a 1600 pixel drawable gives 2, so x = 100 is queued as 200. A
  // size of zero falls back to 1, which also avoids a division by zero.
  const float scaleX = windowWidth > 0 && drawableWidth > 0 ? static_cast<float>(drawableWidth) / windowWidth : 1.0f;
  const float scaleY = windowHeight > 0 && drawableHeight > 0 ? static_cast<float>(drawableHeight) / windowHeight : 1.0f;
  using Kind = PointerInput::Kind;
  switch (event.type) {
    case SDL_MOUSEMOTION:
      queue.push({.kind = Kind::moved, .x = event.motion.x * scaleX, .y = event.motion.y * scaleY});
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      queue.push({.kind = Kind::button, .x = event.button.x * scaleX, .y = event.button.y * scaleY,
                  .button = interfaceButton(event.button.button), .down = event.type == SDL_MOUSEBUTTONDOWN});
      return true;
    case SDL_MOUSEWHEEL: {
      // SDL negates the wheel values when the direction is flipped; multiplying by -1 undoes it,
      // so 0.5 reported as flipped is queued as -0.5.
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      queue.push({.kind = Kind::wheel, .wheelX = event.wheel.preciseX * flip, .wheelY = event.wheel.preciseY * flip});
      return true;
    }
    case SDL_WINDOWEVENT:
      // Other window events, focus changes among them, are left to the caller, which passes them
      // on to ImGui's backend.
      if (event.window.event != SDL_WINDOWEVENT_LEAVE) return false;
      queue.push({.kind = Kind::left});
      return true;
    default: return false;
  }
}

// Returns null with the reason in error on failure. The ImGui context and the pointer queue are
// borrowed and must outlive the window, whose destructor still uses the context.
std::unique_ptr<SDLUIWindow> SDLUIWindow::create(const Options& options, ImGuiContext* context, PointerInputQueue& pointer,
                                                 std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("SDL_InitSubSystem failed: ") + SDL_GetError();
    return nullptr;
  }
  std::unique_ptr<SDLUIWindow> result(new SDLUIWindow());
  // SDL reads these when it makes the window and the context, so they have to be set before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, kGLMajor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, kGLMinor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Every interface window shares GL objects with the first one still open.
  auto& windows = openWindows();
  if (!windows.empty()) {
    SDLUIWindow* first = windows.begin()->second;
    SDL_GL_MakeCurrent(first->window_, first->glContext_);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  } else {
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  }
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  // Made hidden and shown once its size limits are set, so the window manager sees them from the first map.
  flags |= SDL_WINDOW_HIDDEN;
  if (options.borderless) flags |= SDL_WINDOW_BORDERLESS;
  if (options.alwaysOnTop) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  if (options.skipTaskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  result->window_ = SDL_CreateWindow(options.title.c_str(), options.x.value_or(SDL_WINDOWPOS_CENTERED),
                                     options.y.value_or(SDL_WINDOWPOS_CENTERED), options.width, options.height, flags);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  if (result->window_ == nullptr) {
    error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  setWindowTitle(result->window_, options.title);
  if (options.minimumWidth > 0 || options.minimumHeight > 0) {
    SDL_SetWindowMinimumSize(result->window_, options.minimumWidth, options.minimumHeight);
  }
  if (!options.hidden) SDL_ShowWindow(result->window_);
  result->glContext_ = SDL_GL_CreateContext(result->window_);
  if (result->glContext_ == nullptr) {
    error = std::string("SDL_GL_CreateContext failed: ") + SDL_GetError();
    return nullptr;  // the destructor closes the window
  }
  SDL_GL_MakeCurrent(result->window_, result->glContext_);
  // Applies to the context that is current, hence after SDL_GL_MakeCurrent. Swaps then wait for
  // the display's refresh.
  SDL_GL_SetSwapInterval(1);
  result->windowID_ = SDL_GetWindowID(result->window_);
  result->context_ = context;
  result->pointer_ = &pointer;
  result->renderer_ = std::make_unique<UIGLRenderer>();
  {
    // The backend keeps its state in the ImGui context that is current, so this window's own must
    // be current here and in each later backend call.
    CurrentContext current(context);
    ImGui_ImplSDL2_InitForOpenGL(result->window_, result->glContext_);
  }
  // Registered last, so that dispatch cannot reach a window that is only half set up.
  windows[result->windowID_] = result.get();
  return result;
}

SDLUIWindow::~SDLUIWindow() {
  openWindows().erase(windowID_);
  if (glContext_ != nullptr) {
    // Releasing GL objects needs their context current, and another window's may be current now.
    SDL_GL_MakeCurrent(window_, glContext_);
    {
      CurrentContext current(context_);
      if (context_ != nullptr) {
        UIGLRenderer::releaseCurrentContext();
        ImGui_ImplSDL2_Shutdown();
      }
    }
    // Reset by hand while the GL context still exists; as a member it would otherwise be destroyed
    // after this body, when the context is gone.
    renderer_.reset();
    SDL_GL_DeleteContext(glContext_);
  }
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// False means the event belongs to none of these windows, and the caller may offer it elsewhere.
bool SDLUIWindow::dispatch(const SDL_Event& event) {
  const std::uint32_t id = windowOf(event);
  auto& windows = openWindows();
  const auto found = windows.find(id);
  if (found == windows.end()) return false;
  found->second->handle(event);
  return true;
}

void SDLUIWindow::handle(const SDL_Event& event) {
  // A close request goes only to the callback: it neither asks for a frame nor reaches ImGui.
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
    if (onCloseRequest) onCloseRequest();
    return;
  }
  needsFrame_ = true;
  // A held key stops here and comes through again from releaseHeldKeys, so onEvent sees it once,
  // when it is admitted.
  if (!keys_.admit(event)) return;
  // The callback must not destroy this window: its members are read right after.
  if (onEvent) onEvent(event);
  if (queuePointerEvent(event, window_, *pointer_)) return;
  CurrentContext current(context_);
  ImGui_ImplSDL2_ProcessEvent(&event);
}

// A press and its release within one frame could cancel out before ImGui sees the key down, so the
// second change waits. With A down, A up, B down in one frame, A down is admitted and A up held; B
// down is held too, although B has not changed yet, because keys must keep their order.
bool ImGuiKeyGate::admit(const SDL_Event& event) {
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return true;
  const int key = event.key.keysym.scancode;
  // A repeat of a key that is down changes nothing ImGui can see.
  const bool repeat = event.type == SDL_KEYDOWN && event.key.repeat != 0;
  const bool changedThisFrame =
      std::find(changedThisFrame_.begin(), changedThisFrame_.end(), key) != changedThisFrame_.end();
  if (!held_.empty() || (changedThisFrame && !repeat)) {
    held_.push_back(event);
    return false;
  }
  // Repeats are not recorded, so the release of a key that only repeated in this frame still goes
  // through at once.
  if (!repeat) changedThisFrame_.push_back(key);
  return true;
}

std::vector<SDL_Event> ImGuiKeyGate::frameDone() {
  changedThisFrame_.clear();
  std::vector<SDL_Event> held;
  // The list must be empty before the events are replayed, or admit would hold every one of them
  // again.
  held.swap(held_);
  return held;
}

void SDLUIWindow::releaseHeldKeys() {
  const std::vector<SDL_Event> held = keys_.frameDone();
  if (held.empty()) return;
  // Replayed keys pass the gate again and may be held once more. Two quick taps of A leave up,
  // down, up after the first frame: the up is admitted now, the down and the last up wait for
  // later frames.
  for (const auto& event : held) handle(event);
  // What was held needs a frame of its own: an expose of this window through the event queue reaches
  // whoever draws it on input (it changes nothing by itself).
  SDL_Event expose{};
  expose.type = SDL_WINDOWEVENT;
  expose.window.event = SDL_WINDOWEVENT_EXPOSED;
  expose.window.windowID = windowID_;
  // SDL copies the event into its queue. It comes back through dispatch, and each frame drawn for
  // it releases more keys until none are held.
  SDL_PushEvent(&expose);
}

int SDLUIWindow::drawableWidth() const {
  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  return width;
}

int SDLUIWindow::drawableHeight() const {
  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  return height;
}

void SDLUIWindow::show() { SDL_ShowWindow(window_); }

void SDLUIWindow::setTitle(const std::string& title) { setWindowTitle(window_, title); }

void SDLUIWindow::beginFrame() {
  SDL_GL_MakeCurrent(window_, glContext_);
  CurrentContext current(context_);
  ImGui_ImplSDL2_NewFrame();
  // Cleared at the start, so that events handled while the frame is built, and keys replayed at
  // its end, ask for another one.
  needsFrame_ = false;
}

void SDLUIWindow::present(std::array<float, 4> clear, std::uint64_t atlasGeneration) {
  // Made current again because another window may have drawn since beginFrame.
  SDL_GL_MakeCurrent(window_, glContext_);
  {
    CurrentContext current(context_);
    renderer_->render(drawableWidth(), drawableHeight(), clear, atlasGeneration);
  }
  SDL_GL_SwapWindow(window_);
  // The frame has seen the presses; their releases go in for the next one.
  releaseHeldKeys();
}

SDLImGuiOverlay::SDLImGuiOverlay(SDL_Window* window, void* glContext, ImGuiContext* context, PointerInputQueue& pointer)
    : window_(window), glContext_(glContext), context_(context), pointer_(pointer) {
  CurrentContext current(context_);
  ImGui_ImplSDL2_InitForOpenGL(window_, glContext_);
}

// The window and its GL context must still exist here and are left open for their owner. The
// renderer member is destroyed after this body, with the context made current here.
SDLImGuiOverlay::~SDLImGuiOverlay() {
  SDL_GL_MakeCurrent(window_, glContext_);
  CurrentContext current(context_);
  UIGLRenderer::releaseCurrentContext();
  ImGui_ImplSDL2_Shutdown();
}

// Does not check which window the event belongs to; the caller passes only those of this one.
void SDLImGuiOverlay::feed(const SDL_Event& event) {
  if (queuePointerEvent(event, window_, pointer_)) return;
  if (!keys_.admit(event)) return;
  CurrentContext current(context_);
  ImGui_ImplSDL2_ProcessEvent(&event);
}

void SDLImGuiOverlay::releaseHeldKeys() {
  const std::vector<SDL_Event> held = keys_.frameDone();
  // No expose is pushed here, unlike in SDLUIWindow: the flag alone tells that replayed keys need
  // another frame.
  needsFrame_ = !held.empty();
  for (const auto& event : held) feed(event);
}

void SDLImGuiOverlay::beginFrame() {
  CurrentContext current(context_);
  ImGui_ImplSDL2_NewFrame();
}

// Neither makes the GL context current nor swaps buffers: the caller does both around its own
// drawing.
void SDLImGuiOverlay::render(int width, int height, std::uint64_t atlasGeneration) {
  {
    CurrentContext current(context_);
    renderer_.render(width, height, {0, 0, 0, -1}, atlasGeneration);
  }
  releaseHeldKeys();
}

void SDLImGuiOverlay::presentAlone(int width, int height, std::uint64_t atlasGeneration) {
  // On failure nothing is drawn and the held keys stay held, since no frame has seen the earlier
  // changes.
  if (SDL_GL_MakeCurrent(window_, glContext_) != 0) return;
  // Earlier drawing may have left another framebuffer bound; 0 is the window's own, the one that
  // is swapped.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  {
    CurrentContext current(context_);
    renderer_.render(width, height, {0, 0, 0, 1}, atlasGeneration);
  }
  SDL_GL_SwapWindow(window_);
  releaseHeldKeys();
}

}  // namespace kelvarin::platform
