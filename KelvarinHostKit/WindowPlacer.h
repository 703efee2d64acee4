#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/PlacedWindowRecord.h"
#include "KelvarinPlatform/ProcessTable.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"
#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin {

// The host's toolbox for other apps' windows: finds an app's windows, reads and sets their frames,
// fills a window into a rectangle with retries, puts a window back from its journal record, moves every
// window off a display about to disappear, centres dialogs and brings the pointer home. Keeps no state:
// every call reads the live windows. Calls block their caller while the window manager catches up.
//
// A window is named by its window ID; the window manager carries out moves some time after they are
// asked for, so every read after a move waits first.
class WindowPlacer {
 public:
  using Window = platform::WindowID;
  using Rect = platform::InputRect;

  enum class Flag { minimized, fullScreen };
  enum class StringAttribute { title };

  struct AskingWindow {
    std::uint32_t windowID = 0;
    Window element = 0;
    bool isDialog = false;
  };

  // Tolerance, attempts and waits of the moves.
  static constexpr double frameTolerance = 2;
  static constexpr int fillAttempts = 4;
  static constexpr std::chrono::milliseconds fillFirstWait{80};
  static constexpr std::chrono::milliseconds fillLaterWait{150};
  static constexpr int restoreAttempts = 4;
  static constexpr std::chrono::milliseconds restoreFirstWait{100};
  static constexpr std::chrono::milliseconds restoreLaterWait{200};
  static constexpr std::chrono::milliseconds zoomUndoWait{250};
  static constexpr int fullScreenPolls = 20;
  static constexpr std::chrono::milliseconds fullScreenExitWait{150};
  static constexpr std::chrono::milliseconds fullScreenSettleWait{500};
  static constexpr std::chrono::milliseconds unminimizeWait{300};
  // homeFrame: the display less 40 points left and right and 60 top and bottom; the default size is
  // 0.7 ÷ 0.9 of its width and 0.75 ÷ 0.85 of its height; a window elsewhere lends its size when it is
  // larger than 300 × 200 points.
  static constexpr double homeInsetX = 40;
  static constexpr double homeInsetY = 60;
  static constexpr double minimumLenderWidth = 300;
  static constexpr double minimumLenderHeight = 200;
  // center: the window's top edge is at least this far below the display's top.
  static constexpr double centerTopMargin = 30;

  WindowPlacer(platform::WindowSystem& windows, platform::ProcessTable& processes, FontZoom& fontZoom,
               LeftBehindLedger& ledger, platform::Sleeper& sleeper, const platform::WallClock& clock);

  // Finding windows.
  std::optional<Window> primaryWindow(std::int32_t pid);
  std::optional<Window> element(std::int32_t pid, std::uint32_t windowID);
  std::set<std::uint32_t> standardWindowIDs(std::int32_t pid);
  std::vector<AskingWindow> askingWindows(std::int32_t pid);
  // The app's windows on the current desktop; absent when the window list cannot be read.
  std::optional<std::vector<Window>> visibleWindows(std::int32_t pid);

  // Reading a window.
  std::optional<std::uint32_t> windowID(Window window);
  std::optional<Rect> frame(Window window);
  // Window managers draw their own close buttons: there is none to find.
  std::optional<Rect> closeButtonFrame(Window window);
  bool flag(Window window, Flag flag);
  std::optional<std::string> string(Window window, StringAttribute attribute);
  std::optional<PlacedWindowRecord> record(Window window, std::int32_t pid, const std::string& appID);
  Rect homeFrame(std::int32_t pid, std::uint32_t excludingDisplay, std::uint32_t on);

  // Moving windows and the pointer.
  void setFrame(Window window, const Rect& frame);
  std::optional<Rect> fill(Window window, const Rect& area);
  void makeRegular(Window window);
  bool restore(const PlacedWindowRecord& record);
  void evacuate(std::uint32_t display, std::uint32_t to, const std::set<std::uint32_t>& except);
  void center(Window window, std::uint32_t display);
  void bringPointerHome(std::uint32_t from, std::uint32_t to);

  // The window list of one process on the current desktop, front to back; shared with the ledger.
  static std::optional<std::vector<platform::WindowInfo>> visibleWindows(platform::WindowSystem& windows,
                                                                         std::int32_t pid);
  // An ordinary document window: neither a dialog nor owned by another window.
  static bool isStandard(const platform::WindowInfo& window);
  // Every number within the tolerance.
  static bool isClose(const Rect& a, const Rect& b);

 private:
  std::optional<platform::WindowInfo> info(Window window);
  std::optional<Rect> displayBounds(std::uint32_t display);

  platform::WindowSystem& windows_;
  platform::ProcessTable& processes_;
  FontZoom& fontZoom_;
  LeftBehindLedger& ledger_;
  platform::Sleeper& sleeper_;
  const platform::WallClock& clock_;
  const ComponentLog log_{"com.kelvarin.core", "window-placer"};
};

}  // namespace kelvarin
