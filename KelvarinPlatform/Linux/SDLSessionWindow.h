#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/KeyTextJoiner.h"
#include "KelvarinPlatform/SessionWindow.h"

union SDL_Event;
struct SDL_SysWMmsg;

namespace kelvarin::platform {

class SDLVideoWindow;
class XdndDropTarget;

// The client's session window on SDL2: an SDLVideoWindow for the picture, and the translation of SDL's
// events into the session's input events (USB HID key positions, the text a key typed, text typed without
// a key, buttons held during motion), and file drags followed over the window (XDND) with their drop. Main
// thread only. Events reach a window through `dispatch`, which the event loop calls for every SDL event;
// `finishBatch` ends each batch of events.
//
// The remote desktop's keys bypass the local input method (IBus, Fcitx): they reach the host as the keys
// they are, with the characters they type on the local layout, so that the host's own input method
// composes. Compositions the window system finishes itself (a dead key and its letter, the Compose key and
// its sequence) stay here key by key, and only what they make reaches the host, as text. Typing into a
// text field over the picture goes through the local input method, as in any other window.
class SDLSessionWindow final : public SessionWindow {
 public:
  // Throws std::runtime_error with SDL's reason when no window or GL context can be made.
  static std::unique_ptr<SDLSessionWindow> create(const std::string& title, int width, int height);
  ~SDLSessionWindow() override;

  // Hands one event to the window it belongs to.
  static void dispatch(const SDL_Event& event);
  // Ends a batch of events: characters read for a press that did not come go out as text.
  static void finishBatch();
  // The descriptor of the window system connection of any open window (to wait on), or -1.
  static int displayConnectionDescriptor();
  // The connection that file drags over the windows arrive on (to wait on), or -1; and the handling of
  // what it holds.
  static int dragConnectionDescriptor();
  static void pumpDragEvents();

  const std::shared_ptr<SDLVideoWindow>& videoWindow() const { return window_; }
  // Sees every mouse event first; when it returns true the event is taken (by what lies over the
  // picture, such as the HUD) and not reported as input. Also sees the pointer leave the window.
  std::function<bool(const SDL_Event&)> pointerFilter;
  // Sees every key press and typed text first, the same way (a sheet over the picture takes the keyboard).
  // A key's release goes where its press went: back to the filter when it took the press (its answer is
  // not asked), else to the host, so no key stays down at the host and none is released there that it
  // never saw pressed.
  std::function<bool(const SDL_Event&)> keyFilter;
  // Whether a text field over the picture (a sheet's) has the keyboard now: typing then goes through the
  // local input method.
  std::function<bool()> textFieldHasKeyboard;

  std::shared_ptr<VideoSurface> videoSurface() const override;
  std::shared_ptr<VideoRenderDevice> renderDevice() const override;
  void setTitle(const std::string& title) override;
  std::string title() const override;
  std::optional<ScreenRect> usableBounds() const override;
  std::optional<ScreenRect> screenBounds() const override;
  double backingScaleFactor() const override { return 1.0; }
  void setContentSize(int width, int height) override;
  void center() override;
  void toggleFullscreen() override;
  void show() override;
  void close() override;
  bool hasKeyboardFocus() const override;
  void setRelativePointer(bool enabled) override;
  void setKeyboardGrab(bool enabled) override;
  void setCursorVisible(bool visible) override;
  std::shared_ptr<Cursor> makeSystemCursor(SystemCursor kind) override;
  std::shared_ptr<Cursor> makeImageCursor(const RgbaImage& picture, int hotSpotX, int hotSpotY) override;
  void setCursor(const std::shared_ptr<Cursor>& cursor) override;
  bool confirm(const ConfirmationRequest& request) override;
  void openFolder(const std::string& path) override;

 private:
  // A key event of this window as the event watch saw it, before SDL handled it: the characters it types,
  // read then (the layout may change before it is handled here), or for a composition the window system
  // finished (keycode 0), the text SDL made of it.
  struct RemoteKeyPress {
    unsigned long serial = 0;
    unsigned long time = 0;
    unsigned keycode = 0;
    std::string text;
  };

  // How SDL came to a key press of the remote desktop: the window system passed it on (its characters were
  // read), took it into a composition, or SDL made it otherwise (a modifier held when the keyboard came, a
  // shortcut that ended a composition).
  enum class PressOrigin { passedOn, composing, other };
  // A key press of this window as the event watch saw SDL report it.
  struct WatchedPress {
    std::uint32_t timestamp = 0;
    int scancode = 0;
    PressOrigin origin = PressOrigin::passedOn;
  };

  explicit SDLSessionWindow(std::shared_ptr<SDLVideoWindow> window);
  static int watchEvents(void* userData, SDL_Event* event);
  static SDLSessionWindow* windowWithHandle(unsigned long handle);
  // Whether keys pressed now are the remote desktop's (not a text field's over the picture).
  bool keysBypassInputMethod() const;
  void handle(const SDL_Event& event);
  void handleWindowSystemEvent(const SDL_SysWMmsg& message);
  // How the event watch saw the key press come (passed on when it did not see it).
  PressOrigin takeWatchedPress(const SDL_Event& event);
  // Whether SDL's text event is one the event watch has read already (for a composition).
  bool takeWatchedText(const SDL_Event& event);
  void deliver(const LocalInputEvent& event);
  LocalInputEvent pointerEvent(LocalInputEvent::Kind kind, int x, int y) const;

  std::shared_ptr<SDLVideoWindow> window_;
  std::uint32_t windowID_ = 0;
  unsigned long handle_ = 0;  // the X window
  bool closed_ = false;
  KeyTextJoiner typing_;
  // Filled by the event watch while SDL reads the window system's events, used as SDL's events are
  // handled; both empty once a batch of events has been handled.
  std::deque<RemoteKeyPress> remoteKeyPresses_;
  std::deque<WatchedPress> watchedPresses_;
  std::vector<std::pair<std::uint32_t, std::string>> watchedText_;  // SDL's time stamp and text
  std::unique_ptr<XdndDropTarget> dropTarget_;
  std::set<int> keysTaken_;  // scancodes whose press the key filter took
  std::shared_ptr<Cursor> cursor_;                 // the one in use stays alive
};

}  // namespace kelvarin::platform
