#include "KelvarinPlatform/Linux/SDLSessionWindow.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"
#include "KelvarinPlatform/Linux/SDLWindowTitle.h"
#include "KelvarinPlatform/Linux/SessionBus.h"
#include "KelvarinPlatform/Linux/XdndDropTarget.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin::platform {

namespace {

// Open windows by SDL window ID (main thread only).
std::map<std::uint32_t, SDLSessionWindow*>& openWindows() {
  static std::map<std::uint32_t, SDLSessionWindow*> windows;
  return windows;
}

KeyModifiers modifiersFrom(std::uint16_t mod) {
  KeyModifiers m;
  m.shift = (mod & KMOD_SHIFT) != 0;
  m.control = (mod & KMOD_CTRL) != 0;
  m.alt = (mod & KMOD_ALT) != 0;
  m.super = (mod & KMOD_GUI) != 0;
  m.capsLock = (mod & KMOD_CAPS) != 0;
  return m;
}

// The symbol a key event gives on the layout in use, with its modifiers applied.
KeySym keysymOf(XKeyEvent key) {
  char latin1[8];
  KeySym keysym = NoSymbol;
  XLookupString(&key, latin1, sizeof latin1, &keysym, nullptr);
  return keysym;
}

// The characters a key event types on the layout in use, as a text field takes them: none for a key that
// types a control character (Return, Tab, Backspace, Escape, Delete), for a dead key, and with Control held
// (a shortcut).
std::string charactersOf(XKeyEvent key) {
  if ((key.state & ControlMask) != 0) return {};
  const KeySym keysym = keysymOf(key);
  const std::uint32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
  if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return {};
  char utf8[8] = {};
  if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) <= 1) return {};
  return utf8;
}

// SDL hands a key to the input method only while its text events are on (and makes no text events
// while they are off).
void setTextEvents(bool on) {
  if ((SDL_EventState(SDL_TEXTINPUT, SDL_QUERY) == SDL_ENABLE) != on) {
    SDL_EventState(SDL_TEXTINPUT, on ? SDL_ENABLE : SDL_DISABLE);
  }
}

// The window whose composition, finished by the window system, SDL is reading now.
SDLSessionWindow* composingWindow = nullptr;

// What the event watch saw last of the window system, which tells how SDL came to the key press it reports
// next: right after the window system's own event for it, the key was passed on; with none, the window
// system took it into a composition (it reports no event for a key it takes); right after the keyboard came
// to a window, SDL reports the modifiers held meanwhile.
enum class LastWatched { other, keyPress, keyboardCame };
LastWatched lastWatched = LastWatched::other;
// Only the main thread reads the window system: what other threads push says nothing of it.
SDL_threadID watchingThread = 0;

// The keys SDL reports as held when the keyboard comes to a window.
bool isModifierKey(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_LCTRL:
    case SDLK_RCTRL:
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
    case SDLK_LALT:
    case SDLK_RALT:
    case SDLK_LGUI:
    case SDLK_RGUI:
    case SDLK_MODE: return true;
    default: return false;
  }
}

// Ends the composition the window system has begun, so that the next key starts afresh (SDL resets the
// window system's input context when text input starts).
void endComposition() { SDL_StartTextInput(); }

// The unshifted character of a key on the current layout, lower case; 0 when it types none.
char32_t characterOf(SDL_Keycode sym) {
  if ((sym & SDLK_SCANCODE_MASK) != 0 || sym < 0x20 || sym == 0x7F) return 0;
  if (sym >= 'A' && sym <= 'Z') return static_cast<char32_t>(sym - 'A' + 'a');
  return static_cast<char32_t>(sym);
}

class SDLCursor final : public Cursor {
 public:
  explicit SDLCursor(SDL_Cursor* cursor) : cursor_(cursor) {}
  ~SDLCursor() override { SDL_FreeCursor(cursor_); }
  SDL_Cursor* get() const { return cursor_; }

 private:
  SDL_Cursor* cursor_;
};

struct SurfaceDeleter {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

}  // namespace

std::unique_ptr<SDLSessionWindow> SDLSessionWindow::create(const std::string& title, int width, int height) {
  // The click that brings the window to the front is the user's too: it goes to the host.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  std::string error;
  auto window = SDLVideoWindow::create(title, width, height, error);
  if (!window) throw std::runtime_error(error);
  return std::unique_ptr<SDLSessionWindow>(new SDLSessionWindow(std::move(window)));
}

SDLSessionWindow::SDLSessionWindow(std::shared_ptr<SDLVideoWindow> window) : window_(std::move(window)) {
  windowID_ = SDL_GetWindowID(window_->window());
  if (openWindows().empty()) {
    watchingThread = SDL_ThreadID();
    // Key events as the window system reports them, to the watch before SDL hands them on.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    SDL_AddEventWatch(&SDLSessionWindow::watchEvents, nullptr);
  }
  openWindows()[windowID_] = this;
  typing_.onEvent = [this](const LocalInputEvent& event) { deliver(event); };
  SDL_StartTextInput();
  // SDL takes drops without telling when a drag comes over or leaves, and takes them whatever the session
  // allows: its own handling goes (it stops saying the window takes drops), and drags are followed here.
  SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
  SDL_EventState(SDL_DROPTEXT, SDL_DISABLE);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_->window(), &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    handle_ = info.info.x11.window;
    // SDL's own word on the window goes out before ours.
    XSync(info.info.x11.display, False);
    dropTarget_ = std::make_unique<XdndDropTarget>(DisplayString(info.info.x11.display), info.info.x11.window);
    dropTarget_->onEnter = [this](const std::vector<std::string>& paths) {
      return !closed_ && onFileDragEntered && onFileDragEntered(paths);
    };
    dropTarget_->onExit = [this] {
      if (!closed_ && onFileDragExited) onFileDragExited();
    };
    dropTarget_->onDrop = [this](const std::vector<std::string>& paths) {
      LocalInputEvent e;
      e.kind = LocalInputEvent::Kind::filesDropped;
      e.paths = paths;
      deliver(e);
    };
  }
}

SDLSessionWindow::~SDLSessionWindow() {
  openWindows().erase(windowID_);
  if (composingWindow == this) composingWindow = nullptr;
  if (openWindows().empty()) {
    SDL_DelEventWatch(&SDLSessionWindow::watchEvents, nullptr);
    SDL_EventState(SDL_SYSWMEVENT, SDL_DISABLE);
    setTextEvents(true);
  }
  dropTarget_.reset();
  cursor_.reset();
}

SDLSessionWindow* SDLSessionWindow::windowWithHandle(unsigned long handle) {
  for (const auto& [id, window] : openWindows()) {
    if (window->handle_ == handle && handle != 0) return window;
  }
  return nullptr;
}

bool SDLSessionWindow::keysBypassInputMethod() const {
  return !closed_ && !(textFieldHasKeyboard && textFieldHasKeyboard());
}

int SDLSessionWindow::watchEvents(void*, SDL_Event* event) {
  if (SDL_ThreadID() != watchingThread) return 0;
  const LastWatched last = std::exchange(lastWatched, LastWatched::other);
  // SDL decides for each key event of the window system, after this watch has seen it, whether the input
  // method gets it: so a key the remote desktop takes turns text events off, any other key turns them on.
  // A composition the window system finished itself (a key event without a keycode) is read with them on,
  // and they go off again once SDL has made its text.
  if (event->type == SDL_SYSWMEVENT) {
    const SDL_SysWMmsg* message = event->syswm.msg;
    if (message == nullptr || message->subsystem != SDL_SYSWM_X11) return 0;
    composingWindow = nullptr;
    const XEvent& x = message->msg.x11.event;
    if (x.type == KeymapNotify) lastWatched = LastWatched::keyboardCame;
    if (x.type != KeyPress && x.type != KeyRelease) return 0;
    SDLSessionWindow* window = windowWithHandle(x.xkey.window);
    const bool remote = window != nullptr && window->keysBypassInputMethod();
    const bool composed = x.type == KeyPress && x.xkey.keycode == 0;
    setTextEvents(!remote || composed);
    if (!remote || x.type != KeyPress) return 0;
    window->remoteKeyPresses_.push_back(
        {x.xkey.serial, x.xkey.time, x.xkey.keycode, composed ? std::string() : charactersOf(x.xkey)});
    if (composed) {
      composingWindow = window;
    } else {
      lastWatched = LastWatched::keyPress;
    }
  } else if (event->type == SDL_KEYUP) {
    if (last == LastWatched::keyboardCame) lastWatched = last;
  } else if (event->type == SDL_KEYDOWN) {
    if (last == LastWatched::keyboardCame) lastWatched = last;
    const auto found = openWindows().find(event->key.windowID);
    if (found == openWindows().end() || !found->second->keysBypassInputMethod()) return 0;
    // The press is decided here, before the window system reads the next key: a key it took goes nowhere,
    // and so does every key after it until the sequence ends, whatever is let go in between. Control or
    // Super (the host's Command) with a key is a shortcut, not part of what is typed: it ends the sequence
    // and goes on as the key it is.
    PressOrigin origin = PressOrigin::composing;
    if (last == LastWatched::keyPress) {
      origin = PressOrigin::passedOn;
    } else if (last == LastWatched::keyboardCame && isModifierKey(event->key.keysym.sym)) {
      origin = PressOrigin::other;
    } else if ((event->key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) != 0) {
      endComposition();
      origin = PressOrigin::other;
    }
    found->second->watchedPresses_.push_back({event->key.timestamp, event->key.keysym.scancode, origin});
  } else if (event->type == SDL_WINDOWEVENT) {
    if (event->window.event == SDL_WINDOWEVENT_FOCUS_GAINED) lastWatched = LastWatched::keyboardCame;
    // A sequence begun before the window lost the keyboard is abandoned: the keys that come when it is back
    // begin afresh (the window system would otherwise go on with the sequence where it was left).
    if (event->window.event == SDL_WINDOWEVENT_FOCUS_LOST && openWindows().contains(event->window.windowID)) {
      endComposition();
    }
  } else if (event->type == SDL_TEXTINPUT && composingWindow != nullptr &&
             event->text.windowID == composingWindow->windowID_ && !composingWindow->remoteKeyPresses_.empty()) {
    // A long text comes in several events, one after the other.
    composingWindow->remoteKeyPresses_.back().text += event->text.text;
    composingWindow->watchedText_.emplace_back(event->text.timestamp, event->text.text);
    setTextEvents(false);
  }
  return 0;
}

void SDLSessionWindow::dispatch(const SDL_Event& event) {
  if (event.type == SDL_SYSWMEVENT) {
    const SDL_SysWMmsg* message = event.syswm.msg;
    if (message == nullptr || message->subsystem != SDL_SYSWM_X11) return;
    if (SDLSessionWindow* window = windowWithHandle(message->msg.x11.event.xany.window)) {
      window->handleWindowSystemEvent(*message);
    }
    return;
  }
  std::uint32_t windowID = 0;
  switch (event.type) {
    case SDL_WINDOWEVENT: windowID = event.window.windowID; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: windowID = event.key.windowID; break;
    case SDL_TEXTINPUT: windowID = event.text.windowID; break;
    case SDL_MOUSEMOTION: windowID = event.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: windowID = event.button.windowID; break;
    case SDL_MOUSEWHEEL: windowID = event.wheel.windowID; break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE: windowID = event.drop.windowID; break;
    default: break;
  }
  auto& windows = openWindows();
  const auto found = windows.find(windowID);
  if (found != windows.end()) {
    found->second->handle(event);
  } else if ((event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) && event.drop.file != nullptr) {
    SDL_free(event.drop.file);
  }
}

void SDLSessionWindow::finishBatch() {
  // Copy first: a handler may close a window.
  std::vector<SDLSessionWindow*> windows;
  for (const auto& [id, window] : openWindows()) windows.push_back(window);
  // Every event SDL queued has been handled.
  composingWindow = nullptr;
  for (SDLSessionWindow* window : windows) {
    window->typing_.flush();
    window->remoteKeyPresses_.clear();
    window->watchedPresses_.clear();
    window->watchedText_.clear();
  }
}

int SDLSessionWindow::displayConnectionDescriptor() {
  for (const auto& [id, window] : openWindows()) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window->window_->window(), &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
      return ConnectionNumber(info.info.x11.display);
    }
  }
  return -1;
}

int SDLSessionWindow::dragConnectionDescriptor() {
  for (const auto& [id, window] : openWindows()) {
    if (window->dropTarget_ && window->dropTarget_->descriptor() >= 0) return window->dropTarget_->descriptor();
  }
  return -1;
}

void SDLSessionWindow::pumpDragEvents() {
  // Copy first: a handler may close a window.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, window] : openWindows()) ids.push_back(id);
  for (const std::uint32_t id : ids) {
    const auto found = openWindows().find(id);
    if (found != openWindows().end() && found->second->dropTarget_) found->second->dropTarget_->pump();
  }
}

LocalInputEvent SDLSessionWindow::pointerEvent(LocalInputEvent::Kind kind, int x, int y) const {
  LocalInputEvent e;
  e.kind = kind;
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window_->window(), &width, &height);
  e.x = x;
  e.y = y;
  e.viewWidth = width;
  e.viewHeight = height;
  e.modifiers = modifiersFrom(static_cast<std::uint16_t>(SDL_GetModState()));
  return e;
}

void SDLSessionWindow::deliver(const LocalInputEvent& event) {
  if (!closed_ && onInput) onInput(event);
}

void SDLSessionWindow::handleWindowSystemEvent(const SDL_SysWMmsg& message) {
  const XEvent& x = message.msg.x11.event;
  if (x.type == KeyPress) {
    const auto read = std::find_if(remoteKeyPresses_.begin(), remoteKeyPresses_.end(), [&](const RemoteKeyPress& press) {
      return press.serial == x.xkey.serial && press.time == x.xkey.time && press.keycode == x.xkey.keycode;
    });
    if (read != remoteKeyPresses_.end()) {
      RemoteKeyPress press = std::move(*read);
      remoteKeyPresses_.erase(remoteKeyPresses_.begin(), read + 1);
      // A key's characters come before its press; a composition's text after the press of its last key.
      if (press.keycode != 0) {
        typing_.characters(std::move(press.text));
      } else {
        typing_.text(press.text);
      }
      return;
    }
    // A composition in a text field: SDL's text event follows with it.
    if (x.xkey.keycode == 0) return;
  }
  typing_.flush();
}

SDLSessionWindow::PressOrigin SDLSessionWindow::takeWatchedPress(const SDL_Event& event) {
  const auto found = std::find_if(watchedPresses_.begin(), watchedPresses_.end(), [&](const WatchedPress& press) {
    return press.timestamp == event.key.timestamp && press.scancode == event.key.keysym.scancode;
  });
  if (found == watchedPresses_.end()) return PressOrigin::passedOn;
  const PressOrigin origin = found->origin;
  watchedPresses_.erase(watchedPresses_.begin(), found + 1);
  return origin;
}

bool SDLSessionWindow::takeWatchedText(const SDL_Event& event) {
  const auto found = std::find_if(watchedText_.begin(), watchedText_.end(), [&](const auto& text) {
    return text.first == event.text.timestamp && text.second == event.text.text;
  });
  if (found == watchedText_.end()) return false;
  watchedText_.erase(found);
  return true;
}

void SDLSessionWindow::handle(const SDL_Event& event) {
  // A key belongs where its press went: the release of a key the filter took goes back to the filter (what
  // it answers does not matter) and nowhere else, and a press that goes on makes the key the host's again
  // (a release lost to a focus change does not linger).
  if (event.type == SDL_KEYUP && keysTaken_.erase(event.key.keysym.scancode) > 0) {
    if (keyFilter) keyFilter(event);
    return;
  }
  // A composition's text that went out when the window system's event for it was handled.
  if (event.type == SDL_TEXTINPUT && takeWatchedText(event)) return;
  const PressOrigin origin = event.type == SDL_KEYDOWN ? takeWatchedPress(event) : PressOrigin::passedOn;
  if ((event.type == SDL_KEYDOWN || event.type == SDL_TEXTINPUT) && keyFilter && keyFilter(event)) {
    if (event.type == SDL_KEYDOWN) {
      keysTaken_.insert(event.key.keysym.scancode);
      typing_.keyTaken();
    }
    return;
  }
  if (event.type == SDL_KEYDOWN) keysTaken_.erase(event.key.keysym.scancode);
  // The text a key typed, or text typed without a key.
  if (event.type == SDL_TEXTINPUT) {
    typing_.text(event.text.text);
    return;
  }
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) typing_.flush();
  const bool pointer = event.type == SDL_MOUSEMOTION || event.type == SDL_MOUSEBUTTONDOWN ||
                       event.type == SDL_MOUSEBUTTONUP || event.type == SDL_MOUSEWHEEL;
  if (pointer && pointerFilter && pointerFilter(event)) return;
  // The pointer leaving the window reaches the filter too (it cannot take it).
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_LEAVE && pointerFilter) pointerFilter(event);
  switch (event.type) {
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          if (!closed_ && onCloseRequested) onCloseRequested();
          break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (!closed_ && onExposed) onExposed();
          break;
        default: break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      LocalInputEvent e;
      e.kind = event.type == SDL_KEYDOWN ? LocalInputEvent::Kind::keyDown : LocalInputEvent::Kind::keyUp;
      e.usage = static_cast<std::uint32_t>(event.key.keysym.scancode);  // SDL scancodes are HID usages
      e.character = characterOf(event.key.keysym.sym);
      e.isRepeat = event.key.repeat != 0;
      e.modifiers = modifiersFrom(event.key.keysym.mod);
      if (e.kind == LocalInputEvent::Kind::keyUp) {
        typing_.keyUp(e);
      } else if (origin == PressOrigin::composing) {
        // Sent on, a composition's keys would type on the host what they type there on their own (a us
        // host types "=" for a German dead acute) besides what the sequence makes.
        typing_.composingKeyDown();
      } else {
        // Characters read for an earlier key are not this press's.
        if (origin == PressOrigin::other) typing_.flush();
        typing_.keyDown(std::move(e));
      }
      break;
    }
    case SDL_MOUSEMOTION: {
      LocalInputEvent e = pointerEvent(LocalInputEvent::Kind::pointerMoved, event.motion.x, event.motion.y);
      e.deltaX = event.motion.xrel;
      e.deltaY = event.motion.yrel;
      e.leftHeld = (event.motion.state & SDL_BUTTON_LMASK) != 0;
      e.rightHeld = (event.motion.state & SDL_BUTTON_RMASK) != 0;
      e.otherHeld = (event.motion.state & ~(SDL_BUTTON_LMASK | SDL_BUTTON_RMASK)) != 0;
      deliver(e);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      LocalInputEvent e = pointerEvent(
          event.type == SDL_MOUSEBUTTONDOWN ? LocalInputEvent::Kind::buttonDown : LocalInputEvent::Kind::buttonUp,
          event.button.x, event.button.y);
      e.button = event.button.button;
      deliver(e);
      break;
    }
    case SDL_MOUSEWHEEL: {
      int x = 0;
      int y = 0;
      SDL_GetMouseState(&x, &y);
      LocalInputEvent e = pointerEvent(LocalInputEvent::Kind::wheel, x, y);
      const double flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
      // X11 wheels turn in whole notches.
      e.wheelX = event.wheel.preciseX * flip;
      e.wheelY = event.wheel.preciseY * flip;
      e.preciseWheel = false;
      deliver(e);
      break;
    }
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
      if (event.drop.file != nullptr) SDL_free(event.drop.file);
      break;
    default: break;
  }
}

std::shared_ptr<VideoSurface> SDLSessionWindow::videoSurface() const { return window_; }

std::shared_ptr<VideoRenderDevice> SDLSessionWindow::renderDevice() const { return window_->device(); }

void SDLSessionWindow::setTitle(const std::string& title) { setWindowTitle(window_->window(), title); }

std::string SDLSessionWindow::title() const { return SDL_GetWindowTitle(window_->window()); }

namespace {

// A rectangle of the display the window is on (else the first display), from one of SDL's getters.
std::optional<ScreenRect> displayRect(SDL_Window* window, int (*getter)(int, SDL_Rect*)) {
  const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);
  SDL_Rect rect;
  if (getter(display, &rect) != 0) return std::nullopt;
  return ScreenRect{double(rect.x), double(rect.y), double(rect.w), double(rect.h)};
}

}  // namespace

std::optional<ScreenRect> SDLSessionWindow::usableBounds() const {
  return displayRect(window_->window(), SDL_GetDisplayUsableBounds);
}

std::optional<ScreenRect> SDLSessionWindow::screenBounds() const {
  return displayRect(window_->window(), SDL_GetDisplayBounds);
}

void SDLSessionWindow::setContentSize(int width, int height) {
  SDL_SetWindowSize(window_->window(), std::max(width, 1), std::max(height, 1));
}

void SDLSessionWindow::center() {
  int display = SDL_GetWindowDisplayIndex(window_->window());
  if (display < 0) display = 0;
  SDL_SetWindowPosition(window_->window(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                        SDL_WINDOWPOS_CENTERED_DISPLAY(display));
}

void SDLSessionWindow::toggleFullscreen() {
  const bool fullscreen = (SDL_GetWindowFlags(window_->window()) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
  SDL_SetWindowFullscreen(window_->window(), fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

void SDLSessionWindow::show() {
  SDL_ShowWindow(window_->window());
  SDL_RaiseWindow(window_->window());
}

void SDLSessionWindow::close() {
  if (closed_) return;
  closed_ = true;
  typing_.clear();
  remoteKeyPresses_.clear();
  watchedPresses_.clear();
  watchedText_.clear();
  SDL_SetRelativeMouseMode(SDL_FALSE);
  SDL_SetWindowKeyboardGrab(window_->window(), SDL_FALSE);
  SDL_HideWindow(window_->window());
}

bool SDLSessionWindow::hasKeyboardFocus() const { return SDL_GetKeyboardFocus() == window_->window(); }

void SDLSessionWindow::setRelativePointer(bool enabled) { SDL_SetRelativeMouseMode(enabled ? SDL_TRUE : SDL_FALSE); }

void SDLSessionWindow::setKeyboardGrab(bool enabled) {
  SDL_SetWindowKeyboardGrab(window_->window(), enabled ? SDL_TRUE : SDL_FALSE);
}

void SDLSessionWindow::setCursorVisible(bool visible) { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

std::shared_ptr<Cursor> SDLSessionWindow::makeSystemCursor(SystemCursor kind) {
  SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
  switch (kind) {
    case SystemCursor::arrow: id = SDL_SYSTEM_CURSOR_ARROW; break;
    case SystemCursor::iBeam: id = SDL_SYSTEM_CURSOR_IBEAM; break;
    case SystemCursor::pointingHand: id = SDL_SYSTEM_CURSOR_HAND; break;
    case SystemCursor::openHand: id = SDL_SYSTEM_CURSOR_HAND; break;  // no open hand in the X cursor font
    case SystemCursor::closedHand: id = SDL_SYSTEM_CURSOR_SIZEALL; break;
    case SystemCursor::crosshair: id = SDL_SYSTEM_CURSOR_CROSSHAIR; break;
    case SystemCursor::resizeLeftRight: id = SDL_SYSTEM_CURSOR_SIZEWE; break;
    case SystemCursor::resizeUpDown: id = SDL_SYSTEM_CURSOR_SIZENS; break;
  }
  SDL_Cursor* cursor = SDL_CreateSystemCursor(id);
  if (cursor == nullptr) return nullptr;
  return std::make_shared<SDLCursor>(cursor);
}

std::shared_ptr<Cursor> SDLSessionWindow::makeImageCursor(const RgbaImage& picture, int hotSpotX, int hotSpotY) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return nullptr;
  }
  // SDL copies the pixels into the cursor it makes; the surface only lends them.
  SurfacePtr surface(SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(picture.pixels.data()), picture.width,
                                                        picture.height, 32, picture.width * 4, SDL_PIXELFORMAT_RGBA32));
  if (!surface) return nullptr;
  SDL_Cursor* cursor = SDL_CreateColorCursor(surface.get(), std::clamp(hotSpotX, 0, picture.width - 1),
                                             std::clamp(hotSpotY, 0, picture.height - 1));
  if (cursor == nullptr) return nullptr;
  return std::make_shared<SDLCursor>(cursor);
}

void SDLSessionWindow::setCursor(const std::shared_ptr<Cursor>& cursor) {
  const auto* sdlCursor = dynamic_cast<const SDLCursor*>(cursor.get());
  if (sdlCursor == nullptr) return;
  SDL_SetCursor(sdlCursor->get());
  cursor_ = cursor;
}

bool SDLSessionWindow::confirm(const ConfirmationRequest& request) {
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, request.cancelButton.c_str()},
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, request.confirmButton.c_str()},
  };
  const SDL_MessageBoxData box = {SDL_MESSAGEBOX_WARNING, window_->window(), request.message.c_str(),
                                  request.informativeText.c_str(), 2, buttons, nullptr};
  int chosen = 0;
  if (SDL_ShowMessageBox(&box, &chosen) != 0) return false;
  return chosen == 1;
}

void SDLSessionWindow::openFolder(const std::string& path) {
  // The folder is handed over as one argument; no shell reads it. The opener (and the file manager it
  // starts) is given none of the session's descriptors, and the session bus this program was given, not the
  // stand-in that keeps this one's libraries from starting a bus.
  const auto opener = ProcessRunner::findOnPath("xdg-open");
  if (!opener) return;
  try {
    ProcessRunner::spawnDetached(*opener, {path}, SessionBus::childEnvironmentChanges());
  } catch (const std::system_error&) {
    // Nothing opens, as when no opener is installed.
  }
}

}  // namespace kelvarin::platform
