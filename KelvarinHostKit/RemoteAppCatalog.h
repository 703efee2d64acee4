#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinPlatform/DesktopEntries.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinPlatform/ProcessTable.h"
#include "KelvarinPlatform/RgbaImage.h"
#include "KelvarinPlatform/WindowSystem.h"
#include "KelvarinProtocol/AppActionRequest.h"
#include "KelvarinProtocol/AppListPayload.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// What runs on the host and what is installed: the apps with their windows (where each lies on the
// streamed display, which app and window are in front), the installed applications, each app's icon as
// a PNG, and the actions a controller may take on them.
//
// An app is a process of the shared desktop: one that owns an ordinary window on it, or that runs the
// program of an installed application entry and was started on it (its environment names this display).
// The same program run elsewhere (on another display, or in a session without one) is none of this
// desktop's apps: it is not listed, no action reaches it, and launching the app starts it here. Helper
// processes, children running their parent's program, are not apps of their own. An app's ID is the ID
// of its entry (matched by window class or by program), else its program's path, else "pid:" and its
// process ID.
//
// Every call is serialised on one lock, so the agent's timer and its message handling may share one
// catalog.
class RemoteAppCatalog {
 public:
  using Rect = platform::InputRect;

  struct WindowRecord {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    std::string title;
    Rect bounds;
    bool operator==(const WindowRecord&) const = default;
  };

  // One running app.
  struct RunningApp {
    std::int32_t pid = 0;
    std::string appID;
    // Its name, empty when none is known.
    std::string name;
    // The installed entry it was matched to.
    std::optional<platform::DesktopEntry> entry;
    bool isHidden = false;
  };

  // Where an app that is not running is started from: its entry, or a program of its own.
  struct AppLocation {
    std::optional<platform::DesktopEntry> entry;
    std::filesystem::path program;
  };

  static constexpr double minWindowWidth = 120;
  static constexpr double minWindowHeight = 80;
  static constexpr double minWindowAlpha = 0.01;
  static constexpr std::size_t maxInstalledApps = 240;
  static constexpr int minIconSize = 32;
  static constexpr int maxIconSize = 256;
  // Icons made are kept for the next request, the oldest giving way beyond either bound, and so is each
  // app's picture drawn at maxIconSize, from which every other size is scaled: a picture is drawn (read,
  // decoded and scaled from its file, which may be large) once, whatever sizes are asked for one after
  // another.
  static constexpr std::size_t maxCachedIcons = 400;
  static constexpr std::size_t maxCachedIconBytes = 8 * 1024 * 1024;
  static constexpr std::size_t maxCachedOriginalBytes = 32 * 1024 * 1024;
  // An app list answers the requests that come within this long of its making, unless `forgetAppList`
  // came in between.
  static constexpr std::chrono::milliseconds appListLifetime{1000};
  // The locale of the names shown to controllers.
  static constexpr const char* uiLocale = "zh_CN";
  // The action IDs, and the action names, of an entry's "new window" action.
  static const std::set<std::string>& newWindowActionIDs();
  static const std::set<std::string>& newWindowTitles();

  // The app category sent for an entry's first main category that has one.
  static const std::vector<std::pair<std::string, std::string>>& categoryTable();
  static std::optional<std::string> category(const std::vector<std::string>& entryCategories);

  RemoteAppCatalog(platform::WindowSystem& windows, platform::DesktopEntries& entries,
                   platform::ProcessTable& processes, platform::ProcessLauncher& launcher);
  ~RemoteAppCatalog();

  AppListPayload snapshot(const std::optional<Rect>& displayBounds);
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>& excluding);
  // The snapshot, with `includeInstalled` the installed apps that do not run as well; one made within
  // appListLifetime for the same display serves again.
  AppListPayload appList(const std::optional<Rect>& displayBounds, bool includeInstalled);
  // What runs may have changed: the next app list is made afresh.
  void forgetAppList();
  std::optional<Bytes> iconPNG(const std::string& appID, std::int64_t size);
  // Nothing when done, else why not, for the controller.
  std::optional<std::string> perform(const AppActionRequest& request);
  // The running apps in the order of their processes, for the left-behind ledger.
  std::vector<LeftBehindLedger::RunningApp> runningAppIDs();

  // Lookups.
  std::vector<WindowRecord> windowInfos(bool onScreenOnly);
  std::vector<std::int32_t> regularAppPIDs();
  std::optional<RunningApp> runningApp(const std::string& appID);
  std::optional<AppLocation> applicationURL(const std::string& appID);
  std::string appID(std::int32_t pid);
  static std::optional<NormalizedRect> normalize(const Rect& bounds, const std::optional<Rect>& display);

  // App actions.
  void open(const AppLocation& location);
  std::optional<platform::WindowID> axWindow(std::int32_t pid, std::uint32_t windowID);
  bool pressNewWindow(std::int32_t pid);

 private:
  struct EntryIndex;
  struct ProcessFacts {
    std::optional<std::filesystem::path> executable;
    // The entry whose program the process runs, when its parent does not run the same program (helpers
    // and children of an app are not apps of their own).
    std::optional<std::string> programEntryID;
    // Started on this desktop: its environment names this display.
    bool startedHere = false;
  };
  // One reading of the window list that the lookups of one call share.
  struct Scan {
    std::optional<std::vector<platform::WindowInfo>> windows;
    std::optional<platform::WindowID> active;
    std::optional<std::vector<std::int32_t>> regular;
  };

  const EntryIndex& index();
  Scan scan();
  std::vector<std::int32_t> regularAppPIDsLocked(Scan& scan);
  RunningApp describe(std::int32_t pid, const Scan& scan);
  std::optional<RunningApp> runningAppLocked(const std::string& appID, Scan& scan);
  std::optional<AppLocation> applicationURLLocked(const std::string& appID, Scan& scan);
  std::vector<WindowRecord> windowInfosLocked(bool onScreenOnly, const Scan& scan) const;
  std::optional<std::string> categoryLocked(const std::string& appID, const std::optional<platform::DesktopEntry>& entry);
  std::optional<platform::WindowID> axWindowLocked(std::int32_t pid, std::uint32_t windowID, const Scan& scan) const;
  std::optional<platform::WindowID> frontWindow(std::int32_t pid, const Scan& scan) const;
  void activateApp(const RunningApp& app, const Scan& scan);
  bool launch(const platform::DesktopEntry& entry, const std::string& exec);
  std::string localizedName(const platform::DesktopEntry& entry) const;
  std::optional<std::string> performLocked(const AppActionRequest& request);
  // The app's icon drawn at maxIconSize, drawn now or kept from before; null when it has none.
  const platform::RgbaImage* originalIconLocked(const std::string& appID);

  platform::WindowSystem& windows_;
  platform::DesktopEntries& entries_;
  platform::ProcessTable& processes_;
  platform::ProcessLauncher& launcher_;
  const std::int32_t ownPID_;

  std::recursive_mutex lock_;
  std::map<std::int32_t, ProcessFacts> regularByPID_;
  std::map<std::string, Bytes> iconCache_;
  std::deque<std::string> iconCacheOrder_;  // the keys of `iconCache_`, oldest first
  std::size_t iconCacheBytes_ = 0;
  std::map<std::string, platform::RgbaImage> originalIcons_;
  std::deque<std::string> originalIconOrder_;  // the keys of `originalIcons_`, oldest first
  std::size_t originalIconBytes_ = 0;
  struct MadeAppList {
    std::chrono::steady_clock::time_point made;
    std::optional<Rect> displayBounds;
    AppListPayload list;
  };
  std::optional<MadeAppList> appLists_[2];  // without and with the installed apps
  std::map<std::string, std::string> categoryCache_;
  std::shared_ptr<const std::vector<platform::DesktopEntry>> indexedEntries_;
  std::unique_ptr<EntryIndex> index_;
};

}  // namespace kelvarin
