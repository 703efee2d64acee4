#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/TrayIcon.h"

namespace kelvarin {

class HostUIState;

// The window that drops down from the tray icon with the host's state and controls.
class ControlWindowPresenter {
 public:
  virtual ~ControlWindowPresenter() = default;
  // Shows the window at `frame` (root pixels).
  virtual void open(const platform::ScreenRect& frame) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // Pixels per point of the screen the window opens on.
  virtual int scale() const = 0;

  // The window closed itself because another window took the focus. Set by the menu bar.
  std::function<void()> onFocusLost;
};

// The host's presence on the desktop: the mark in the tray, and the control window that a click on it
// opens under it and a second click, or a click elsewhere, closes. Main thread only.
class HostMenuBar : public std::enable_shared_from_this<HostMenuBar> {
 public:
  static constexpr int windowWidth = 380;   // points
  static constexpr int windowHeight = 600;  // points
  // Between the icon and the window.
  static constexpr int iconGap = 4;  // points
  // Pressing the icon can take the focus from the open window before the press itself arrives: when the
  // pointer was over the icon as the window lost the focus, a press this soon after is that same click,
  // and leaves the window closed.
  static constexpr std::uint64_t sameClickMicros = 400'000;

  HostMenuBar(std::shared_ptr<HostUIState> state, platform::TrayIcon& tray,
              std::shared_ptr<ControlWindowPresenter> window, const Clock& clock);

  // Puts the mark in the tray and answers its clicks.
  void start();
  // Opens the control window under the icon (re-reading the permissions first), or closes it when open.
  void toggle();
  void closeControlWindow();
  bool isControlWindowOpen() const { return window_->isOpen(); }

  // A window `width` × `height` centred under the icon (above it when the icon sits in the lower half of
  // its monitor), kept inside the monitor.
  static platform::ScreenRect placement(const platform::ScreenRect& icon, const platform::ScreenRect& monitor,
                                        int width, int height, int gap);

 private:
  const std::shared_ptr<HostUIState> state_;
  platform::TrayIcon& tray_;
  const std::shared_ptr<ControlWindowPresenter> window_;
  const Clock& clock_;
  std::optional<std::uint64_t> closedByFocusAt_;
};

}  // namespace kelvarin
