#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin::platform {

class X11Connection;

// The desktop's windows through the window manager's published state (EWMH and ICCCM) on a connection
// of its own: the client list, each client's rectangle, state, type, owner and icon; moves, activation,
// minimising, full screen and close requests go to the window manager as a pager sends them.
class X11WindowSystem final : public WindowSystem {
 public:
  // Absent when the X server cannot be reached.
  static std::unique_ptr<X11WindowSystem> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11WindowSystem() override;

  bool isAvailable() override;
  bool namesThisDisplay(const std::string& displayName) override;
  std::optional<std::vector<WindowInfo>> windows() override;
  std::optional<WindowInfo> window(WindowID id) override;
  std::optional<WindowID> activeWindow() override;
  std::vector<WindowDisplay> displays() override;
  void moveResize(WindowID id, const InputRect& frame) override;
  void activate(WindowID id) override;
  void raise(WindowID id) override;
  void setMinimized(WindowID id, bool minimized) override;
  void setFullScreen(WindowID id, bool fullScreen) override;
  bool requestClose(WindowID id) override;
  std::optional<InputPoint> pointerLocation() override;
  void warpPointer(InputPoint point) override;
  std::optional<RgbaImage> icon(WindowID id, int size) override;

 private:
  explicit X11WindowSystem(std::unique_ptr<X11Connection> connection);
  // Reads `ids` with every request sent before the first answer is awaited, so a list of any length costs
  // one round trip to the server. A window that any request finds gone is left out.
  std::vector<WindowInfo> readLocked(const std::vector<WindowID>& ids, std::optional<unsigned long> currentDesktop);
  void sendToRootLocked(WindowID id, const char* message, long l0, long l1, long l2, long l3, long l4);

  // What a window says about itself once and keeps: owner, class, type, whether it belongs to another
  // window, whether it takes a close request. Read with the window's first list and forgotten when it
  // leaves the client list, which keeps each later list to a few requests per window.
  struct LastingFacts {
    std::int32_t pid = 0;
    std::string className;
    std::string instanceName;
    WindowType type = WindowType::normal;
    bool isTransient = false;
    bool acceptsClose = false;
  };
  // Drops the facts of windows that were destroyed since the last call.
  void forgetDestroyedLocked();

  struct Atoms;
  struct Requests;
  // Sends one window's requests without waiting.
  Requests askLocked(WindowID id);
  // Takes every answer of `requests` (also after an error) and makes the window's report of them.
  std::optional<WindowInfo> answerLocked(Requests& requests, std::optional<unsigned long> currentDesktop);

  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<const Atoms> atoms_;
  // The server the connection reached, as its display name reads: its host and display number.
  std::optional<std::pair<std::string, int>> server_;
  // The server answers X-Resource client queries (the process behind a window without _NET_WM_PID).
  bool hasResourceQueries_ = false;
  std::mutex mutex_;
  std::map<WindowID, LastingFacts> facts_;
};

}  // namespace kelvarin::platform
