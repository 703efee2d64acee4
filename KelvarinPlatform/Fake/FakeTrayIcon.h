/*
 * Stands in for a tray icon in tests: the code under test calls show() and queries the frames,
 * while the test moves the rectangles and calls click(). Until show() runs, both frames are empty.
 */
#pragma once

#include "KelvarinPlatform/TrayIcon.h"

namespace kelvarin::platform {

// A tray icon that is wherever the test puts it; `click` plays the user pressing it.
class FakeTrayIcon final : public TrayIcon {
 public:
  void show(Painter painter) override {
    // Kept but not run here; a test fetches it through painter() and calls it itself.
    painter_ = std::move(painter);
    placement_ = Placement::docked;
  }
  Placement placement() const override { return placement_; }
  std::optional<ScreenRect> iconFrame() override {
    if (placement_ == Placement::hidden) return std::nullopt;
    return icon;
  }
  std::optional<ScreenRect> monitorFrame() override {
    if (placement_ == Placement::hidden) return std::nullopt;
    return monitor;
  }

  bool isPointerOverIcon() override { return pointerOverIcon; }

  void click() {
    if (onActivate) onActivate();
  }
  const Painter& painter() const { return painter_; }

  ScreenRect icon{1500, 0, 24, 24};
  ScreenRect monitor{0, 0, 1600, 900};
  bool pointerOverIcon = false;

 private:
  Placement placement_ = Placement::hidden;
  Painter painter_;
};

}  // namespace kelvarin::platform
