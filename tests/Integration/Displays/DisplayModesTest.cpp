/*
 * Changes the mode of a dummy Xorg output through DisplayModeController and through the host
 * program's command-line forms, then reads the result back over separate X connections. The
 * fixture gives each of its tests a private server and a temporary journal path. The journal file
 * links the controllers: a match leaves it on disk, and a restore, or a recovery by a later
 * controller, removes it. The last test needs no display and only checks the time limits of the
 * helper calls.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DesktopEnvironment.h"
#include "KelvarinHostKit/DisplayModeController.h"
#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using platform::X11DisplayConfig;
using testing::DesktopEnvironment;

class DisplayModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvarin-display-modes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The folder above the journal is not created here, so writing the journal has to create it.
    journal_ = root_ / "Kelvarin" / "display-restore.json";
    displays_ = X11DisplayConfig::open(desktop_.display());
    ASSERT_TRUE(displays_);
    const auto online = displays_->onlineDisplays();
    // With exactly one display online, main_ is unambiguous; addModes also uses it as the RandR
    // output id.
    ASSERT_EQ(online.size(), 1u);
    main_ = online[0].id;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives 0 × 0 when the display has no current mode, so a comparison fails instead of
  // dereferencing an empty optional.
  std::pair<std::int64_t, std::int64_t> currentSize() {
    const auto mode = displays_->currentMode(main_);
    return mode ? std::pair{mode->width, mode->height} : std::pair<std::int64_t, std::int64_t>{0, 0};
  }
  // The framebuffer, as a new client sees it.
  std::pair<int, int> framebuffer() {
    // Xlib fills in the screen size when a connection is set up, so a connection opened before the
    // switch could still give the old size.
    Display* display = XOpenDisplay(desktop_.display().c_str());
    std::pair<int, int> size{DisplayWidth(display, 0), DisplayHeight(display, 0)};
    XCloseDisplay(display);
    return size;
  }
  // Adds modes of one size at several rates to the connected output.
  void addModes(int width, int height, std::initializer_list<int> rates) {
    Display* display = XOpenDisplay(desktop_.display().c_str());
    const Window root = DefaultRootWindow(display);
    for (const int rate : rates) {
      XRRModeInfo info{};
      const std::string name = "test-" + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate);
      info.width = width;
      info.height = height;
      info.hSyncStart = width + 48;
      info.hSyncEnd = width + 80;
      info.hTotal = width + 160;
      info.vSyncStart = height + 3;
      info.vSyncEnd = height + 8;
      info.vTotal = height + 30;
      // The refresh rate is the dot clock divided by the total pixels per frame, blanking
      // included. For 1000 × 700 at 60 Hz that is 1160 × 730 × 60 = 50,808,000.
      info.dotClock = static_cast<unsigned long>(info.hTotal) * info.vTotal * rate;
      info.name = const_cast<char*>(name.c_str());
      info.nameLength = name.size();
      // Creating a mode only makes it known to the server; the output offers it once it is added
      // there.
      XRRAddOutputMode(display, main_, XRRCreateMode(display, root, &info));
    }
    // Waits until the server has handled the requests, so a helper started next finds the modes.
    XSync(display, False);
    XCloseDisplay(display);
  }
  platform::ProcessOutput runHelper(const std::vector<std::string>& arguments) {
    return platform::ProcessRunner::run(KELVARIN_HOST_PROGRAM, arguments,
                                        {.environment = {"DISPLAY=" + desktop_.display()},
                                         .timeout = std::chrono::seconds(30)});
  }

  // Declared before displays_, so it is destroyed after the connection to its server.
  DesktopEnvironment desktop_{{.windowManager = false, .server = DesktopEnvironment::Server::dummyXorg}};
  std::unique_ptr<X11DisplayConfig> displays_;
  std::uint32_t main_ = 0;
  fs::path root_;
  fs::path journal_;
};

TEST_F(DisplayModesTest, AMatchSwitchesTheOutputAndRestoreBringsItBack) {
  ASSERT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
  DisplayModeController controller(*displays_, journal_);
  const auto first = controller.matchClientResolution(main_, 1280, 800, std::nullopt);
  EXPECT_TRUE(first.applied) << first.message.str();
  EXPECT_EQ(first.message.str(), "已自动适配分辨率至 1280×800（断开后自动还原）");
  EXPECT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1280, 800}));
  EXPECT_EQ(framebuffer(), (std::pair<int, int>{1280, 800}));
  EXPECT_TRUE(fs::exists(journal_));

  // Larger than the first mode: the framebuffer grows with it. The saved mode stays the first one.
  const auto second = controller.matchClientResolution(main_, 2048, 1536, std::nullopt);
  EXPECT_TRUE(second.applied);
  // The mode just before this match was 1280 wide; 1920 shows that a second match does not
  // overwrite what restore returns to.
  EXPECT_EQ(second.originalWidth, 1920);
  EXPECT_EQ(framebuffer(), (std::pair<int, int>{2048, 1536}));

  const auto restored = controller.restoreOriginalMode(main_);
  EXPECT_TRUE(restored.applied);
  EXPECT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
  EXPECT_EQ(framebuffer(), (std::pair<int, int>{1920, 1080}));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(DisplayModesTest, AKilledProcessIsRecoveredFromItsJournalByTheNext) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own connection, because two processes sharing one X socket would mix up
    // their requests and replies.
    auto displays = X11DisplayConfig::open(desktop_.display());
    DisplayModeController controller(*displays, journal_);
    const bool applied = displays && controller.matchClientResolution(main_, 1280, 800, std::nullopt).applied;
    const char answer = applied ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child has tried the switch. The parent's write end is closed, so a child that
  // dies early yields end of file, not a hang.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(answer, 'y');
  // SIGKILL lets no destructor run, so the switched mode outlives the process and only the journal
  // can undo it.
  EXPECT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1280, 800}));

  DisplayModeController next(*displays_, journal_);
  EXPECT_EQ(next.recoverFromJournal(), 1);
  EXPECT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(DisplayModesTest, TheHelperFormsAsProcesses) {
  const std::string id = std::to_string(main_);
  const auto get = runHelper({"--get-display-mode", id});
  EXPECT_EQ(get.exitStatus, 0);
  EXPECT_EQ(get.standardOutput, "1920 1080 1920 1080\n");
  // This id fits in 32 bits but belongs to no display, so it tests the lookup rather than number
  // parsing.
  const auto missing = runHelper({"--get-display-mode", "4000000000"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.standardOutput, "");

  addModes(1000, 700, {60, 120});
  // No mode runs at 100 Hz: 120 is 20 away and 60 is 40 away, so the nearer 120 is expected.
  EXPECT_EQ(runHelper({"--set-display-mode", id, "1000", "700", "1000", "700", "100"}).exitStatus, 0);
  const auto mode = displays_->currentMode(main_);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1000);
  EXPECT_NEAR(mode->refreshRate, 120, 0.5);
  EXPECT_EQ(runHelper({"--set-display-mode", id, "1234", "567", "1234", "567", "60"}).exitStatus, 2);
  // A refused size must leave the earlier mode in place.
  EXPECT_EQ(displays_->currentMode(main_)->width, 1000);

  // The launchers' side: the running helper reads the mode back.
  platform::SystemProcessLauncher launcher;
  ::setenv("DISPLAY", desktop_.display().c_str(), 1);
  // The same four numbers the helper prints, without the trailing newline.
  EXPECT_EQ(DisplayModeHelper::describeMode(KELVARIN_HOST_PROGRAM, main_, launcher), "1000 700 1000 700");
  EXPECT_EQ(DisplayModeHelper::launchSetMode(KELVARIN_HOST_PROGRAM, main_, 1920, 1080, 1920, 1080, 0, launcher), 0);
  EXPECT_EQ(currentSize(), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
}

TEST(DisplayModeHelperLimitTest, AHangingHelperGivesNoAnswerAfterTheLimit) {
  char pattern[] = "/tmp/kelvarin-helper-stub-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path stub = fs::path(pattern) / "hanging-helper";
  // With exec, sleep takes over the shell's process, so ending that process leaves no sleeping
  // child behind.
  std::ofstream(stub) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(stub, fs::perms::owner_all);
  platform::SystemProcessLauncher launcher;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(DisplayModeHelper::describeMode(stub, 1, launcher, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(DisplayModeHelper::launchSetMode(stub, 1, 1, 1, 1, 1, 0, launcher, std::chrono::milliseconds(300)),
            DisplayModeHelper::timedOut);
  // Two limits of 300 ms add up to 0.6 s; 20 s leaves room for a slow machine yet is well below
  // the stub's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace kelvarin
