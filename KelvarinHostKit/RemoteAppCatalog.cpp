/*
 * Lists the apps of a desktop with their windows, finds their names, categories and icons, and
 * carries out actions on them. A call takes lock_, makes one scan of the windows and passes it
 * along, so its steps agree on what is open. Processes are matched to desktop entries through an
 * index that is rebuilt when the entry list changes, and facts learnt about each process are kept
 * between calls. Some locked methods call others that lock again, so lock_ has to be recursive.
 * Methods ending in Locked expect the caller to hold it.
 */
#include "KelvarinHostKit/RemoteAppCatalog.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <system_error>

#include "KelvarinCore/PngEncoder.h"
#include "KelvarinHostKit/DesktopEntryCommand.h"

namespace kelvarin {

namespace {

using platform::DesktopEntry;
using platform::WindowInfo;

// Programs that only start another one: an entry that runs through them names no process of its own.
bool isLauncherProgram(const std::filesystem::path& program) {
  // Only the file name counts, so /usr/bin/env matches wherever it lies; the prefix tests also
  // catch versioned interpreters such as python3.
  const std::string name = program.filename().string();
  static const std::set<std::string> launchers = {"env", "sh", "bash", "dash", "flatpak", "snap", "xdg-open"};
  return launchers.count(name) != 0 || name.rfind("python", 0) == 0 || name.rfind("perl", 0) == 0;
}

bool isApplication(const DesktopEntry& entry) { return entry.type == "Application" && !entry.hidden; }

// Listed for the user: not a helper entry, and not a program that needs a terminal.
bool isDisplayed(const DesktopEntry& entry) { return isApplication(entry) && !entry.noDisplay && !entry.terminal; }

// Kept, like an ordinary window: a normal, dialog or utility window not kept above the rest.
bool isOrdinaryLayer(const WindowInfo& window) {
  return window.type != platform::WindowType::other && !window.isAbove;
}

bool isOnScreen(const WindowInfo& window) {
  return window.isViewable && window.isOnCurrentDesktop && !window.isMinimized;
}

std::string lowercase(std::string text) {
  // The cast to unsigned char is required: tolower is undefined for the negative values that bytes
  // of UTF-8 text have where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Follows symbolic links, so two paths to one program compare equal. A path that cannot be
// resolved is returned unchanged.
std::string canonicalPath(const std::filesystem::path& path) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  return error ? path.string() : resolved.string();
}

// ICU's collation for the UI locale with numbers compared by value ("App 2" before "App 10").
class NameCollator {
 public:
  explicit NameCollator(const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(locale, &status);
    // A locale that cannot be opened leaves no collator, and less then compares bytes.
    if (U_FAILURE(status)) {
      collator_ = nullptr;
      return;
    }
    ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  }
  ~NameCollator() {
    if (collator_) ucol_close(collator_);
  }
  NameCollator(const NameCollator&) = delete;
  NameCollator& operator=(const NameCollator&) = delete;

  bool less(const std::string& a, const std::string& b) const {
    // Byte order is the fallback here and after a failed comparison; it puts "App 10" before "App
    // 2".
    if (!collator_) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) return a < b;
    return order == UCOL_LESS;
  }

 private:
  UCollator* collator_ = nullptr;
};

}  // namespace

// The entries by ID (the first of an ID wins), by window class and by program.
struct RemoteAppCatalog::EntryIndex {
  // Keeps the list alive: the pointers in unique and byID point into its elements.
  std::shared_ptr<const std::vector<DesktopEntry>> entries;
  std::vector<const DesktopEntry*> unique;
  std::map<std::string, const DesktopEntry*> byID;
  // Lowercased window class to entry ID; lookups must lowercase the class as well.
  std::map<std::string, std::string> byWindowClass;
  // Canonical program path to entry ID; when several entries start one program, the first keeps
  // it.
  std::map<std::string, std::string> byProgram;
  // The canonical paths of the displayed entries' programs.
  std::set<std::string> programs;

  const DesktopEntry* find(const std::string& id) const {
    const auto found = byID.find(id);
    return found == byID.end() ? nullptr : found->second;
  }
};

const std::set<std::string>& RemoteAppCatalog::newWindowActionIDs() {
  static const std::set<std::string> ids = {"new-window", "new-empty-window", "NewWindow", "new_window"};
  return ids;
}

// Compared exactly, case included, with an action's name, for entries whose action ID is not among
// the known ones.
const std::set<std::string>& RemoteAppCatalog::newWindowTitles() {
  static const std::set<std::string> titles = {"New Window",          "新建窗口", "新窗口",       "New Finder Window",
                                               "新建访达窗口",        "New Terminal Window", "New OS Window"};
  return titles;
}

const std::vector<std::pair<std::string, std::string>>& RemoteAppCatalog::categoryTable() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Development", "public.app-category.developer-tools"},
      {"Game", "public.app-category.games"},
      {"Graphics", "public.app-category.graphics-design"},
      {"AudioVideo", "public.app-category.entertainment"},
      {"Audio", "public.app-category.entertainment"},
      {"Video", "public.app-category.entertainment"},
      {"Education", "public.app-category.education"},
      {"Office", "public.app-category.productivity"},
      {"Network", "public.app-category.social-networking"},
      {"Science", "public.app-category.education"},
      {"Utility", "public.app-category.utilities"},
      {"System", "public.app-category.utilities"},
      {"Settings", "public.app-category.utilities"},
  };
  return table;
}

// The entry's own order decides, not the table's, and unknown names are skipped: "GTK", "Office",
// "Utility" gives the productivity category.
std::optional<std::string> RemoteAppCatalog::category(const std::vector<std::string>& entryCategories) {
  for (const auto& name : entryCategories) {
    for (const auto& [xdg, sent] : categoryTable()) {
      if (name == xdg) return sent;
    }
  }
  return std::nullopt;
}

RemoteAppCatalog::RemoteAppCatalog(platform::WindowSystem& windows, platform::DesktopEntries& entries,
                                   platform::ProcessTable& processes, platform::ProcessLauncher& launcher)
    : windows_(windows), entries_(entries), processes_(processes), launcher_(launcher), ownPID_(processes.ownPID()) {}

RemoteAppCatalog::~RemoteAppCatalog() = default;

// The list is compared by pointer, not by content, so an unchanged one costs nothing. A rebuild
// destroys the old index, and with it every reference returned before.
const RemoteAppCatalog::EntryIndex& RemoteAppCatalog::index() {
  auto entries = entries_.entries();
  if (index_ && entries == indexedEntries_) return *index_;
  auto built = std::make_unique<EntryIndex>();
  built->entries = entries;
  const std::string searchPath = DesktopEntryCommand::defaultSearchPath();
  if (entries) {
    for (const auto& entry : *entries) {
      if (!isApplication(entry) || built->byID.count(entry.id)) continue;
      built->byID[entry.id] = &entry;
      built->unique.push_back(&entry);
      // A window's class names its entry through StartupWMClass, else through the entry's ID (as most
      // toolkits set the class from the application ID), compared without case.
      if (!entry.startupWMClass.empty()) built->byWindowClass.emplace(lowercase(entry.startupWMClass), entry.id);
      // Entries that are not displayed can still be found by ID and window class, but their
      // programs are left out, so they do not make a path launchable.
      if (!isDisplayed(entry)) continue;
      // TryExec wins when present; otherwise the first word of the command line is the program, so
      // "editor %F" gives "editor".
      std::string program = entry.tryExec;
      if (program.empty()) {
        const auto words = DesktopEntryCommand::split(entry.exec);
        if (words && !words->empty()) program = words->front();
      }
      const auto resolved = DesktopEntryCommand::resolve(program, searchPath);
      // An interpreter or wrapper must not stand for the entry, or every process running it would
      // be taken for this app.
      if (!resolved || isLauncherProgram(*resolved)) continue;
      const std::string path = canonicalPath(*resolved);
      built->byProgram.emplace(path, entry.id);
      built->programs.insert(path);
    }
  }
  // Runs after the loop and emplace does not overwrite, so an explicit StartupWMClass of one entry
  // beats an equal ID of another, whatever their order.
  for (const auto* entry : built->unique) built->byWindowClass.emplace(lowercase(entry->id), entry->id);
  // What was learnt about processes names entries of the old list.
  regularByPID_.clear();
  indexedEntries_ = std::move(entries);
  index_ = std::move(built);
  return *index_;
}

// One picture of the desktop for a whole call. The list of regular processes is left unset and
// filled in on first use.
RemoteAppCatalog::Scan RemoteAppCatalog::scan() {
  Scan result;
  result.windows = windows_.windows();
  result.active = windows_.activeWindow();
  return result;
}

// MARK: Windows and processes

std::vector<RemoteAppCatalog::WindowRecord> RemoteAppCatalog::windowInfosLocked(bool onScreenOnly,
                                                                                 const Scan& scan) const {
  std::vector<WindowRecord> records;
  if (!scan.windows) return records;
  for (const auto& window : *scan.windows) {
    // Drops windows without a usable ID or process, and the host's own, so a controller is never
    // offered those.
    if (!isOrdinaryLayer(window) || window.id == 0 || window.pid == 0 || window.pid == ownPID_) continue;
    if (onScreenOnly && !isOnScreen(window)) continue;
    // Written as negated comparisons so that a size that is not a number is dropped as well. A
    // window that states no opacity passes the next check.
    if (!(window.frame.width >= minWindowWidth) || !(window.frame.height >= minWindowHeight)) continue;
    if (window.opacity && !(*window.opacity > minWindowAlpha)) continue;
    records.push_back({window.id, window.pid, window.title, window.frame});
  }
  return records;
}

std::vector<RemoteAppCatalog::WindowRecord> RemoteAppCatalog::windowInfos(bool onScreenOnly) {
  std::lock_guard guard(lock_);
  return windowInfosLocked(onScreenOnly, scan());
}

std::vector<std::int32_t> RemoteAppCatalog::regularAppPIDsLocked(Scan& scan) {
  // The answer is kept in the scan, so later steps of the same call do not walk the processes
  // again.
  if (scan.regular) return *scan.regular;
  const auto& entries = index();
  std::set<std::int32_t> live;
  for (const auto pid : processes_.processIDs()) {
    if (pid > 0 && pid != ownPID_) live.insert(pid);
  }
  // Forgets processes that have ended, which keeps the cache no larger than the process list.
  std::erase_if(regularByPID_, [&](const auto& item) { return !live.count(item.first); });
  std::set<std::int32_t> withWindows;
  if (scan.windows) {
    for (const auto& window : *scan.windows) {
      // Only a normal window that belongs to no other makes its process an app by itself; a lone
      // dialog does not.
      if (window.type == platform::WindowType::normal && !window.isTransient) withWindows.insert(window.pid);
    }
  }
  std::vector<std::int32_t> regular;
  for (const auto pid : live) {
    auto found = regularByPID_.find(pid);
    if (found == regularByPID_.end()) {
      // Learnt once per process: a listing costs one read of each new process.
      ProcessFacts facts;
      facts.executable = processes_.executable(pid);
      if (facts.executable) {
        const auto program = entries.byProgram.find(facts.executable->string());
        if (program != entries.byProgram.end()) {
          const auto parent = processes_.parent(pid);
          const auto parentProgram = parent ? processes_.executable(*parent) : std::nullopt;
          // A process whose parent runs the same program is a helper and gets no entry: if 100
          // starts 101 from the same file, only 100 stands for the app.
          if (parentProgram != facts.executable) facts.programEntryID = program->second;
          // Without a window on this desktop, where it was started tells whether it is one of its apps.
          const auto display = processes_.environmentValue(pid, "DISPLAY");
          facts.startedHere = display && windows_.namesThisDisplay(*display);
        }
      }
      // Stored even when nothing was found out, so a process without a matching entry is not
      // examined again at each listing.
      found = regularByPID_.emplace(pid, std::move(facts)).first;
    }
    // A process counts through a window, or, without one, through a known program started on this
    // display. The set makes the result ascend by PID.
    if (withWindows.count(pid) || (found->second.programEntryID && found->second.startedHere)) regular.push_back(pid);
  }
  scan.regular = regular;
  return regular;
}

std::vector<std::int32_t> RemoteAppCatalog::regularAppPIDs() {
  std::lock_guard guard(lock_);
  auto current = scan();
  return regularAppPIDsLocked(current);
}

// Finds the entry by window class first, then by the program learnt for the process; without one
// the executable path becomes the ID, and failing that "pid:4242" with an empty name. Run
// regularAppPIDsLocked first, since the program match comes from the facts it stores.
RemoteAppCatalog::RunningApp RemoteAppCatalog::describe(std::int32_t pid, const Scan& scan) {
  const auto& entries = index();
  RunningApp app;
  app.pid = pid;
  std::optional<std::string> entryID;
  bool anyWindow = false;
  bool allMinimized = true;
  if (scan.windows) {
    for (const auto& window : *scan.windows) {
      if (window.pid != pid) continue;
      // The first window whose class is known settles the entry, but the loop goes on, as the
      // minimised state needs all windows.
      if (!entryID && !window.className.empty()) {
        const auto found = entries.byWindowClass.find(lowercase(window.className));
        if (found != entries.byWindowClass.end()) entryID = found->second;
      }
      if (WindowInfo::isStandardType(window)) {
        anyWindow = true;
        allMinimized = allMinimized && window.isMinimized;
      }
    }
  }
  const auto facts = regularByPID_.find(pid);
  if (!entryID && facts != regularByPID_.end()) entryID = facts->second.programEntryID;
  if (entryID) {
    if (const auto* entry = entries.find(*entryID)) {
      app.entry = *entry;
      app.appID = *entryID;
      app.name = localizedName(*entry);
    }
  }
  if (app.appID.empty()) {
    const auto executable = facts != regularByPID_.end() ? facts->second.executable : processes_.executable(pid);
    if (executable) {
      app.appID = executable->string();
      app.name = executable->filename().string();
    } else {
      app.appID = "pid:" + std::to_string(pid);
    }
  }
  // Hidden is every window minimised, as "hide" leaves an app.
  app.isHidden = anyWindow && allMinimized;
  return app;
}

std::string RemoteAppCatalog::appID(std::int32_t pid) {
  std::lock_guard guard(lock_);
  auto current = scan();
  // Called for its side effect: it fills the process facts that describe reads.
  regularAppPIDsLocked(current);
  return describe(pid, current).appID;
}

std::vector<LeftBehindLedger::RunningApp> RemoteAppCatalog::runningAppIDs() {
  std::lock_guard guard(lock_);
  auto current = scan();
  std::vector<LeftBehindLedger::RunningApp> apps;
  for (const auto pid : regularAppPIDsLocked(current)) apps.push_back({pid, describe(pid, current).appID});
  return apps;
}

// Walks the apps by ascending PID, so of several processes with the same ID the lowest one
// answers.
std::optional<RemoteAppCatalog::RunningApp> RemoteAppCatalog::runningAppLocked(const std::string& appID, Scan& scan) {
  for (const auto pid : regularAppPIDsLocked(scan)) {
    auto app = describe(pid, scan);
    if (app.appID == appID) return app;
  }
  return std::nullopt;
}

std::optional<RemoteAppCatalog::RunningApp> RemoteAppCatalog::runningApp(const std::string& appID) {
  std::lock_guard guard(lock_);
  auto current = scan();
  return runningAppLocked(appID, current);
}

std::optional<RemoteAppCatalog::AppLocation> RemoteAppCatalog::applicationURLLocked(const std::string& appID,
                                                                                     Scan& scan) {
  const auto& entries = index();
  if (!appID.empty() && appID.front() == '/') {
    // A path names an app only when an app runs it or an installed entry starts it: a controller cannot
    // make the host run any program it names.
    const std::string path = canonicalPath(appID);
    if (entries.programs.count(path)) {
      // The at call cannot throw, since index adds each path to programs and byProgram together.
      if (const auto* entry = entries.find(entries.byProgram.at(path))) return AppLocation{*entry, path};
    }
    // Compared as given, not in canonical form, because the ID of an app without an entry is its
    // executable path as the process table reports it.
    if (runningAppLocked(appID, scan)) return AppLocation{std::nullopt, appID};
    return std::nullopt;
  }
  if (const auto* entry = entries.find(appID)) return AppLocation{*entry, {}};
  return std::nullopt;
}

std::optional<RemoteAppCatalog::AppLocation> RemoteAppCatalog::applicationURL(const std::string& appID) {
  std::lock_guard guard(lock_);
  auto current = scan();
  return applicationURLLocked(appID, current);
}

// Gives the visible part of a window as fractions of the display, or none when less than half of
// it shows. On a 1000 by 800 display at the origin, a 400 by 400 window at x -100 keeps 300 by 400
// and gives 0, 0, 0.3, 0.5; at x -250 only 150 by 400 is left, under half, so none.
std::optional<NormalizedRect> RemoteAppCatalog::normalize(const Rect& bounds, const std::optional<Rect>& display) {
  if (!display || !(display->width > 0) || !(display->height > 0)) return std::nullopt;
  const double left = std::max(bounds.x, display->x);
  const double top = std::max(bounds.y, display->y);
  const double right = std::min(bounds.maxX(), display->maxX());
  const double bottom = std::min(bounds.maxY(), display->maxY());
  const double width = right - left;
  const double height = bottom - top;
  // Windows beside the display give a negative width or height here and are dropped along with
  // slivers.
  if (!(width > 1) || !(height > 1)) return std::nullopt;
  if (width * height < bounds.width * bounds.height / 2) return std::nullopt;
  return NormalizedRect{(left - display->x) / display->width, (top - display->y) / display->height,
                        width / display->width, height / display->height};
}

std::optional<std::string> RemoteAppCatalog::categoryLocked(const std::string& appID,
                                                            const std::optional<platform::DesktopEntry>& entry) {
  auto found = categoryCache_.find(appID);
  if (found == categoryCache_.end()) {
    // An empty string records that the app has no category, so that answer is reused too.
    found = categoryCache_.emplace(appID, entry ? category(entry->categories).value_or("") : "").first;
  }
  if (found->second.empty()) return std::nullopt;
  return found->second;
}

std::string RemoteAppCatalog::localizedName(const platform::DesktopEntry& entry) const {
  const std::string locale = uiLocale;
  // Tries the full locale, then its language alone, such as zh_CN and then zh; an empty
  // translation is passed over, and the plain name comes last.
  for (const auto& key : {locale, locale.substr(0, locale.find('_'))}) {
    const auto found = entry.localizedNames.find(key);
    if (found != entry.localizedNames.end() && !found->second.empty()) return found->second;
  }
  return entry.name;
}

// MARK: Snapshot and installed apps

AppListPayload RemoteAppCatalog::snapshot(const std::optional<Rect>& displayBounds) {
  // Builds the list in three steps: collect windows per app, order the apps, then fill the
  // payload. Only processes that regularAppPIDsLocked lists get a row; windows of others are left
  // out.
  std::lock_guard guard(lock_);
  auto current = scan();
  const auto onScreen = windowInfosLocked(true, current);
  const auto all = windowInfosLocked(false, current);
  std::set<std::uint32_t> onScreenIDs;
  for (const auto& w : onScreen) onScreenIDs.insert(w.id);

  struct Entry {
    RunningApp app;
    std::vector<RemoteWindowInfo> windows;
    // Stays at the maximum for an app with nothing on screen, which sorts it behind those that
    // have a visible window.
    std::size_t firstOnScreen = SIZE_MAX;
  };
  std::map<std::int32_t, Entry> byPID;
  for (const auto pid : regularAppPIDsLocked(current)) byPID[pid].app = describe(pid, current);

  std::set<std::uint32_t> taken;
  const auto take = [&](const WindowRecord& window) {
    if (taken.count(window.id)) return;
    const auto owner = byPID.find(window.pid);
    if (owner == byPID.end()) return;
    const bool visible = onScreenIDs.count(window.id) != 0;
    // An untitled window that is not visible gives the user nothing to choose by and is skipped; a
    // visible one takes the app's name.
    if (!visible && window.title.empty()) return;
    taken.insert(window.id);
    RemoteWindowInfo info;
    info.windowID = window.id;
    info.title = window.title.empty() ? owner->second.app.name : window.title;
    info.frame = normalize(window.bounds, displayBounds);
    // Covers windows on other desktops as well as minimised ones, since neither is in the
    // on-screen set.
    if (!visible) info.isMinimized = true;
    owner->second.windows.push_back(std::move(info));
  };
  // Visible windows go first, so they lead each app's list; the second pass adds the rest, and the
  // taken set keeps repeats out.
  for (const auto& w : onScreen) take(w);
  for (const auto& w : all) take(w);
  for (std::size_t i = 0; i < onScreen.size(); ++i) {
    const auto owner = byPID.find(onScreen[i].pid);
    // Keeps the lowest position of the app's windows in the on-screen list as its rank.
    if (owner != byPID.end()) owner->second.firstOnScreen = std::min(owner->second.firstOnScreen, i);
  }

  // The app of the focused window reports itself active.
  std::optional<std::int32_t> frontPID;
  if (current.active && current.windows) {
    for (const auto& w : *current.windows) {
      if (w.id == *current.active && byPID.count(w.pid)) frontPID = w.pid;
    }
  }
  std::vector<Entry*> order;
  for (auto& [pid, entry] : byPID) order.push_back(&entry);
  // The focused app leads, then the others by their first on-screen window, then by name. With no
  // focused app both front flags are false and the rank decides.
  std::stable_sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) {
    const bool aFront = frontPID == a->app.pid;
    const bool bFront = frontPID == b->app.pid;
    if (aFront != bFront) return aFront;
    if (a->firstOnScreen != b->firstOnScreen) return a->firstOnScreen < b->firstOnScreen;
    return a->app.name < b->app.name;
  });

  AppListPayload payload;
  for (auto* entry : order) {
    RemoteAppInfo info;
    info.appID = entry->app.appID;
    info.name = entry->app.name.empty() ? std::string("App") : entry->app.name;
    info.pid = entry->app.pid;
    info.isRunning = true;
    if (entry->app.isHidden) info.isHidden = true;
    if (const auto c = categoryLocked(entry->app.appID, entry->app.entry)) info.category = *c;
    // Moves the windows out, so the collected entries must not be read for them after this loop.
    info.windows = std::move(entry->windows);
    payload.apps.push_back(std::move(info));
  }
  if (!payload.apps.empty()) {
    // The first app is reported as front even when no window has the focus.
    payload.frontAppID = payload.apps.front().appID;
    for (const auto& w : payload.apps.front().windows) {
      // Windows that are not visible were marked minimised above, so the front window is one on
      // screen; it stays unset when the app has none.
      if (w.isMinimized != true) {
        payload.frontWindowID = w.windowID;
        break;
      }
    }
  }
  return payload;
}

std::vector<RemoteAppInfo> RemoteAppCatalog::installedApps(const std::set<std::string>& excluding) {
  std::lock_guard guard(lock_);
  const auto& entries = index();
  std::vector<RemoteAppInfo> apps;
  for (const auto* entry : entries.unique) {
    if (!isDisplayed(*entry) || excluding.count(entry->id)) continue;
    RemoteAppInfo info;
    info.appID = entry->id;
    info.name = localizedName(*entry);
    if (info.name.empty()) info.name = entry->id;
    info.isRunning = false;
    if (const auto c = category(entry->categories)) info.category = *c;
    apps.push_back(std::move(info));
  }
  // Opened once and used by the later calls too; being static, it can be used by the lambda
  // without a capture.
  static const NameCollator collator(uiLocale);
  std::stable_sort(apps.begin(), apps.end(),
                   [](const RemoteAppInfo& a, const RemoteAppInfo& b) { return collator.less(a.name.str(), b.name.str()); });
  // Cut after sorting, so what falls off is the end of the alphabet and not an arbitrary part.
  if (apps.size() > maxInstalledApps) apps.resize(maxInstalledApps);
  return apps;
}

// Keeps one list with and one without the installed apps. A kept list is reused only for the same
// display bounds and while it is younger than appListLifetime, so a change on the desktop may show
// a little late unless forgetAppList is called.
AppListPayload RemoteAppCatalog::appList(const std::optional<Rect>& displayBounds, bool includeInstalled) {
  std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  auto& made = appLists_[includeInstalled ? 1 : 0];
  if (made && made->displayBounds == displayBounds && now - made->made < appListLifetime) return made->list;
  AppListPayload list = snapshot(displayBounds);
  if (includeInstalled) {
    // Running apps are left out of the installed part, so an ID does not appear in both.
    std::set<std::string> running;
    for (const auto& app : list.apps) running.insert(app.appID.str());
    list.installed = installedApps(running);
  }
  made = MadeAppList{now, displayBounds, list};
  return list;
}

void RemoteAppCatalog::forgetAppList() {
  std::lock_guard guard(lock_);
  for (auto& made : appLists_) made.reset();
}

// Returns a pointer into the cache, valid only until a later call evicts the image. The installed
// entry's icon is tried first, then the front window's own, then the icon of the running app's
// entry. A miss is not stored and is looked up again next time.
const platform::RgbaImage* RemoteAppCatalog::originalIconLocked(const std::string& appID) {
  if (const auto kept = originalIcons_.find(appID); kept != originalIcons_.end()) return &kept->second;
  auto current = scan();
  std::optional<platform::RgbaImage> image;
  const auto location = applicationURLLocked(appID, current);
  if (location && location->entry && !location->entry->icon.empty()) {
    image = entries_.icon(location->entry->icon, maxIconSize);
  }
  if (!image) {
    if (const auto app = runningAppLocked(appID, current)) {
      if (const auto window = frontWindow(app->pid, current)) image = windows_.icon(*window, maxIconSize);
      if (!image && app->entry && !app->entry->icon.empty()) image = entries_.icon(app->entry->icon, maxIconSize);
    }
  }
  // Only a full-size square is accepted, so smaller icons are scaled down from one known size.
  if (!image || image->width != maxIconSize || image->height != maxIconSize) return nullptr;
  const std::size_t bytes = image->pixels.size();
  // Evicts in the order of insertion, not of use. The loop ends with an empty cache, so an image
  // above the whole budget is still kept, alone.
  while (!originalIconOrder_.empty() && originalIconBytes_ + bytes > maxCachedOriginalBytes) {
    const auto oldest = originalIcons_.find(originalIconOrder_.front());
    originalIconBytes_ -= oldest->second.pixels.size();
    originalIcons_.erase(oldest);
    originalIconOrder_.pop_front();
  }
  // The order queue and the map must change together: the eviction loop uses what it finds without
  // a check.
  originalIconOrder_.push_back(appID);
  originalIconBytes_ += bytes;
  return &originalIcons_.emplace(appID, std::move(*image)).first->second;
}

std::optional<Bytes> RemoteAppCatalog::iconPNG(const std::string& appID, std::int64_t size) {
  std::lock_guard guard(lock_);
  // Clamped as 64 bits before the cast, so any requested size ends within the limits.
  const int pixels = static_cast<int>(std::clamp<std::int64_t>(size, minIconSize, maxIconSize));
  const std::string key = appID + "\n" + std::to_string(pixels);
  if (const auto cached = iconCache_.find(key); cached != iconCache_.end()) return cached->second;

  const platform::RgbaImage* original = originalIconLocked(appID);
  if (!original) return std::nullopt;
  // The largest size is encoded straight from the original; others are scaled first.
  const auto png = pixels == maxIconSize ? encodePNG(original->pixels, original->width, original->height) : [&] {
    const auto image = platform::scaledSquare(*original, pixels);
    return encodePNG(image.pixels, image.width, image.height);
  }();
  if (!png) return std::nullopt;
  // Makes room by count and by bytes, oldest first, before the new image goes in.
  while (!iconCacheOrder_.empty() &&
         (iconCache_.size() >= maxCachedIcons || iconCacheBytes_ + png->size() > maxCachedIconBytes)) {
    const auto oldest = iconCache_.find(iconCacheOrder_.front());
    iconCacheBytes_ -= oldest->second.size();
    iconCache_.erase(oldest);
    iconCacheOrder_.pop_front();
  }
  // An image larger than the whole byte budget is returned but not kept.
  if (png->size() <= maxCachedIconBytes) {
    iconCache_.emplace(key, *png);
    iconCacheOrder_.push_back(key);
    iconCacheBytes_ += png->size();
  }
  return png;
}

// MARK: Actions

std::optional<platform::WindowID> RemoteAppCatalog::frontWindow(std::int32_t pid, const Scan& scan) const {
  if (!scan.windows) return std::nullopt;
  std::optional<platform::WindowID> minimized;
  for (const auto& window : *scan.windows) {
    if (window.pid != pid || !WindowInfo::isStandardType(window)) continue;
    // The first window in the list that is not minimised wins; a minimised one is returned only
    // when the app has no other.
    if (!window.isMinimized) return window.id;
    if (!minimized) minimized = window.id;
  }
  return minimized;
}

std::optional<platform::WindowID> RemoteAppCatalog::axWindowLocked(std::int32_t pid, std::uint32_t windowID,
                                                                   const Scan& scan) const {
  // Window numbers are the windows themselves here: the app's window with that number, when listed.
  for (const auto& record : windowInfosLocked(false, scan)) {
    // The process has to match too, so a window ID belonging to another app finds nothing. Going
    // through windowInfosLocked also keeps windows too small or too faint to be listed out of
    // reach.
    if (record.id == windowID && record.pid == pid) return record.id;
  }
  return std::nullopt;
}

std::optional<platform::WindowID> RemoteAppCatalog::axWindow(std::int32_t pid, std::uint32_t windowID) {
  std::lock_guard guard(lock_);
  return axWindowLocked(pid, windowID, scan());
}

void RemoteAppCatalog::activateApp(const RunningApp& app, const Scan& scan) {
  if (!scan.windows) return;
  // Unhide: every minimised window of the app comes back, the front one last so it ends on top.
  const auto front = frontWindow(app.pid, scan);
  // Walks the list backwards, so windows nearer its head are restored later.
  for (auto it = scan.windows->rbegin(); it != scan.windows->rend(); ++it) {
    if (it->pid == app.pid && it->isMinimized && WindowInfo::isStandardType(*it) && it->id != front) {
      windows_.setMinimized(it->id, false);
    }
  }
  if (front) windows_.activate(*front);
}

// Takes the command apart from the entry, so an action's own command can run with the entry's name
// and fields. True means that the process was started, not that it stayed up.
bool RemoteAppCatalog::launch(const platform::DesktopEntry& entry, const std::string& exec) {
  const auto words = DesktopEntryCommand::split(exec);
  if (!words) return false;
  const auto argv = DesktopEntryCommand::expand(*words, entry, localizedName(entry));
  if (argv.empty()) return false;
  const auto program = DesktopEntryCommand::resolve(argv.front(), DesktopEntryCommand::defaultSearchPath());
  if (!program) return false;
  try {
    // The first word has become the resolved program, so only the words after it are passed as
    // arguments.
    launcher_.spawnDetached(*program, std::vector<std::string>(argv.begin() + 1, argv.end()), {});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void RemoteAppCatalog::open(const AppLocation& location) {
  if (location.entry) {
    // The result is dropped on purpose, in line with the failed start below.
    launch(*location.entry, location.entry->exec);
    return;
  }
  if (location.program.empty()) return;
  try {
    launcher_.spawnDetached(location.program, {}, {});
  } catch (const std::system_error&) {
    // Like a workspace open, a failed start is not reported.
  }
}

// Starts the command of the entry's first matching action; no window is touched. Called from
// performLocked with the lock already held. An app without a desktop entry has no actions and
// gives false.
bool RemoteAppCatalog::pressNewWindow(std::int32_t pid) {
  std::lock_guard guard(lock_);
  auto current = scan();
  regularAppPIDsLocked(current);
  const auto app = describe(pid, current);
  if (!app.entry) return false;
  for (const auto& action : app.entry->actions) {
    if (newWindowActionIDs().count(action.id) || newWindowTitles().count(action.name)) {
      // The first match decides: if it fails to start, later actions are not tried.
      return launch(*app.entry, action.exec);
    }
  }
  return false;
}

std::optional<std::string> RemoteAppCatalog::perform(const AppActionRequest& request) {
  std::lock_guard guard(lock_);
  return performLocked(request);
}

// None means the action was accepted, otherwise the text is the message for the user. The app is
// looked up once at the start, and every case works from that scan.
std::optional<std::string> RemoteAppCatalog::performLocked(const AppActionRequest& request) {
  static const std::string appQuit = "这个 App 已经退出";
  static const std::string noSuchApp = "找不到这个 App";
  static const std::string noSuchWindow = "找不到这个窗口";
  const std::string appID = request.appID.str();
  auto current = scan();
  const auto app = runningAppLocked(appID, current);
  // Fails only when the ID names no known app; a program that then does not start still counts as
  // success.
  const auto openOr = [&](const std::string& failure) -> std::optional<std::string> {
    const auto location = applicationURLLocked(appID, current);
    if (!location) return failure;
    open(*location);
    return std::nullopt;
  };
  // None when the app is not running, the request names no window, or the window is not among the
  // app's listed ones.
  const auto window = [&]() -> std::optional<platform::WindowID> {
    if (!app || !request.windowID) return std::nullopt;
    return axWindowLocked(app->pid, *request.windowID, current);
  };

  switch (request.action) {
    case AppAction::activate:
      if (!app) return openOr(appQuit);
      activateApp(*app, current);
      return std::nullopt;
    case AppAction::activateWindow: {
      if (!app) return appQuit;
      if (const auto target = window()) {
        windows_.activate(*target);
      } else {
        // The window may have closed since the list was sent, so the app as a whole comes forward
        // instead of an error.
        activateApp(*app, current);
      }
      return std::nullopt;
    }
    case AppAction::launch:
      // An app running on this desktop is brought forward, not started a second time; one that runs only
      // elsewhere is started here.
      if (!app) return openOr(noSuchApp);
      activateApp(*app, current);
      return std::nullopt;
    case AppAction::hide:
      // An app that is not running has nothing to hide, which counts as success.
      if (app && current.windows) {
        for (const auto& w : *current.windows) {
          if (w.pid == app->pid && !w.isMinimized && WindowInfo::isStandardType(w)) windows_.setMinimized(w.id, true);
        }
      }
      return std::nullopt;
    case AppAction::quit: {
      if (!app) return std::nullopt;
      bool asked = false;
      bool refused = false;
      if (current.windows) {
        for (const auto& w : *current.windows) {
          if (w.pid != app->pid) continue;
          // One window that takes the request is enough: with one accepting and one refusing, the
          // quit counts as asked. If all refuse, no signal is sent and the user gets the message.
          if (windows_.requestClose(w.id)) {
            asked = true;
          } else {
            refused = true;
          }
        }
      }
      // A program without windows is asked to end the ordinary way.
      if (!asked && !refused && processes_.signal(app->pid, SIGTERM)) asked = true;
      // Tells only whether a request went out; a program that is asked may still stay open, for
      // instance to offer saving.
      if (!asked) return "这个 App 没有退出（可能有未保存的内容）";
      return std::nullopt;
    }
    case AppAction::closeWindow: {
      const auto target = window();
      if (!target) return noSuchWindow;
      // A window that does not take a close request would have its whole program killed by the window
      // manager.
      if (!windows_.requestClose(*target)) return "这个窗口不能关闭";
      return std::nullopt;
    }
    case AppAction::minimizeWindow: {
      const auto target = window();
      if (!target) return noSuchWindow;
      windows_.setMinimized(*target, true);
      return std::nullopt;
    }
    case AppAction::newWindow: {
      if (!app) return openOr(appQuit);
      // Brings the app forward before its action runs; without a window there is nothing to
      // activate and the action still runs.
      if (const auto front = frontWindow(app->pid, current)) windows_.activate(*front);
      if (!pressNewWindow(app->pid)) return "这个 App 没有“新建窗口”";
      return std::nullopt;
    }
    case AppAction::forceQuit:
      if (!app) return std::nullopt;
      // SIGKILL cannot be caught, so the program gets no chance to save; the message is for a
      // signal that could not be sent.
      if (!processes_.signal(app->pid, SIGKILL)) return "强制退出失败";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kelvarin
