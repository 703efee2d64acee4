/*
 * Runs RemoteAppCatalog against fake windows, desktop entries, processes and a launcher, and
 * checks both the lists it builds and the commands it gives. Each test but the one for `normalize`
 * builds its own Host, alters the fakes' fields where it needs to and then asks the catalog.
 * `perform` answers nullopt when a request counts as done and a text for the user when it is
 * refused. What it did is read from the fakes: `take()` on windows and processes empties their
 * log, so a check sees only the commands since the last one, while the launcher's `calls()` keep
 * adding up.
 */
#include "KelvarinHostKit/RemoteAppCatalog.h"

#include <gtest/gtest.h>

#include "KelvarinPlatform/Fake/FakeDesktopEntries.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"
#include "Support/PngDecoding.h"

namespace kelvarin {
namespace {

using platform::DesktopEntry;
using platform::WindowInfo;
using Strings = std::vector<std::string>;

// Builds an application entry whose path follows from its ID. Flags such as `noDisplay` and
// `terminal` stay at their defaults, so a test that needs one sets it on the result before adding
// it to the list.
DesktopEntry entry(std::string id, std::string name, std::string exec, std::vector<std::string> categories = {}) {
  DesktopEntry e;
  e.id = std::move(id);
  e.path = "/usr/share/applications/" + e.id + ".desktop";
  e.type = "Application";
  e.name = std::move(name);
  e.exec = std::move(exec);
  e.categories = std::move(categories);
  return e;
}

// Three apps with windows, one windowless app that runs an entry's program, and the host itself.
struct Host {
  Host() {
    // The host runs as process 1 (the fake's own process).
    processes.processes = {{1, {"/usr/bin/kelvarin-host", 0}},
                           {20, {"/usr/bin/cat", 1}},
                           {30, {"/usr/bin/xterm", 1}},
                           {40, {"/usr/bin/sleep", 1}},
                           {41, {"/usr/bin/sleep", 40}},  // a helper of the same program
                           {50, {"/bin/sh", 1}}};
    // Only the word `cat` links this entry to process 20, as the window class is `Cat` and not the
    // entry's ID. The catalog has to go by the program in the exec line.
    auto editor = entry("org.gnome.gedit", "Text Editor", "cat %U", {"GTK", "Utility"});
    editor.localizedNames["zh_CN"] = "文本编辑器";
    editor.icon = "gedit";
    // The command behind `AppAction::newWindow`: the launcher is expected to get `--new-window` as
    // its only argument.
    editor.actions = {{"new-window", "New Window", "cat --new-window"}};
    // One exec line for three parsing rules: `%F` is a field code and vanishes, the quoted `a b`
    // stays one argument, and `100%%` becomes `100%`.
    auto zed = entry("dev.zed.Zed", "Zed", "sleep %F \"a b\" 100%%", {"Development"});
    zed.startupWMClass = "dev.zed.Zed";
    // `alpha` names a program that does not exist: it is listed as installed, yet launching it
    // gives the launcher nothing.
    entries.list = {editor, zed, entry("alpha", "alpha", "/nonexistent/alpha")};
    entries.iconColours["gedit"] = 200;
    windows.displayList = {{1, {0, 0, 1920, 1080}, true}};
    // Front to back.
    windows.add({.id = 100, .pid = 1, .title = "host", .frame = {0, 0, 400, 300}, .isViewable = true});
    windows.add({.id = 201, .pid = 20, .title = "notes", .className = "Cat", .frame = {100, 100, 800, 600},
                 .isViewable = true, .acceptsClose = true});
    // Spans x 1800 to 2200, so 120 of its 400 pixels, 30 percent, lie on the 1920 wide display.
    // That is under the half `normalize` asks for, hence a listed window without a frame.
    windows.add({.id = 301, .pid = 30, .title = "", .className = "XTerm", .frame = {1800, 100, 400, 300},
                 .isViewable = true});
    windows.add({.id = 202, .pid = 20, .title = "old", .frame = {100, 100, 800, 600}, .isMinimized = true});
    // Differs from window 202 only in its missing title, and that alone keeps it out of the list.
    windows.add({.id = 203, .pid = 20, .title = "", .frame = {100, 100, 800, 600}, .isMinimized = true});
    windows.add({.id = 401, .pid = 40, .title = "zed", .className = "dev.zed.Zed", .frame = {0, 0, 800, 600},
                 .isOnCurrentDesktop = false});
    // Decides the snapshot's front app and front window. The host's own window 100 is first in the
    // stacking order but is never a candidate.
    windows.active = 201;
  }

  platform::FakeWindowSystem windows;
  platform::FakeDesktopEntries entries;
  platform::FakeProcessTable processes;
  platform::FakeProcessLauncher launcher;
  // Sees later changes to the four fakes, so it refers to them rather than to copies. It must stay
  // the last member: built after them and destroyed before them.
  RemoteAppCatalog catalog{windows, entries, processes, launcher};
};

// Keeps the catalog's order, so comparing the result with a list checks the sorting too.
Strings appIDs(const std::vector<RemoteAppInfo>& apps) {
  Strings ids;
  for (const auto& app : apps) ids.push_back(app.appID.str());
  return ids;
}

TEST(RemoteAppCatalog, SnapshotListsAppsWithTheirWindows) {
  Host h;
  const auto payload = h.catalog.snapshot(platform::InputRect{0, 0, 1920, 1080});
  // The front app, then by first on-screen window, then apps without one.
  EXPECT_EQ(appIDs(payload.apps), (Strings{"org.gnome.gedit", "/usr/bin/xterm", "dev.zed.Zed"}));
  EXPECT_EQ(payload.frontAppID, "org.gnome.gedit");
  EXPECT_EQ(payload.frontWindowID, 201u);
  const auto& editor = payload.apps[0];
  EXPECT_EQ(editor.name, "文本编辑器");
  EXPECT_EQ(editor.pid, 20);
  EXPECT_EQ(editor.category, "public.app-category.utilities");
  // An off-screen window is listed only with a title.
  ASSERT_EQ(editor.windows.size(), 2u);
  EXPECT_EQ(editor.windows[1].windowID, 202u);
  EXPECT_EQ(editor.windows[1].isMinimized, true);
  ASSERT_TRUE(editor.windows[0].frame);
  // Frames are fractions of the display: 800 of 1920 pixels is about 0.417.
  EXPECT_DOUBLE_EQ(editor.windows[0].frame->width, 800.0 / 1920);
  // An untitled window carries its app's name; one mostly off the display has no frame.
  const auto& terminal = payload.apps[1];
  // No entry starts this program, so the executable's path serves as the ID, its last part as the
  // name, and there is no category.
  EXPECT_EQ(terminal.name, "xterm");
  ASSERT_EQ(terminal.windows.size(), 1u);
  EXPECT_EQ(terminal.windows[0].title, "xterm");
  EXPECT_FALSE(terminal.windows[0].frame);
  EXPECT_FALSE(terminal.category);
  // The app on another desktop, matched by its window class; its helper process is not an app.
  EXPECT_EQ(payload.apps[2].windows.size(), 1u);
  // Without display bounds no window has a frame.
  for (const auto& app : h.catalog.snapshot(std::nullopt).apps) {
    for (const auto& w : app.windows) EXPECT_FALSE(w.frame);
  }
}

// Cases 1 to 3 bracket the smallest listed size, 120 by 80 with both limits included. The others
// are 200 by 200, large enough that only the field under test can exclude them: near-zero opacity,
// being kept above, type `other`, or belonging to the host's process 1.
TEST(RemoteAppCatalog, WindowFilter) {
  Host h;
  // The windows of Host would otherwise be listed next to the cases and make the sets differ.
  h.windows.list.clear();
  const struct {
    WindowInfo window;
    bool listed;
  } cases[] = {
      {{.id = 1, .pid = 20, .frame = {0, 0, 120, 80}, .isViewable = true}, true},
      {{.id = 2, .pid = 20, .frame = {0, 0, 119, 80}, .isViewable = true}, false},
      {{.id = 3, .pid = 20, .frame = {0, 0, 120, 79}, .isViewable = true}, false},
      {{.id = 4, .pid = 20, .frame = {0, 0, 200, 200}, .isViewable = true, .opacity = 0.01}, false},
      {{.id = 5, .pid = 20, .frame = {0, 0, 200, 200}, .isViewable = true, .opacity = 0.5}, true},
      {{.id = 6, .pid = 20, .frame = {0, 0, 200, 200}, .isAbove = true, .isViewable = true}, false},
      {{.id = 7, .pid = 20, .frame = {0, 0, 200, 200}, .type = platform::WindowType::other, .isViewable = true}, false},
      {{.id = 8, .pid = 20, .frame = {0, 0, 200, 200}, .type = platform::WindowType::dialog, .isViewable = true}, true},
      {{.id = 9, .pid = 1, .frame = {0, 0, 200, 200}, .isViewable = true}, false},  // the host's own
  };
  std::set<std::uint32_t> expected;
  for (const auto& c : cases) {
    h.windows.add(c.window);
    if (c.listed) expected.insert(c.window.id);
  }
  std::set<std::uint32_t> listed;
  for (const auto& w : h.catalog.windowInfos(false)) listed.insert(w.id);
  EXPECT_EQ(listed, expected);
}

TEST(RemoteAppCatalog, Normalize) {
  const platform::InputRect display{1920, 0, 1000, 500};
  // The window covers x 1820 to 2020 and the display starts at 1920, so 100 of its 200 pixels are
  // on it. Clipped, it starts at the left edge, 100 / 500 = 0.2 down, and is 100 / 1000 = 0.1
  // wide.
  const auto half = RemoteAppCatalog::normalize({1820, 100, 200, 100}, display);
  ASSERT_TRUE(half);  // exactly half on the display: clipped to it
  EXPECT_DOUBLE_EQ(half->x, 0);
  EXPECT_DOUBLE_EQ(half->y, 0.2);
  EXPECT_DOUBLE_EQ(half->width, 0.1);
  // One pixel further left leaves 99 of 200 on the display, less than half.
  EXPECT_FALSE(RemoteAppCatalog::normalize({1819, 100, 200, 100}, display));
  EXPECT_FALSE(RemoteAppCatalog::normalize({0, 0, 100, 100}, display));
  // Wholly on the display, but one pixel wide: lying on it is not enough for a frame.
  EXPECT_FALSE(RemoteAppCatalog::normalize({1920, 0, 1, 100}, display));
  // A display without width cannot be divided by, so there is no frame.
  EXPECT_FALSE(RemoteAppCatalog::normalize({1920, 0, 100, 100}, platform::InputRect{0, 0, 0, 100}));
}

TEST(RemoteAppCatalog, InstalledAppsAndCategories) {
  Host h;
  auto hidden = entry("hidden", "Hidden", "true");
  hidden.noDisplay = true;
  auto console = entry("console", "Console", "htop");
  console.terminal = true;
  h.entries.list.push_back(hidden);
  h.entries.list.push_back(console);
  h.entries.list.push_back(entry("alpha", "Alpha again", "true"));  // a duplicate ID: the first wins
  h.entries.list.push_back(entry("game", "Game", "true", {"Game", "Development"}));
  // Entries with `noDisplay` or `terminal` are left out, as are the IDs passed in. The rest is
  // sorted by name without regard to case: `alpha`, `Game`, `Zed`, where plain byte order would
  // put `alpha` last. Zed is running and still listed, so it is up to the caller to pass what it
  // wants left out.
  const auto apps = h.catalog.installedApps({"org.gnome.gedit"});
  EXPECT_EQ(appIDs(apps), (Strings{"alpha", "game", "dev.zed.Zed"}));
  EXPECT_EQ(apps[1].category, "public.app-category.games");
  EXPECT_FALSE(apps[0].pid);
  EXPECT_FALSE(apps[0].isRunning);

  // `GTK` says nothing about the kind of app: it is passed over for the `Settings` behind it, and
  // alone it gives no category.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> map = {
      {{"AudioVideo"}, "public.app-category.entertainment"},
      {{"Science"}, "public.app-category.education"},
      {{"Network"}, "public.app-category.social-networking"},
      {{"Office"}, "public.app-category.productivity"},
      {{"Graphics"}, "public.app-category.graphics-design"},
      {{"GTK", "Settings"}, "public.app-category.utilities"},
      {{"GTK"}, std::nullopt},
  };
  for (const auto& [categories, sent] : map) EXPECT_EQ(RemoteAppCatalog::category(categories), sent);
}

TEST(RemoteAppCatalog, ThreeHundredEntriesGiveTheFirst240ByNumber) {
  Host h;
  h.entries.list.clear();
  // Added from 300 down to 1, so the expected order can only come from sorting. Numbers compare by
  // value: as text, `App 10` would follow `App 1` directly. The limit of 240 applies after the
  // sort; cutting first would have kept 300 down to 61.
  for (int i = 300; i >= 1; --i) h.entries.list.push_back(entry("app" + std::to_string(i), "App " + std::to_string(i), "true"));
  const auto apps = h.catalog.installedApps({});
  ASSERT_EQ(apps.size(), 240u);
  EXPECT_EQ(apps[0].name, "App 1");
  EXPECT_EQ(apps[1].name, "App 2");
  EXPECT_EQ(apps[9].name, "App 10");
  EXPECT_EQ(apps[239].name, "App 240");
}

TEST(RemoteAppCatalog, IconsAreClampedAndCached) {
  Host h;
  // Sizes are held to 32 through 256 pixels: 0 and 20 give 32, 1000 gives 256, and 64 is kept.
  for (const auto& [asked, pixels] : std::vector<std::pair<int, int>>{{0, 32}, {20, 32}, {1000, 256}, {64, 64}}) {
    const auto png = h.catalog.iconPNG("org.gnome.gedit", asked);
    ASSERT_TRUE(png);
    const auto decoded = testing::decodePNG(*png);
    EXPECT_EQ(decoded.width, pixels);
    // Opaque, with the 200 that Host set for `gedit` as its red part: 200 is 0xC8.
    EXPECT_EQ(decoded.argb(0, 0), 0xFFC8FFFFu);
  }
  // Counted after the loop, which has already asked for size 64, so one more render would be a
  // repeat.
  const int renders = h.entries.iconRenders;
  h.catalog.iconPNG("org.gnome.gedit", 64);
  EXPECT_EQ(h.entries.iconRenders, renders);
  // A size not asked before is scaled from the picture drawn once, not drawn again.
  const auto other = h.catalog.iconPNG("org.gnome.gedit", 100);
  ASSERT_TRUE(other);
  EXPECT_EQ(testing::decodePNG(*other).width, 100);
  EXPECT_EQ(testing::decodePNG(*other).argb(50, 50), 0xFFC8FFFFu);
  EXPECT_EQ(h.entries.iconRenders, renders);
  // A running app without an entry icon uses its window's own.
  h.windows.icons[301] = {1, 2, 3};
  const auto terminal = h.catalog.iconPNG("/usr/bin/xterm", 128);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(testing::decodePNG(*terminal).argb(5, 5), 0xFF010203u);
  // An unknown app gets no picture at all, not a default one.
  EXPECT_FALSE(h.catalog.iconPNG("nothing.here", 128));
}

// An app list serves the requests of the next moment for the same display, until what runs may have changed.
TEST(RemoteAppCatalog, AnAppListServesAgainUntilItIsForgotten) {
  Host h;
  const platform::InputRect display{0, 0, 1920, 1080};
  const auto first = h.catalog.appList(display, true);
  ASSERT_TRUE(first.installed);
  EXPECT_EQ(first.apps, h.catalog.snapshot(display).apps);
  EXPECT_FALSE(h.catalog.appList(display, false).installed) << "one without the installed apps is its own";
  // Changes the desktop after the first list was made. A list built now would hold one more app,
  // so an equal answer below proves that the earlier one was reused, and that the call without
  // installed apps did not displace it.
  h.windows.add({.id = 601, .pid = 60, .title = "new", .className = "New", .frame = {0, 0, 800, 600},
                 .isViewable = true});
  h.processes.processes[60] = {"/usr/bin/newapp", 1};
  EXPECT_EQ(h.catalog.appList(display, true), first) << "made a moment ago";
  EXPECT_NE(h.catalog.appList(platform::InputRect{0, 0, 1280, 720}, true).apps, first.apps) << "made afresh for another display";
  // New processes do not end a fresh list by themselves, as the check above shows, so code that
  // changes what runs has to call this.
  h.catalog.forgetAppList();
  EXPECT_EQ(h.catalog.appList(display, true).apps.size(), first.apps.size() + 1);
}

TEST(RemoteAppCatalog, ActionsOnRunningApps) {
  Host h;
  EXPECT_EQ(h.catalog.perform({AppAction::closeWindow, "org.gnome.gedit", 201u}), std::nullopt);
  EXPECT_EQ(h.windows.take(), Strings{"close 201"});
  // Without WM_DELETE_WINDOW the window manager would kill the app: refused.
  EXPECT_EQ(h.catalog.perform({AppAction::closeWindow, "/usr/bin/xterm", 301u}), "这个窗口不能关闭");
  EXPECT_TRUE(h.windows.take().empty());
  // Closing and minimizing need a window that exists: an unknown ID and no ID at all are refused
  // with the same text.
  EXPECT_EQ(h.catalog.perform({AppAction::closeWindow, "org.gnome.gedit", 999u}), "找不到这个窗口");
  EXPECT_EQ(h.catalog.perform({AppAction::minimizeWindow, "org.gnome.gedit", std::nullopt}), "找不到这个窗口");
  EXPECT_EQ(h.catalog.perform({AppAction::minimizeWindow, "org.gnome.gedit", 201u}), std::nullopt);
  EXPECT_EQ(h.windows.take(), Strings{"minimize 201 on"});

  // A vanished window still brings its app forward.
  EXPECT_EQ(h.catalog.perform({AppAction::activateWindow, "org.gnome.gedit", 999u}), std::nullopt);
  // Only the last command is compared: bringing the app forward has to end on its window 201.
  EXPECT_EQ(h.windows.take().back(), "activate 201");
  EXPECT_EQ(h.catalog.perform({AppAction::activateWindow, "org.gnome.gedit", 202u}), std::nullopt);
  EXPECT_EQ(h.windows.take(), Strings{"activate 202"});

  // A running app is activated, never started again.
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "org.gnome.gedit", std::nullopt}), std::nullopt);
  EXPECT_TRUE(h.launcher.calls().empty());

  EXPECT_EQ(h.catalog.perform({AppAction::newWindow, "org.gnome.gedit", std::nullopt}), std::nullopt);
  ASSERT_EQ(h.launcher.calls().size(), 1u);
  EXPECT_EQ(h.launcher.calls()[0].arguments, Strings{"--new-window"});
  EXPECT_EQ(h.catalog.perform({AppAction::newWindow, "/usr/bin/xterm", std::nullopt}), "这个 App 没有“新建窗口”");

  EXPECT_EQ(h.catalog.perform({AppAction::hide, "org.gnome.gedit", std::nullopt}), std::nullopt);
  // xterm keeps running, so the answer is a refusal. No signal is sent for it: the log read below
  // holds only the forced kill, signal 9 (SIGKILL).
  EXPECT_EQ(h.catalog.perform({AppAction::quit, "/usr/bin/xterm", std::nullopt}),
            "这个 App 没有退出（可能有未保存的内容）");
  EXPECT_EQ(h.catalog.perform({AppAction::forceQuit, "/usr/bin/xterm", std::nullopt}), std::nullopt);
  EXPECT_EQ(h.processes.take(), Strings{"signal 30 9"});
  // A signal the process table refuses is told to the user instead of counting as done.
  h.processes.refusesSignals[20] = true;
  EXPECT_EQ(h.catalog.perform({AppAction::forceQuit, "org.gnome.gedit", std::nullopt}), "强制退出失败");
}

TEST(RemoteAppCatalog, ActionsOnAppsThatDoNotRun) {
  Host h;
  // Being gone is what these three actions aim for, so they count as done for an app that does not
  // run, even an unknown one.
  for (const auto action : {AppAction::hide, AppAction::quit, AppAction::forceQuit}) {
    EXPECT_EQ(h.catalog.perform({action, "gone.app", std::nullopt}), std::nullopt);
  }
  EXPECT_EQ(h.catalog.perform({AppAction::activateWindow, "gone.app", 1u}), "这个 App 已经退出");
  EXPECT_EQ(h.catalog.perform({AppAction::activate, "gone.app", std::nullopt}), "这个 App 已经退出");
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "gone.app", std::nullopt}), "找不到这个 App");
  EXPECT_EQ(h.catalog.perform({AppAction::closeWindow, "gone.app", 1u}), "找不到这个窗口");
  // "pid:" names only a running process.
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "pid:30", std::nullopt}), "找不到这个 App");
  // A path that neither an app runs nor an entry starts is never run.
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "/bin/rm", std::nullopt}), "找不到这个 App");
  EXPECT_EQ(h.catalog.perform({AppAction::activate, "/usr/bin/id", std::nullopt}), "这个 App 已经退出");
  EXPECT_TRUE(h.launcher.calls().empty());

  // An installed entry starts with its field codes dropped.
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "dev.zed.Zed", std::nullopt}), std::nullopt);
  // The launch above only brought Zed forward, since process 40 was running. With its process and
  // window gone, the entry has to be started. Helper process 41 still runs `sleep` but has no
  // window and no known desktop, so it does not count as Zed running.
  h.processes.processes.erase(40);
  h.windows.remove(401);
  EXPECT_EQ(h.catalog.perform({AppAction::newWindow, "dev.zed.Zed", std::nullopt}), std::nullopt);
  // The missing program shows only as a launch that did not happen; the answer is nullopt all the
  // same. The one call counted below is Zed's.
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "alpha", std::nullopt}), std::nullopt);  // no such program
  const auto calls = h.launcher.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The bare `sleep` of the exec line has been looked up to its full path.
  EXPECT_EQ(calls[0].executable, "/usr/bin/sleep");
  EXPECT_EQ(calls[0].arguments, (Strings{"a b", "100%"}));
}

// A program of an installed app run without a window is that app only where it was started on this
// desktop; elsewhere (another display, a session without one, an environment this user cannot read) it
// is none of the desktop's apps.
TEST(RemoteAppCatalog, AWindowlessProgramIsAnAppOnlyWhereStartedOnThisDesktop) {
  Host h;
  h.windows.displayName = ":3";
  h.entries.list.push_back(entry("org.example.Clock", "Clock", "true"));
  // Each case runs the Clock entry's program, so only the environment tells them apart. `DISPLAY`
  // must equal the desktop's name `:3`: another value, an empty one, none at all, or the same name
  // in `WAYLAND_DISPLAY` does not count.
  const struct {
    std::int32_t pid;
    std::map<std::string, std::string> environment;
    bool isApp;
  } cases[] = {
      {60, {{"DISPLAY", ":3"}}, true},
      {61, {{"DISPLAY", ":4"}}, false},
      {62, {}, false},
      {63, {{"DISPLAY", ""}}, false},
      {64, {{"WAYLAND_DISPLAY", ":3"}}, false},
  };
  for (const auto& c : cases) h.processes.processes[c.pid] = {"/usr/bin/true", 1, 1000, c.environment};
  const auto regular = h.catalog.regularAppPIDs();
  for (const auto& c : cases) {
    // Counted rather than searched, so a process listed twice fails too.
    EXPECT_EQ(std::count(regular.begin(), regular.end(), c.pid), c.isApp ? 1 : 0) << "process " << c.pid;
  }
  // The window owners are apps wherever their programs were started.
  for (const std::int32_t pid : {20, 30, 40}) EXPECT_EQ(std::count(regular.begin(), regular.end(), pid), 1);
  const auto listed = h.catalog.snapshot(std::nullopt).apps;
  const auto clock = std::find_if(listed.begin(), listed.end(), [](const auto& app) { return app.appID == "org.example.Clock"; });
  ASSERT_NE(clock, listed.end());
  EXPECT_EQ(clock->pid, 60);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const auto& app) { return app.appID == "org.example.Clock"; }), 1);
}

TEST(RemoteAppCatalog, ActionsReachOnlyTheAppOnThisDesktop) {
  Host h;
  h.entries.list.push_back(entry("org.example.Clock", "Clock", "true"));
  h.processes.processes[61] = {"/usr/bin/true", 1, 1000, {{"DISPLAY", ":9"}}};
  h.processes.processes[62] = {"/usr/bin/true", 1};
  // Running only elsewhere: nothing there is hidden, quit or killed, and opening starts it here.
  for (const auto action : {AppAction::hide, AppAction::quit, AppAction::forceQuit}) {
    EXPECT_EQ(h.catalog.perform({action, "org.example.Clock", std::nullopt}), std::nullopt);
  }
  EXPECT_EQ(h.catalog.perform({AppAction::activateWindow, "org.example.Clock", 1u}), "这个 App 已经退出");
  EXPECT_TRUE(h.processes.take().empty());
  EXPECT_TRUE(h.windows.take().empty());
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "org.example.Clock", std::nullopt}), std::nullopt);
  // Starts it a second time: the fake launcher adds no process, so Clock is still not running
  // here. Having an entry is what lets an activation start it.
  EXPECT_EQ(h.catalog.perform({AppAction::activate, "org.example.Clock", std::nullopt}), std::nullopt);
  ASSERT_EQ(h.launcher.calls().size(), 2u);
  EXPECT_EQ(h.launcher.calls()[0].executable, "/usr/bin/true");

  // Once it runs here, it is brought forward rather than started again, and quit here alone.
  h.processes.processes[63] = {"/usr/bin/true", 1, 1000, {{"DISPLAY", ":0"}}};
  EXPECT_EQ(h.catalog.perform({AppAction::launch, "org.example.Clock", std::nullopt}), std::nullopt);
  EXPECT_EQ(h.launcher.calls().size(), 2u);
  EXPECT_EQ(h.catalog.perform({AppAction::quit, "org.example.Clock", std::nullopt}), std::nullopt);
  // Without a window to close, quitting sends SIGTERM (15), and to 63 alone although 61 and 62 run
  // the same program.
  EXPECT_EQ(h.processes.take(), Strings{"signal 63 15"});
  EXPECT_EQ(h.processes.processes.count(61) + h.processes.processes.count(62), 2u);
}

}  // namespace
}  // namespace kelvarin
