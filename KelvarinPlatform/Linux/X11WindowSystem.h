#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  std::optional<WindowInfo> readLocked(WindowID id, std::optional<unsigned long> currentDesktop);
  void sendToRootLocked(WindowID id, const char* message, long l0, long l1, long l2, long l3, long l4);

  // What a window says about itself once and keeps: owner, class, type, whether it belongs to another
  // window, whether it takes a close request. Read once per window and forgotten when it leaves the
  // client list, which keeps a list of many windows to a few requests each.
  struct LastingFacts {
    std::int32_t pid = 0;
    std::string className;
    std::string instanceName;
    WindowType type = WindowType::normal;
    bool isTransient = false;
    bool acceptsClose = false;
  };
  std::optional<LastingFacts> lastingFactsLocked(WindowID id);
  // Drops the facts of windows that were destroyed since the last call.
  void forgetDestroyedLocked();

  std::unique_ptr<X11Connection> connection_;
  std::mutex mutex_;
  std::map<WindowID, LastingFacts> facts_;
};

}  // namespace kelvarin::platform
