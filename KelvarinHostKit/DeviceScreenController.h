#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinHostKit/DeviceScreenFit.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/PlacementJournal.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/DisplayConfig.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WindowSystem.h"
#include "KelvarinProtocol/DeviceScreenRequest.h"
#include "KelvarinProtocol/DeviceScreenStatus.h"

namespace kelvarin {

// The phone-shaped screen for a phone, tablet or computer controller ("the device screen" in the log):
// a virtual display sized by DeviceScreenFit, reused while new requests keep its shape, widened along
// the fit's ladder through the display-mode helper, and removed again with every window and the pointer
// moved off it and the other displays' modes put back. It also carries the one app window placed on the
// screen: journalled before it moves, filled into the screen below the top strip, zoomed, and put back.
//
// ensure, teardown and the completions run on the main queue; waits, helper runs and window moves run
// on the controller's own serial work queue, one after another, sleeping through the injected sleeper
// and timing through the injected clock. Work items hold the controller weakly.
class DeviceScreenController : public std::enable_shared_from_this<DeviceScreenController> {
 public:
  enum class Failure { unsupported, createFailed, neverOnline };
  static std::string describe(Failure failure);

  // One display's mode as found before the first phone screen appeared.
  struct ModeSnapshot {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double refresh = 0;
    bool operator==(const ModeSnapshot&) const = default;
  };

  struct Placed {
    std::string appID;
    std::uint32_t windowID = 0;
  };

  static constexpr const char* queueLabel = "com.kelvarin.device-screen";
  static constexpr const char* phoneName = "Kelvarin 手机屏";
  static constexpr const char* tabletName = "Kelvarin 平板屏";
  static constexpr double refreshRate = 60.0;
  // Pixels per point of the screen's modes, recorded with the screen capturer while the screen lives.
  static constexpr double pixelScale = 1.0;
  static constexpr double defaultMenuBarHeight = 30;
  // The display's size in millimetres: 0.16 mm per point of the largest size.
  static constexpr double millimetresPerPoint = 0.16;

  static constexpr std::chrono::milliseconds onlineLimit{6000};
  static constexpr std::chrono::milliseconds onlinePoll{100};
  static constexpr std::chrono::milliseconds onlineSettle{600};
  static constexpr std::chrono::milliseconds helperLimit{10000};
  static constexpr std::chrono::milliseconds confirmLimit{2000};
  static constexpr std::chrono::milliseconds confirmPoll{50};
  static constexpr std::chrono::milliseconds releaseLimit{10000};
  static constexpr std::chrono::milliseconds releasePoll{100};
  static constexpr std::chrono::milliseconds windowPoll{100};
  static constexpr std::chrono::milliseconds zoomDelay{200};

  // Placement results shown to the controller.
  static constexpr const char* notReadyText = "手机屏还没准备好";
  static constexpr const char* untrustedText = "这台电脑没有给 Kelvarin 辅助功能权限，无法移动窗口";
  static constexpr const char* noWindowText = "找不到这个窗口";
  static constexpr const char* unreadableText = "读不到这个窗口的位置";
  static constexpr const char* journalText = "无法记录窗口原位，没有移动它";
  static constexpr const char* noBoundsText = "读不到手机屏的位置";
  static constexpr const char* immovableText = "这个窗口不能移动";

  struct Environment {
    platform::DisplayConfig* displays = nullptr;
    platform::WindowSystem* windows = nullptr;
    WindowPlacer* placer = nullptr;
    FontZoom* fontZoom = nullptr;
    PlacementJournal journal{std::nullopt};
    platform::ProcessLauncher* launcher = nullptr;
    // This program's executable, run in its display-mode helper mode; none: widths are never switched.
    std::optional<std::filesystem::path> helper;
    platform::Sleeper* sleeper = nullptr;
    const Clock* clock = nullptr;
    // Where ensure and teardown run and every completion is delivered.
    SerialQueue* mainQueue = nullptr;
  };

  static std::shared_ptr<DeviceScreenController> create(Environment environment);
  ~DeviceScreenController();
  DeviceScreenController(const DeviceScreenController&) = delete;
  DeviceScreenController& operator=(const DeviceScreenController&) = delete;

  // The desktop can describe a display of its own with room for the smallest phone screen, or one is live.
  bool isSupported();
  bool isActive() const { return displayID().has_value(); }
  std::optional<std::uint32_t> displayID() const;
  std::optional<DeviceScreenFit> fit() const;
  std::optional<DeviceScreenRequest> request() const;
  DeviceScreenStatus status() const;

  using EnsureCompletion = std::function<void(std::optional<std::uint32_t> displayID, std::optional<Failure>)>;
  // Creates, keeps or replaces the screen for `request`; the completion runs once on the main queue.
  void ensure(const DeviceScreenRequest& request, EnsureCompletion completion);
  // Removes the screen (the placed window goes back first) and puts the other displays' modes back.
  void teardown(std::function<void()> completion);

  // Moves a window of the app (its main one when `windowID` is absent) onto the screen. The completion
  // gets none on success or the reason; on the main queue, or at once without a screen.
  void place(std::int32_t pid, const std::string& appID, std::optional<std::uint32_t> windowID, double waitForWindow,
             std::function<void(std::optional<std::string>)> completion);
  void clearPlacement(std::function<void()> completion);
  void noteUserZoom(std::int64_t delta, std::int32_t pid);
  std::optional<std::int32_t> placedPID() const;
  std::optional<Placed> placedWindow() const;
  std::optional<platform::InputRect> closeButtonRect() const;
  void setCloseButtonRect(std::optional<platform::InputRect> rect);
  std::optional<int> currentWidth() const;
  double menuBarHeight() const;
  // Puts back every window the placement journal lists and empties it; how many were put back.
  int recoverJournal();
  // Waits for the work in progress on the controller's own queue (a wait for the screen or a window can
  // take seconds). That work holds the controller and uses the desktop it was given: after this, the
  // owner's last reference ends the controller on the owner's thread, and the desktop may go right after.
  // Not from that queue.
  void finishPendingWork();

  std::function<void(const DeviceScreenStatus&)> onStatus;

 private:
  explicit DeviceScreenController(Environment environment);

  void create(const DeviceScreenRequest& request, const DeviceScreenFit& fit, EnsureCompletion completion);
  void waitForOnline(std::uint32_t id, DeviceScreenFit fit, EnsureCompletion completion);
  void releaseDisplay(bool keepPlacement, std::function<void()> then);
  void switchWidth(int width, std::uint32_t id, const DeviceScreenFit& fit);
  std::vector<std::uint32_t> onlineDisplays();
  std::optional<platform::InputRect> bounds(std::uint32_t id);
  std::map<std::uint32_t, ModeSnapshot> snapshotModes();
  void restoreModes(const std::map<std::uint32_t, ModeSnapshot>& modes);
  std::optional<std::string> placeOnWork(std::int32_t pid, const std::string& appID,
                                         std::optional<std::uint32_t> windowID,
                                         std::optional<PlacedWindowRecord> keepRecord);
  void restorePlacedOnWork();
  // Replaces the journal's entry for the record's window (adding it when missing); false when not saved.
  bool journalReplace(const PlacedWindowRecord& record);
  void journalRemove(std::uint32_t windowID);
  // Waits until `done` holds or `limit` passed on the clock, polling every `poll`; whether it held.
  bool waitFor(std::chrono::milliseconds limit, std::chrono::milliseconds poll, const std::function<bool()>& done);
  void onMain(std::function<void(DeviceScreenController&)> work);
  void onWork(std::function<void(DeviceScreenController&)> work);
  void reportStatus(std::optional<std::string> message = std::nullopt);

  Environment env_;
  const ComponentLog log_{"com.kelvarin.core", "device-screen"};
  std::unique_ptr<DispatchQueue> work_;

  // Written on the main queue, read anywhere.
  mutable std::mutex displayLock_;
  std::optional<std::uint32_t> displayID_;
  std::optional<DeviceScreenFit> fit_;
  std::optional<DeviceScreenRequest> request_;

  // Main queue only.
  std::map<std::uint32_t, ModeSnapshot> otherModes_;
  bool tearingDown_ = false;
  std::vector<std::pair<DeviceScreenRequest, EnsureCompletion>> pendingEnsures_;

  mutable std::mutex stateLock_;
  std::optional<PlacedWindowRecord> placed_;
  std::optional<int> currentWidth_;
  double menuBarHeight_ = defaultMenuBarHeight;
  std::optional<platform::InputRect> closeButton_;
};

}  // namespace kelvarin
