// The window system, the window placer and the app catalog against a real X server and window manager
// (Xvfb + openbox), with real windows from the test-pattern client.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "KelvarinCore/PngEncoder.h"
#include "KelvarinHostKit/DeviceScreenFit.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/PlacementJournal.h"
#include "KelvarinHostKit/RemoteAppCatalog.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "KelvarinPlatform/Linux/XdgDesktopEntries.h"
#include "Support/DesktopEnvironment.h"
#include "Support/DesktopWaits.h"
#include "Support/PngDecoding.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using platform::InputRect;
using testing::ChildProcess;
using testing::DesktopEnvironment;

using testing::near;
using testing::TemporaryFolder;
using testing::waitUntil;

// Parent folders are made first, so callers can name deep paths. Binary mode keeps PNG bytes
// unchanged, and the unnamed stream closes at the end of its statement, so the file is complete on
// return.
void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A main display and a phone screen (a RandR monitor without an output) right of it.
class X11WindowPlacementTest : public ::testing::Test {
 protected:
  // Builds from the outside in: X server, monitors, window system, then the helpers that work
  // through it. An exception while starting the desktop becomes a test failure carrying its
  // message, and FAIL leaves SetUp before anything uses the null desktop.
  void SetUp() override {
    try {
      desktop = std::make_unique<DesktopEnvironment>(DesktopEnvironment::Options{.width = 2000, .height = 1300});
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    // The screens share the edge x = 1400: the main one covers 0 to 1399 and the phone one 1400 to
    // 1939, inside the 2000 wide root. The tests tell the screens apart by comparing x with 1400.
    desktop->setMonitors({{"main", 0, 0, 1400, 1300, true}, {"Kelvarin 手机屏", 1400, 0, 540, 1169, false}});
    windows = platform::X11WindowSystem::open(desktop->display());
    ASSERT_TRUE(windows);
    // The new monitors may take a moment to show up. The loop below needs both, or one of the two
    // displays would stay default-constructed.
    ASSERT_TRUE(waitUntil([&] { return windows->displays().size() == 2; }));
    for (const auto& d : windows->displays()) (d.isMain ? mainDisplay : phoneDisplay) = d;
    zoom = std::make_unique<FontZoom>(state.path(), *windows, input, platform::SystemSleeper::shared());
    // The callback looks at the catalog each time it is called, not now: it is still null here,
    // and only a test that needs running apps creates one. Until then the ledger is told that none
    // run.
    ledger = std::make_unique<LeftBehindLedger>(
        state.path(), platform::SystemWallClock::shared(), *windows, *zoom, platform::SystemSleeper::shared(),
        [this] { return catalog ? catalog->runningAppIDs() : std::vector<LeftBehindLedger::RunningApp>{}; });
    placer = std::make_unique<WindowPlacer>(*windows, processes, *zoom, *ledger, platform::SystemSleeper::shared(),
                                            platform::SystemWallClock::shared());
  }

  // Starts a managed pattern window and waits until the window manager lists it.
  std::uint32_t showWindow(const std::string& geometry, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--geometry", geometry, "--managed", "--name", "editor"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    clients.push_back(desktop->spawn(KELVARIN_TEST_PATTERN_PROGRAM, arguments));
    // The client prints "ready " and its window id. Dropping those six characters leaves the
    // number, so "ready 4194305" gives 4194305.
    const std::string line = clients.back().waitForLine("ready ", 10s);
    const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(waitUntil([&] { return windows->window(id).has_value(); }));
    return id;
  }

  // Members are destroyed in reverse order: the clients go first, then the catalog, placer, ledger
  // and zoom, then the window system, and the desktop last. Keep users below what they use.
  std::unique_ptr<DesktopEnvironment> desktop;
  std::unique_ptr<platform::WindowSystem> windows;
  platform::WindowDisplay mainDisplay, phoneDisplay;
  TemporaryFolder state;
  platform::FakeInputSink input;
  platform::ProcFsProcessTable processes;
  std::unique_ptr<FontZoom> zoom;
  std::unique_ptr<LeftBehindLedger> ledger;
  std::unique_ptr<WindowPlacer> placer;
  // Built from an empty folder list, for a catalog that should know apps by their running
  // processes alone.
  platform::XdgDesktopEntries noEntries{std::vector<std::filesystem::path>{}};
  platform::SystemProcessLauncher launcher;
  std::unique_ptr<RemoteAppCatalog> catalog;
  std::vector<ChildProcess> clients;
};

TEST_F(X11WindowPlacementTest, WindowsAreListedWithTheirOwnerAndState) {
  const auto id = showWindow("600x400+100+100");
  const auto info = windows->window(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, clients.back().pid());  // through X-Resource: the client sets no _NET_WM_PID
  EXPECT_EQ(info->title, "editor");
  EXPECT_EQ(info->className, "editor");
  EXPECT_EQ(info->type, platform::WindowType::normal);
  EXPECT_FALSE(info->acceptsClose);
  EXPECT_TRUE(info->isViewable);
  ASSERT_TRUE(windows->windows());
  EXPECT_EQ(windows->windows()->front().id, id);
  // The window manager acts on its own time, so state it changes is polled here and below instead
  // of being read once.
  EXPECT_TRUE(waitUntil([&] { return windows->activeWindow() == id; }));

  windows->setMinimized(id, true);
  EXPECT_TRUE(waitUntil([&] { return windows->window(id)->isMinimized; }));
  // Activating has to undo the minimizing as well; the window counts as back only when it is also
  // viewable.
  windows->activate(id);
  EXPECT_TRUE(waitUntil([&] { return !windows->window(id)->isMinimized && windows->window(id)->isViewable; }));

  // x = 1600 lies on the phone screen. Bringing the pointer home puts it in the middle of the main
  // display: 1400 / 2 = 700 and 1300 / 2 = 650.
  windows->warpPointer({1600, 500});
  EXPECT_TRUE(waitUntil([&] { return windows->pointerLocation()->x == 1600; }));
  placer->bringPointerHome(phoneDisplay.id, mainDisplay.id);
  EXPECT_TRUE(waitUntil([&] { return windows->pointerLocation()->x == 700 && windows->pointerLocation()->y == 650; }));
}

TEST_F(X11WindowPlacementTest, PlacedOnThePhoneScreenAndPutBack) {
  const auto id = showWindow("980x500+60+80", {"--min-size", "980x400"});
  const PlacementJournal journal(state.path());
  const auto pid = windows->window(id)->pid;
  // The home frame is read only once the window has reached its requested x of 60; an earlier
  // reading could be a passing position, and the comparison at the end would fail.
  ASSERT_TRUE(waitUntil([&] { return windows->window(id)->frame.x >= 60; }));
  const auto home = windows->window(id)->frame;
  // Recorded and journaled before the window is moved, since the record carries the frame to go
  // back to.
  auto record = placer->record(id, pid, "editor");
  ASSERT_TRUE(record);
  ASSERT_TRUE(journal.save({*record}));

  // The window will not shrink below 980: it comes back wider than the screen, and the screen is
  // widened to the first width of its ladder that holds it.
  const DeviceScreenFit fit(DeviceScreenRequest{DeviceScreenKind::phone, 390, 844, std::nullopt});
  // The top 30 pixels of the screen are left out, so the area is 540 by 1139.
  const InputRect area{phoneDisplay.bounds.x, phoneDisplay.bounds.y + 30, phoneDisplay.bounds.width,
                       phoneDisplay.bounds.height - 30};
  const auto filled = placer->fill(id, area);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->width, 980);
  EXPECT_EQ(filled->x, area.x);
  EXPECT_EQ(fit.width({filled->width, filled->height}, {area.width, area.height}, 540), 980);

  // Another window on the phone screen is moved off it before the screen goes; the placed one is not.
  const auto other = showWindow("300x300+100+200");
  // x = 1500 is on the phone screen. The wait makes sure the window is really there, or the
  // evacuation would have nothing to move.
  placer->setFrame(other, {1500, 200, 300, 300});
  ASSERT_TRUE(waitUntil([&] { return windows->window(other)->frame.x == 1500; }));
  // The last argument lists the windows to leave where they are.
  placer->evacuate(phoneDisplay.id, mainDisplay.id, {id});
  EXPECT_TRUE(waitUntil([&] { return windows->window(other)->frame.x < 1400; }));
  EXPECT_GE(windows->window(id)->frame.x, 1400);

  // The journal puts it back, as the next start would after a crash.
  EXPECT_EQ(journal.recover(*placer), 1);
  EXPECT_TRUE(waitUntil([&] { return near(windows->window(id)->frame, home, 2); }))
      << windows->window(id)->frame.x << "," << windows->window(id)->frame.y;
  EXPECT_FALSE(std::filesystem::exists(*journal.url()));
}

TEST_F(X11WindowPlacementTest, ReopenedWindowOfAQuitAppIsPutBackBySweep) {
  // Needed before the sweep: the ledger's callback finds running apps through this member.
  catalog = std::make_unique<RemoteAppCatalog>(*windows, noEntries, processes, launcher);
  const auto id = showWindow("540x700+1400+30");
  const auto appID = catalog->appID(windows->window(id)->pid);
  // The window was never really placed. The record is edited to say it came from a 600x500 frame
  // at 100,120 and was given 540x700 on the phone screen.
  PlacedWindowRecord record = *placer->record(id, windows->window(id)->pid, appID);
  record.frame = PlacedWindowRecord::CodableRect::from({100, 120, 600, 500});
  record.placedWidth = 540;
  record.placedHeight = 700;
  clients.back().stop();
  ASSERT_TRUE(waitUntil([&] { return !windows->window(id); }));
  // With its window gone the record cannot be restored, so it is kept in the ledger for later.
  EXPECT_FALSE(placer->restore(record));
  EXPECT_EQ(ledger->load().size(), 1u);

  // Restarted at its phone size, away from the phone screen.
  const auto reopened = showWindow("540x700+200+100");
  // The sweep runs inside the condition and so repeats until the new window, which has the
  // recorded placed size, is back at its old frame or 3 seconds pass.
  ASSERT_TRUE(waitUntil([&] {
    ledger->sweep(phoneDisplay.id);
    return near(windows->window(reopened)->frame, {100, 120, 600, 500}, 2);
  }, 3s));
  EXPECT_TRUE(ledger->isEmpty());
}

TEST_F(X11WindowPlacementTest, CatalogListsActsAndLaunches) {
  TemporaryFolder data;
  const auto apps = data.path() / "system" / "applications";
  const auto recorder = data.path() / "recorder.sh";
  const auto recorded = data.path() / "argv.txt";
  // The script writes one argument per line to a temporary name and then renames it, so once
  // argv.txt exists it is complete.
  writeFile(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + recorded.string() + ".tmp\nmv " +
                          recorded.string() + ".tmp " + recorded.string() + "\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  writeFile(apps / "org.example.Recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nName[zh_CN]=录音机\nIcon=recorder\n"
            "Categories=AudioVideo;\nExec=" + recorder.string() + " %f \"two words\" 100%% --name=%c %U\n");
  writeFile(apps / "vector.desktop", "[Desktop Entry]\nType=Application\nName=Vector\nIcon=vector\nExec=true\n");
  // Same entry id as the system one. The home folder comes first in the list given to the entries
  // below, so "Vector Mine" is the name expected.
  writeFile(data.path() / "home" / "applications" / "vector.desktop",
            "[Desktop Entry]\nType=Application\nName=Vector Mine\nIcon=vector\nExec=true\n");
  // This entry and the terminal one below must both be absent from the installed apps.
  writeFile(apps / "helper.desktop", "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=true\n");
  writeFile(apps / "console.desktop", "[Desktop Entry]\nType=Application\nName=Console\nTerminal=true\nExec=top\n");
  std::vector<std::uint8_t> red(48 * 48 * 4, 0);
  // Four bytes per pixel: setting the first and the fourth gives opaque red, read back below as
  // 0xFFFF0000.
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  const auto png = encodePNG(red, 48, 48);
  writeFile(data.path() / "system/icons/hicolor/48x48/apps/recorder.png", std::string(png->begin(), png->end()));
  writeFile(data.path() / "system/icons/hicolor/scalable/apps/vector.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#0000ff"/></svg>)");

  platform::XdgDesktopEntries entries({data.path() / "home", data.path() / "system"});
  RemoteAppCatalog apps_(*windows, entries, processes, launcher);

  const auto installed = apps_.installedApps({});
  std::vector<std::string> names;
  for (const auto& app : installed) names.push_back(app.name.str());
  // Chinese collation: Han names first.
  EXPECT_EQ(names, (std::vector<std::string>{"录音机", "Vector Mine"}));
  EXPECT_EQ(installed[0].category, "public.app-category.entertainment");
  const auto recorderIcon = apps_.iconPNG("org.example.Recorder", 64);
  ASSERT_TRUE(recorderIcon);
  // The only icon is 48 pixels wide, so a width of 64 means it was scaled up.
  EXPECT_EQ(testing::decodePNG(*recorderIcon).width, 64);
  EXPECT_EQ(testing::decodePNG(*recorderIcon).argb(10, 10), 0xFFFF0000u);

  const auto vectorIcon = apps_.iconPNG("vector", 20);
  ASSERT_TRUE(vectorIcon);
  // Asking for 20 gives 32 here. Pixel 16,16 lies outside the drawing's own 16x16, so blue there
  // shows that the drawing was scaled and not just padded.
  EXPECT_EQ(testing::decodePNG(*vectorIcon).width, 32);
  EXPECT_EQ(testing::decodePNG(*vectorIcon).argb(16, 16), 0xFF0000FFu);

  // A path no app runs and no entry starts is never run.
  const auto stray = data.path() / "stray.sh";
  writeFile(stray, "#!/bin/sh\necho stray > " + recorded.string() + "\n");
  std::filesystem::permissions(stray, std::filesystem::perms::owner_all);
  // perform returns a message when it refuses and nothing when it succeeds. This check must
  // precede the real launch, which creates the same file.
  EXPECT_EQ(apps_.perform({AppAction::launch, stray.string(), std::nullopt}), "找不到这个 App");
  std::this_thread::sleep_for(200ms);  // nothing to wait for: give a wrongly started program a chance to show
  EXPECT_FALSE(std::filesystem::exists(recorded));

  EXPECT_EQ(apps_.perform({AppAction::launch, "org.example.Recorder", std::nullopt}), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(recorded); }));
  std::ifstream in(recorded);
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  // With no files to open, %f and %U leave no argument. The quoted words stay together, 100%%
  // becomes 100%, and %c becomes the Chinese name.
  EXPECT_EQ(argv, (std::vector<std::string>{"two words", "100%", "--name=录音机"}));

  // A window without WM_DELETE_WINDOW is not closed (the window manager would kill its program).
  const auto plain = showWindow("400x300+100+100");
  const auto plainApp = apps_.appID(windows->window(plain)->pid);
  EXPECT_EQ(apps_.perform({AppAction::closeWindow, plainApp, plain}), "这个窗口不能关闭");
  std::this_thread::sleep_for(300ms);  // the refused request must not end the client
  EXPECT_TRUE(clients.back().running());
  const auto snapshot = apps_.snapshot(mainDisplay.bounds);
  ASSERT_FALSE(snapshot.apps.empty());
  EXPECT_EQ(snapshot.frontWindowID, plain);
  // Force quit ends the same client whose window could not be closed.
  EXPECT_EQ(apps_.perform({AppAction::forceQuit, plainApp, std::nullopt}), std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return !clients.back().running(); }));

  const auto closable = showWindow("400x300+100+100", {"--closable"});
  const auto closableApp = apps_.appID(windows->window(closable)->pid);
  EXPECT_EQ(apps_.perform({AppAction::quit, closableApp, std::nullopt}), std::nullopt);
  // The client's own "closed" line shows that quitting reached it as a close request.
  EXPECT_EQ(clients.back().waitForLine("closed", 10s), "closed");
}

}  // namespace
}  // namespace kelvarin
