#pragma once

#include <functional>
#include <optional>

#include "KelvarinPlatform/RgbaImage.h"

namespace kelvarin::platform {

// A rectangle on the screen, in root-window pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The program's icon in the desktop's system tray, or, while no tray runs, in a small window of its own
// that stays above the others. Main thread only; events arrive on the main queue.
class TrayIcon {
 public:
  enum class Placement { hidden, docked, standalone };
  // Draws the icon `size` pixels square. `withAlpha`: the tray composes the picture over its own
  // background; otherwise it is shown as is and should be opaque.
  using Painter = std::function<RgbaImage(int size, bool withAlpha)>;

  virtual ~TrayIcon() = default;

  // Puts the icon on the desktop: docked when a tray owns the selection, else standalone; moves into a
  // tray that appears later.
  virtual void show(Painter painter) = 0;
  virtual Placement placement() const = 0;
  // Where the icon is now, and the monitor it is on; absent while hidden.
  virtual std::optional<ScreenRect> iconFrame() = 0;
  virtual std::optional<ScreenRect> monitorFrame() = 0;
  // The pointer is over the icon now.
  virtual bool isPointerOverIcon() = 0;

  // The icon was clicked with the primary button.
  std::function<void()> onActivate;
};

}  // namespace kelvarin::platform
