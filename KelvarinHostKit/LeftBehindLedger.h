#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/PlacedWindowRecord.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"
#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin {

// Windows that were on the phone screen when their app quit ("left-behind.json", 14 days). When the
// app comes back and reopens such a window at its phone size somewhere else, the sweep puts it back
// where it was before it was ever placed, and undoes the font zoom of apps whose zoom comes back with
// the window.
class LeftBehindLedger {
 public:
  static constexpr const char* fileName = "left-behind.json";
  static constexpr std::chrono::seconds lifetime{1'209'600};
  // How far a reopened window's size may be from its phone size and still be recognised.
  static constexpr double sizeTolerance = 3;
  static constexpr std::chrono::milliseconds zoomUndoWait{250};

  // The desktop-file IDs whose font zoom returns with a reopened window: Visual Studio Code, its
  // Insiders build and Cursor.
  static const std::set<std::string>& defaultZoomComesBack();

  // One running app: its process and its app ID.
  struct RunningApp {
    std::int32_t pid = 0;
    std::string appID;
  };
  using RunningApps = std::function<std::vector<RunningApp>()>;

  LeftBehindLedger(std::optional<std::filesystem::path> stateFolder, const platform::WallClock& clock,
                   platform::WindowSystem& windows, FontZoom& fontZoom, platform::Sleeper& sleeper,
                   RunningApps runningApps, std::set<std::string> zoomComesBack = defaultZoomComesBack());

  std::optional<std::filesystem::path> url() const;

  // Remembers a window that was gone when it was to be put back; one without a phone size is not taken.
  void add(const PlacedWindowRecord& record);
  // True when no unexpired record is left.
  bool isEmpty();
  // The unexpired records.
  std::vector<PlacedWindowRecord> load();
  // One pass: puts back the windows that came back, except on the excluded display.
  void sweep(std::optional<std::uint32_t> excludingDisplay);

 private:
  std::vector<PlacedWindowRecord> loadLocked();
  void saveLocked(const std::vector<PlacedWindowRecord>& records);
  // The window that came back for `record`, with the process that shows it.
  struct Match {
    std::int32_t pid = 0;
    platform::WindowInfo window;
  };
  std::optional<Match> findReturned(const PlacedWindowRecord& record, const std::vector<RunningApp>& apps,
                                    const std::optional<platform::InputRect>& excluded);

  std::optional<std::filesystem::path> folder_;
  const platform::WallClock& clock_;
  platform::WindowSystem& windows_;
  FontZoom& fontZoom_;
  platform::Sleeper& sleeper_;
  RunningApps runningApps_;
  std::set<std::string> zoomComesBack_;
  std::mutex lock_;
  const ComponentLog log_{"com.kelvarin.core", "left-behind"};
};

}  // namespace kelvarin
