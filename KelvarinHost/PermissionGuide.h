#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

class PrivacyPaneService;

// A rectangle in screen points, origin at the bottom left, y upward.
struct GuideRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxX() const { return x + width; }
  bool operator==(const GuideRect&) const = default;
};

struct GuidePoint {
  double x = 0;
  double y = 0;
};

// The system settings window the guide follows, when one is on screen.
struct SettingsWindow {
  GuideRect frame;
  bool isFrontmost = false;
};

// Finds the system's privacy settings window (the largest normal window of the settings app).
class SettingsWindowLocator {
 public:
  virtual ~SettingsWindowLocator() = default;
  virtual std::optional<SettingsWindow> find() = 0;
};

// X11 desktops have no privacy settings window to follow: nothing is ever found, so a guide ends by
// its "never appeared" rule.
class NoSettingsWindowLocator final : public SettingsWindowLocator {
 public:
  std::optional<SettingsWindow> find() override { return std::nullopt; }
};

// The text "x-apple.systempreferences:com.apple.preference.security?" followed by the pane anchor.
std::string privacyPaneURL(const std::string& anchor);

// Walks the user through granting one permission: opens the privacy pane, keeps a bar over the settings
// window while it is frontmost, checks the permission once a second and, 2.2 s after it is granted,
// closes and reports through `onGranted`. One guide at a time; main queue only.
//
// Nothing is drawn here: the panel's visibility and frame are state a window can show.
class PermissionGuide : public std::enable_shared_from_this<PermissionGuide> {
 public:
  enum class Permission { screenRecording, accessibility };

  static constexpr auto tickInterval = std::chrono::microseconds(1'000'000 / 30);
  static constexpr int ticksPerGrantCheck = 30;
  static constexpr double panelHeight = 112;
  static constexpr double minPanelWidth = 360;
  static constexpr double maxPanelWidth = 640;
  static constexpr double panelWidthInset = 191;
  static constexpr double panelRightInset = 5;
  static constexpr double panelBottomInset = 56;
  static constexpr std::uint64_t neverAppearedMicros = 15'000'000;
  static constexpr std::uint64_t wentAwayMicros = 2'500'000;
  static constexpr std::uint64_t overallLimitMicros = 600'000'000;
  static constexpr auto doneShownFor = std::chrono::milliseconds(2200);

  struct Probes {
    std::function<bool()> screenCapture;
    std::function<bool()> inputInjection;
  };

  PermissionGuide(TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue, Probes probes,
                  std::shared_ptr<SettingsWindowLocator> locator, std::shared_ptr<PrivacyPaneService> privacyPane);
  ~PermissionGuide();

  static const char* paneAnchor(Permission permission);
  // The bar's panel over a settings window: 191 points narrower than it (360…640), 5 points from its
  // right edge and 56 above its bottom.
  static double panelWidth(double settingsWindowWidth);
  static GuideRect panelFrame(const GuideRect& settingsWindow);

  // What to check on this desktop when `permission` is missing: X11 has no privacy pane to open, and the
  // rows are real checks (the X screen can be read; the X server has XTest). Shown under the row.
  static const char* whatToCheck(Permission permission);

  // Opens the privacy pane for `permission` and starts (or restarts) the guide; from now on that
  // permission's row says what to check.
  void open(Permission permission);
  // Ends the guide (the bar's close button).
  void close();

  // Called 2.2 s after a grant was seen, even when another guide started meanwhile.
  std::function<void(Permission)> onGranted;

  bool isGuiding() const { return static_cast<bool>(timer_); }
  bool isPanelVisible() const { return panelVisible_; }
  std::optional<GuideRect> panelFrame() const { return panelFrame_; }
  bool isDone() const { return finished_; }
  Permission permission() const { return permission_; }
  // The permission whose row says what to check: the one last opened, guide ended or not.
  std::optional<Permission> explained() const { return explained_; }

 private:
  void tick();
  void finish();
  bool isGranted() const;

  TaskScheduler& scheduler_;
  const std::shared_ptr<SerialQueue> mainQueue_;
  const Probes probes_;
  const std::shared_ptr<SettingsWindowLocator> locator_;
  const std::shared_ptr<PrivacyPaneService> privacyPane_;

  SchedulerTask timer_;
  Permission permission_ = Permission::accessibility;
  std::optional<Permission> explained_;
  std::uint64_t began_ = 0;
  std::optional<std::uint64_t> lastSeen_;
  std::uint64_t ticks_ = 0;
  bool finished_ = false;
  bool panelVisible_ = false;
  std::optional<GuideRect> panelFrame_;
};

// The bar's instruction shrinks in half-point steps instead of being cut.
struct PermissionBarFit {
  static constexpr double trailingInset = 14;
  static constexpr double measuredSlack = 4;
  static constexpr double smallestSize = 11;

  // Room for the instruction in a bar this wide whose text starts at `wordsMinX`.
  static double availableWidth(double barWidth, double wordsMinX) { return barWidth - wordsMinX - trailingInset; }
  // The first of 14, 13.5 … 11.5 whose measured width (rounded up, plus 4) fits; else 11.
  static double fontSize(double available, const std::function<double(double size)>& measuredWidth);
};

// The fly-in from the click to the bar: its duration and the arc's lift, from the distance flown.
struct LeapFlight {
  double duration = 0;  // seconds
  double lift = 0;      // points
  GuidePoint control;   // the quadratic curve's control point

  static LeapFlight between(GuidePoint start, GuidePoint target);
};

}  // namespace kelvarin
