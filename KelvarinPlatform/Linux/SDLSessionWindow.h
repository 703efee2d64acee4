#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvarinPlatform/SessionWindow.h"

union SDL_Event;

namespace kelvarin::platform {

class SDLVideoWindow;
class XdndDropTarget;

// The client's session window on SDL2: an SDLVideoWindow for the picture, and the translation of SDL's
// events into the session's input events (USB HID key positions, the text a key typed, buttons held
// during motion), and file drags followed over the window (XDND) with their drop. Main thread only.
// Events reach a window through `dispatch`, which the event loop calls for every SDL event;
// `finishBatch` ends each batch of events.
class SDLSessionWindow final : public SessionWindow {
 public:
  // Throws std::runtime_error with SDL's reason when no window or GL context can be made.
  static std::unique_ptr<SDLSessionWindow> create(const std::string& title, int width, int height);
  ~SDLSessionWindow() override;

  // Hands one event to the window it belongs to.
  static void dispatch(const SDL_Event& event);
  // Ends a batch of events: a key press still waiting for its text goes out without it.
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
  explicit SDLSessionWindow(std::shared_ptr<SDLVideoWindow> window);
  void handle(const SDL_Event& event);
  void flushPendingKey();
  void deliver(const LocalInputEvent& event);
  LocalInputEvent pointerEvent(LocalInputEvent::Kind kind, int x, int y) const;

  std::shared_ptr<SDLVideoWindow> window_;
  std::uint32_t windowID_ = 0;
  bool closed_ = false;
  std::optional<LocalInputEvent> pendingKeyDown_;  // waits for the text it typed
  std::unique_ptr<XdndDropTarget> dropTarget_;
  std::set<int> keysTaken_;  // scancodes whose press the key filter took
  std::shared_ptr<Cursor> cursor_;                 // the one in use stays alive
};

}  // namespace kelvarin::platform
