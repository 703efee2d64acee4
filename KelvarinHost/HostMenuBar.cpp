/*
 * Opens and closes the control window from clicks on the tray icon and works out where it goes.
 * Call start once the object is held by a shared_ptr; it connects the window's and the tray's
 * callbacks, and clicks then go to toggle. A focus loss over the icon leaves a timestamp, which
 * toggle uses to recognise the click that caused it.
 */
#include "KelvarinHost/HostMenuBar.h"

#include <algorithm>

#include "KelvarinCore/KLinkIcon.h"
#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

HostMenuBar::HostMenuBar(std::shared_ptr<HostUIState> state, platform::TrayIcon& tray,
                         std::shared_ptr<ControlWindowPresenter> window, const Clock& clock)
    : state_(std::move(state)), tray_(tray), window_(std::move(window)), clock_(clock) {}

void HostMenuBar::start() {
  // Without a shared owner this pointer is empty and both callbacks would silently do nothing.
  const std::weak_ptr<HostMenuBar> weak = weak_from_this();
  window_->onFocusLost = [weak] {
    auto self = weak.lock();
    if (self && self->tray_.isPointerOverIcon()) self->closedByFocusAt_ = self->clock_.nowMicros();
  };
  tray_.onActivate = [weak] {
    if (auto self = weak.lock()) self->toggle();
  };
  // Light strokes: over the tray's own background when it takes alpha, else on the panel colour.
  tray_.show([](int size, bool withAlpha) {
    return KLinkIcon::render(size, MacBrand::paper,
                             withAlpha ? std::nullopt : std::optional<BrandColor>(MacBrand::panel));
  });
}

void HostMenuBar::toggle() {
  if (window_->isOpen()) {
    window_->close();
    return;
  }
  // Example: focus lost at 1,000,000 and a press at 1,250,000 differ by 250,000, under 400,000, so
  // the window stays closed. The mark is then cleared and the next press opens it.
  if (closedByFocusAt_ && clock_.nowMicros() - *closedByFocusAt_ < sameClickMicros) {
    closedByFocusAt_.reset();
    return;
  }
  closedByFocusAt_.reset();
  const auto icon = tray_.iconFrame();
  const auto monitor = tray_.monitorFrame();
  // Without both frames there is nowhere to place the window, so it stays closed.
  if (!icon || !monitor) return;
  if (state_) state_->refreshPermissions();
  const int scale = std::max(1, window_->scale());
  window_->open(placement(*icon, *monitor, windowWidth * scale, windowHeight * scale, iconGap * scale));
}

void HostMenuBar::closeControlWindow() {
  if (window_->isOpen()) window_->close();
}

platform::ScreenRect HostMenuBar::placement(const platform::ScreenRect& icon, const platform::ScreenRect& monitor,
                                            int width, int height, int gap) {
  platform::ScreenRect frame{0, 0, width, height};
  frame.x = icon.x + icon.width / 2 - width / 2;
  // Both sides are doubled so that an odd monitor height loses no half pixel.
  const bool iconInLowerHalf = 2 * (icon.y + icon.height / 2) > 2 * monitor.y + monitor.height;
  frame.y = iconInLowerHalf ? icon.y - gap - height : icon.y + icon.height + gap;
  // The upper bound is applied first, so a window larger than its monitor starts at the left and
  // top edges.
  frame.x = std::max(monitor.x, std::min(frame.x, monitor.x + monitor.width - width));
  frame.y = std::max(monitor.y, std::min(frame.y, monitor.y + monitor.height - height));
  return frame;
}

}  // namespace kelvarin
