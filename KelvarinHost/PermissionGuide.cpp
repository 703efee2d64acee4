/*
 * Runs a guide from a repeating timer: `open` resets the state and starts it, each `tick` checks
 * the grant and follows the settings window, and a grant or a time limit leads to `close`. A live
 * `timer_` is what marks a guide as running. The static helpers work out the panel, text size and
 * flight arc from their arguments alone.
 */
#include "KelvarinHost/PermissionGuide.h"

#include <algorithm>
#include <cmath>

#include "KelvarinHost/HostServices.h"

namespace kelvarin {

namespace {

constexpr const char* privacyPaneURLPrefix = "x-apple.systempreferences:com.apple.preference.security?";

}  // namespace

std::string privacyPaneURL(const std::string& anchor) { return privacyPaneURLPrefix + anchor; }

PermissionGuide::PermissionGuide(TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue, Probes probes,
                                 std::shared_ptr<SettingsWindowLocator> locator,
                                 std::shared_ptr<PrivacyPaneService> privacyPane)
    : scheduler_(scheduler),
      mainQueue_(std::move(mainQueue)),
      probes_(std::move(probes)),
      locator_(std::move(locator)),
      privacyPane_(std::move(privacyPane)) {}

PermissionGuide::~PermissionGuide() { timer_.cancel(); }

const char* PermissionGuide::paneAnchor(Permission permission) {
  return permission == Permission::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
}

double PermissionGuide::panelWidth(double settingsWindowWidth) {
  return std::clamp(settingsWindowWidth - panelWidthInset, minPanelWidth, maxPanelWidth);
}

// A window at x 100, y 200 and 800 wide gives a panel 609 wide at x 286 (900 - 5 - 609) and y 256.
GuideRect PermissionGuide::panelFrame(const GuideRect& settingsWindow) {
  const double width = panelWidth(settingsWindow.width);
  return {settingsWindow.maxX() - panelRightInset - width, settingsWindow.y + panelBottomInset, width, panelHeight};
}

const char* PermissionGuide::whatToCheck(Permission permission) {
  return permission == Permission::screenRecording
             ? "读不到 X 屏幕：请确认 X 服务器在运行，DISPLAY 和 XAUTHORITY 指向这个桌面，然后重新打开 Kelvarin。"
             : "X 服务器没有 XTest 扩展：请在 X 服务器的配置里启用 XTEST（多数桌面默认启用），然后重新打开 Kelvarin。";
}

void PermissionGuide::open(Permission permission) {
  if (privacyPane_) privacyPane_->openPrivacyPane(paneAnchor(permission));
  close();
  permission_ = permission;
  explained_ = permission;
  began_ = scheduler_.nowMicros();
  lastSeen_.reset();
  finished_ = false;
  ticks_ = 0;
  // The weak reference keeps the timer from holding the guide alive. It needs the guide to be
  // owned by a `shared_ptr`; otherwise the ticks do nothing.
  timer_ = scheduler_.repeating(mainQueue_, tickInterval, tickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  tick();
}

void PermissionGuide::close() {
  timer_.cancel();
  timer_ = {};
  panelVisible_ = false;
  panelFrame_.reset();
}

bool PermissionGuide::isGranted() const {
  const auto& probe = permission_ == Permission::screenRecording ? probes_.screenCapture : probes_.inputInjection;
  return probe && probe();
}

void PermissionGuide::tick() {
  // A tick already queued when `close` ran must stop here, or it could show the panel again.
  if (!timer_) return;
  ++ticks_;
  if (!finished_ && ticks_ % ticksPerGrantCheck == 0 && isGranted()) finish();

  const std::uint64_t now = scheduler_.nowMicros();
  const auto window = locator_ ? locator_->find() : std::nullopt;
  if (!window) {
    panelVisible_ = false;
    // Counts from the start until the window is first seen, then from the last sighting: a window
    // last seen at 20 s ends the guide once 22.5 s have passed.
    const std::uint64_t elapsed = now - lastSeen_.value_or(began_);
    if ((!lastSeen_ && elapsed > neverAppearedMicros) || (lastSeen_ && elapsed > wentAwayMicros)) close();
    return;
  }
  lastSeen_ = now;
  panelFrame_ = panelFrame(window->frame);
  panelVisible_ = window->isFrontmost;
  if (now - began_ > overallLimitMicros) close();
}

void PermissionGuide::finish() {
  finished_ = true;
  // Copied now, since `open` may change `permission_` before the delay is over.
  const Permission granted = permission_;
  scheduler_.after(mainQueue_, doneShownFor, [weak = weak_from_this(), granted] {
    auto self = weak.lock();
    if (!self) return;
    // `open` clears `finished_`, so a newer guide still waiting for its grant is left running.
    if (self->finished_) self->close();
    if (self->onGranted) self->onGranted(granted);
  });
}

double PermissionBarFit::fontSize(double available, const std::function<double(double size)>& measuredWidth) {
  // With 200 points available, a width of 195.2 at size 14 needs 196 + 4 = 200 and fits; 196.1
  // needs 201, so 13.5 is tried. Size 11 is returned unmeasured.
  for (const double size : {14.0, 13.5, 13.0, 12.5, 12.0, 11.5}) {
    if (std::ceil(measuredWidth(size)) + measuredSlack <= available) return size;
  }
  return smallestSize;
}

LeapFlight LeapFlight::between(GuidePoint start, GuidePoint target) {
  const double distance = std::hypot(target.x - start.x, target.y - start.y);
  LeapFlight flight;
  // 1000 points take about 0.80 s with the lift capped at 220; 100 points are raised to 0.5 s and
  // a lift of 70.
  flight.duration = std::min(std::max(distance / 2600 + 0.42, 0.5), 0.85);
  flight.lift = std::clamp(0.3 * distance, 70.0, 220.0);
  flight.control = {(start.x + target.x) / 2, std::max(start.y, target.y) + flight.lift};
  return flight;
}

}  // namespace kelvarin
