// The phone screen on a dummy Xorg with openbox: a real RandR display, the real display-mode helper
// (the host program) and real managed windows from the test-pattern client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "KelvarinHostKit/DeviceScreenController.h"
#include "Support/Eventually.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using platform::InputRect;
using testing::ChildProcess;
using testing::DesktopEnvironment;

using testing::near;
using testing::waitUntil;
using StateFolder = testing::TemporaryFolder;

// One desktop with the host's window and display classes on it, as the host program wires them.
struct PhoneScreenDesk {
  // Builds the parts in dependency order, because the ledger, placer and controller each take
  // references or pointers to parts made before them. Both X connections are opened in the
  // initialiser list, so they exist before anything dereferences them.
  explicit PhoneScreenDesk(const std::string& display, const std::filesystem::path& state)
      : displays(platform::X11DisplayConfig::open(display)), windows(platform::X11WindowSystem::open(display)) {
    // Must precede the first dereference below. A throw here leaves the constructor, so the
    // destructor body does not run, though the members already built are still destroyed.
    if (!displays || !windows) throw std::runtime_error("no X connection to " + display);
    zoom = std::make_unique<FontZoom>(state, *windows, input, platform::SystemSleeper::shared(), std::set<std::string>{});
    // The list of running apps is fixed as empty, so the ledger does not depend on what else runs
    // on the machine.
    ledger = std::make_unique<LeftBehindLedger>(state, platform::SystemWallClock::shared(), *windows, *zoom,
                                                platform::SystemSleeper::shared(),
                                                [] { return std::vector<LeftBehindLedger::RunningApp>{}; });
    placer = std::make_unique<WindowPlacer>(*windows, processes, *zoom, *ledger, platform::SystemSleeper::shared(),
                                            platform::SystemWallClock::shared());
    // The journal uses the same state folder that the tests open with their own PlacementJournal,
    // which is how they see what the controller wrote. A second desk on that folder finds the
    // first one's entries.
    controller = DeviceScreenController::create({.displays = displays.get(),
                                                 .windows = windows.get(),
                                                 .placer = placer.get(),
                                                 .fontZoom = zoom.get(),
                                                 .journal = PlacementJournal(state),
                                                 .launcher = &launcher,
                                                 .helper = std::filesystem::path(KELVARIN_HOST_PROGRAM),
                                                 .sleeper = &platform::SystemSleeper::shared(),
                                                 .clock = &MonotonicClock::shared(),
                                                 .mainQueue = &mainQueue});
  }
  // The controller ends here, after its work, before the desk it works on goes (see releaseHere).
  ~PhoneScreenDesk() {
    // The other members are destroyed right after this body, so work still using the windows,
    // placer or queue has to end first.
    if (controller) controller->finishPendingWork();
    EXPECT_TRUE(test::releaseHere(controller));
  }

  // Runs the main queue on the calling thread in 20 ms slices, testing done() before each slice. A
  // timeout is not reported, so a caller has to look at its own flag afterwards.
  void pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) mainQueue.runFor(20ms);
  }
  // Turns the controller's callback into a blocking call. The result is empty both when no display
  // ID is reported and when the wait runs out, so tests treat an empty result as failure.
  std::optional<std::uint32_t> ensure(const DeviceScreenRequest& request) {
    bool done = false;
    std::optional<std::uint32_t> id;
    controller->ensure(request, [&](auto displayID, auto) {
      id = displayID;
      done = true;
    });
    pumpUntil([&] { return done; });
    return id;
  }
  // Blocks like ensure, but here an empty result means success and a string says why the placement
  // failed.
  std::optional<std::string> place(std::int32_t pid, std::uint32_t window) {
    bool done = false;
    std::optional<std::string> result;
    controller->place(pid, "editor", window, 0, [&](auto text) {
      result = text;
      done = true;
    });
    pumpUntil([&] { return done; });
    // Without this a timeout would return the empty result and pass for a successful placement.
    if (!done) return std::string("placement did not finish");
    return result;
  }
  // Lists the displays afresh on each call and returns a copy, so a test has to ask again after a
  // mode change to see the new size.
  std::optional<platform::OnlineDisplay> online(std::uint32_t id) {
    for (const auto& d : displays->onlineDisplays()) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the placer, ledger and zoom go before the queue,
  // input and connections they were built on. Keep users declared below what they use.
  std::unique_ptr<platform::X11DisplayConfig> displays;
  std::unique_ptr<platform::X11WindowSystem> windows;
  platform::FakeInputSink input;
  platform::ProcFsProcessTable processes;
  platform::SystemProcessLauncher launcher;
  MainQueue mainQueue;
  std::unique_ptr<FontZoom> zoom;
  std::unique_ptr<LeftBehindLedger> ledger;
  std::unique_ptr<WindowPlacer> placer;
  std::shared_ptr<DeviceScreenController> controller;
};

// The size is in points and the screen keeps its proportions: at 540 pixels wide the height is 540
// × 844 / 390 = 1168.6, which the test expects as 1169.
constexpr DeviceScreenRequest phone{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};
constexpr DeviceScreenRequest phoneLandscape{.kind = DeviceScreenKind::phone, .widthPoints = 844, .heightPoints = 390};

class PhoneScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure to start the desktop becomes a fatal failure in SetUp, and GoogleTest then skips
    // the test body, which would otherwise dereference a null desktop.
    try {
      desktop = std::make_unique<DesktopEnvironment>(
          DesktopEnvironment::Options{.server = DesktopEnvironment::Server::dummyXorg});
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    // The helper the controller runs finds the desktop through the environment.
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
  }

  // A managed pattern window that will not be narrower than 980 points.
  std::pair<std::int32_t, std::uint32_t> showEditor(platform::WindowSystem& windows) {
    // The window opens 1000 wide and may shrink to 980, still more than the 540 of the first phone
    // screen, so placing it forces the screen to widen.
    clients.push_back(desktop->spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1000x600+100+100", "--managed",
                                                                       "--name", "editor", "--min-size", "980x300"}));
    const std::string line = clients.back().waitForLine("ready ", 30s);
    // Skips the six characters of "ready " and reads the rest as a decimal window ID: "ready
    // 4194305" gives 4194305. A line without a number makes stoul throw, which fails the test.
    const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
    // Callers read the window's frame as its home right after this, so it has to be on the screen
    // by then.
    EXPECT_TRUE(waitUntil([&] { return windows.window(id).has_value() && windows.window(id)->isViewable; }));
    return {clients.back().pid(), id};
  }

  // The clients are declared last and so destroyed first, while the desktop they are connected to
  // still runs. Keeping them in the vector lets them outlive showEditor.
  std::unique_ptr<DesktopEnvironment> desktop;
  StateFolder state;
  std::vector<ChildProcess> clients;
};

TEST_F(PhoneScreenTest, APhoneWindowIsPlacedWidenedRotatedAndPutBack) {
  PhoneScreenDesk desk(desktop->display(), state.path());
  const auto mainBefore = desk.displays->onlineDisplays();
  ASSERT_EQ(mainBefore.size(), 1u);
  // Kept for the comparison after teardown, which shows that the main display's mode came through
  // unchanged.
  const auto mainMode = desk.displays->currentMode(mainBefore[0].id);
  // Named copies, not bindings: lambdas below capture them.
  const auto shown = showEditor(*desk.windows);
  const auto pid = shown.first;
  const auto editor = shown.second;
  const auto home = desk.windows->window(editor)->frame;

  ASSERT_TRUE(desk.controller->isSupported());
  const auto id = desk.ensure(phone);
  ASSERT_TRUE(id);
  auto screen = desk.online(*id);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->name, "Kelvarin 手机屏");
  EXPECT_EQ(screen->width, 540);
  EXPECT_EQ(screen->height, 1169);

  ASSERT_EQ(desk.place(pid, editor), std::nullopt);
  // The journal holds the window's home; the screen was widened to the first ladder width that holds it.
  const auto journal = PlacementJournal(state.path()).load();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(near(journal[0].frame.rect(), home, 0.5));
  // The first width, 540, is below the window's minimum of 980. The height follows the phone's
  // proportions again: 980 × 844 / 390 = 2120.8, so 2121.
  EXPECT_EQ(desk.controller->currentWidth(), 980);
  screen = desk.online(*id);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 980);
  EXPECT_EQ(screen->height, 2121);
  // The top 30 pixels are left to the strip, so the window should get 2121 - 30 = 2091 pixels of
  // height.
  const InputRect area{static_cast<double>(screen->x), static_cast<double>(screen->y) + 30, 980,
                       static_cast<double>(screen->height) - 30};
  EXPECT_TRUE(waitUntil([&] { return near(desk.windows->window(editor)->frame, area, 2); }))
      << "fills the screen below the top strip";

  // Turned sideways: a new screen, the same window on it, the same home in the journal.
  const auto sideways = desk.ensure(phoneLandscape);
  ASSERT_TRUE(sideways);
  EXPECT_NE(*sideways, *id) << "a new screen is a new display";
  EXPECT_FALSE(desk.online(*id));
  screen = desk.online(*sideways);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 1136);
  // Only the horizontal extent is checked, with 2 pixels of tolerance: at 1136 the screen is wider
  // than the window's minimum of 980, so it has to fit between both edges.
  EXPECT_TRUE(waitUntil([&] {
    const auto frame = desk.windows->window(editor)->frame;
    return frame.x >= screen->x - 2 && frame.x + frame.width <= screen->x + screen->width + 2;
  }));
  ASSERT_EQ(PlacementJournal(state.path()).load().size(), 1u);
  // Compared exactly: had the move to the new screen recorded the window's place on the old one,
  // teardown would send it there instead of home.
  EXPECT_EQ(PlacementJournal(state.path()).load()[0].frame, journal[0].frame);

  // Torn down: the window is home, the screen gone, the main display's mode as it was.
  bool done = false;
  desk.controller->teardown([&] { done = true; });
  desk.pumpUntil([&] { return done; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(waitUntil([&] { return near(desk.windows->window(editor)->frame, home, 2); }));
  EXPECT_FALSE(desk.online(*sideways));
  EXPECT_EQ(desk.displays->onlineDisplays().size(), 1u);
  EXPECT_EQ(desk.displays->currentMode(mainBefore[0].id), mainMode);
  EXPECT_TRUE(PlacementJournal(state.path()).load().empty());
}

// The host process is killed while a window is placed: the next start puts it back from the journal.
TEST_F(PhoneScreenTest, AWindowLeftByAKilledHostIsPutBackAtTheNextStart) {
  // The parent watches through its own connection. The child opens new ones in its desk, since two
  // processes sharing one X connection after a fork would mix up its byte stream.
  auto windows = platform::X11WindowSystem::open(desktop->display());
  ASSERT_TRUE(windows);
  const auto [pid, editor] = showEditor(*windows);
  const auto home = windows->window(editor)->frame;

  // A child process places the window, reports, and is killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Starts as failure, so an exception or a failed step leaves 1 and the child exits instead of
    // stopping.
    int status = 1;
    try {
      PhoneScreenDesk desk(desktop->display(), state.path());
      // The desk ends with the try block and no teardown is called, so the window stays displaced
      // and its journal entry remains for the next start.
      if (desk.ensure(phone) && !desk.place(pid, editor)) status = 0;
    } catch (...) {
    }
    if (status == 0) ::kill(::getpid(), SIGSTOP);  // placed: wait here to be killed
    ::_exit(status);
  }
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child too; without it the parent would wait
  // forever on a child that placed the window. An exit with status 1 also returns, and the next
  // check catches it.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not place the window";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ASSERT_EQ(PlacementJournal(state.path()).load().size(), 1u);
  // Shows that the window really is away from home, so finding it there later is the work of
  // recoverJournal.
  EXPECT_FALSE(near(windows->window(editor)->frame, home, 2));

  PhoneScreenDesk next(desktop->display(), state.path());
  // The return value matches the single journal entry. The window moves asynchronously, so its
  // frame is polled afterwards.
  EXPECT_EQ(next.controller->recoverJournal(), 1);
  EXPECT_TRUE(waitUntil([&, editor = editor] { return near(windows->window(editor)->frame, home, 2); }));
  EXPECT_TRUE(PlacementJournal(state.path()).load().empty());
}

}  // namespace
}  // namespace kelvarin
