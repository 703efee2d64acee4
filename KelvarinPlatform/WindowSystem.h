#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/RgbaImage.h"

namespace kelvarin::platform {

// A top-level application window: the client window the window manager manages (not its frame).
using WindowID = std::uint32_t;

// What the window says it is (_NET_WM_WINDOW_TYPE; a window without a type is a normal one).
enum class WindowType { normal, dialog, utility, other };

// One managed window as the window system describes it now.
struct WindowInfo {
  WindowID id = 0;
  // The owning process on this machine; 0 when it cannot be told or the window is another machine's.
  std::int32_t pid = 0;
  // Empty when the window has none.
  std::string title;
  // The window's class and instance names (WM_CLASS), empty when unset.
  std::string className;
  std::string instanceName;
  // The client rectangle in global points (origin at the top-left of the main display, y downward),
  // without the window manager's decorations.
  InputRect frame;
  WindowType type = WindowType::normal;
  // Belongs to another window (a dialog of it).
  bool isTransient = false;
  bool isMinimized = false;
  bool isFullScreen = false;
  // Kept above the ordinary windows.
  bool isAbove = false;
  // Mapped and viewable (a minimised window or one on another desktop is not).
  bool isViewable = false;
  // On the desktop shown now, or on all desktops.
  bool isOnCurrentDesktop = true;
  // 0…1 when the window asks for translucency; absent when opaque by default.
  std::optional<double> opacity;
  // Takes a polite close request. Closing one that does not would end its whole program.
  bool acceptsClose = false;

  bool operator==(const WindowInfo&) const = default;

  // An app's own document window: a normal one that belongs to no other window.
  static bool isStandardType(const WindowInfo& window) {
    return window.type == WindowType::normal && !window.isTransient;
  }
};

// One display in the global space.
struct WindowDisplay {
  std::uint32_t id = 0;
  InputRect bounds;
  bool isMain = false;
  bool operator==(const WindowDisplay&) const = default;
};

// The desktop's windows, read and changed as a window manager's pager would. Requests are carried
// out by the window manager, some time after the call returns: read a window again after a wait to
// see its new state. Every call may come from any thread.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Whether windows can be read and moved at all.
  virtual bool isAvailable() = 0;
  // Whether a program told to show its windows on `displayName` (as the DISPLAY variable names a display)
  // shows them on this desktop: the same display, whatever screen of it the name picks.
  virtual bool namesThisDisplay(const std::string& displayName) = 0;
  // Every managed window on every desktop, front to back; absent when the list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> windows() = 0;
  // One window; absent when it is gone or cannot be read.
  virtual std::optional<WindowInfo> window(WindowID id) = 0;
  // The window that has the focus.
  virtual std::optional<WindowID> activeWindow() = 0;
  virtual std::vector<WindowDisplay> displays() = 0;

  // Moves and sizes the client rectangle to `frame` (global points). The window manager keeps a
  // window's own size limits, so one that cannot shrink that far stays larger.
  virtual void moveResize(WindowID id, const InputRect& frame) = 0;
  // Raises the window, gives it the focus and brings it back from minimised.
  virtual void activate(WindowID id) = 0;
  // Puts the window above its siblings without giving it the focus.
  virtual void raise(WindowID id) = 0;
  virtual void setMinimized(WindowID id, bool minimized) = 0;
  virtual void setFullScreen(WindowID id, bool fullScreen) = 0;
  // Asks the window to close, as its close button would. False, and nothing sent, when the window
  // does not take such a request.
  virtual bool requestClose(WindowID id) = 0;

  virtual std::optional<InputPoint> pointerLocation() = 0;
  virtual void warpPointer(InputPoint point) = 0;

  // The window's own icon drawn at `size` × `size` pixels, from its largest picture; absent when it
  // has none.
  virtual std::optional<RgbaImage> icon(WindowID id, int size) = 0;
};

}  // namespace kelvarin::platform
