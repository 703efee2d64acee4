// The text-focus watcher on AT-SPI2: a GTK 3 client on a private session bus (which starts its own
// accessibility bus) and a private Xvfb desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinPlatform/Linux/AtspiTextFocusSource.h"
#include "Support/DesktopEnvironment.h"
#include "Support/Eventually.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Gives each test its own desktop, session bus and home, and runs one GTK client at a time whose
// named widget takes the focus. The source under test lives in this process, so the bus address
// has to be in the process's own environment as well as in the client's.
class AtspiTextFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      // A desktop that cannot start is turned into a fatal failure, so the rest of the set-up and
      // the test body are skipped.
      desktop = std::make_unique<testing::DesktopEnvironment>();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-focus-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    home = pattern;
    // Bus, runtime folder and home of this test alone, for it and for the client.
    environment = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(), "NO_AT_BRIDGE="};
    // The bus gets the private environment because the services it starts, the accessibility bus
    // among them, inherit it.
    bus = testing::spawnProcess("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"}, "", true,
                                environment);
    address = bus.waitForLine("unix:", 10s);
    // Added only now, as the address is not known until the bus has printed it; clients started
    // later receive it.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override {
    // The client goes before the bus it talks to, and both before the folder they use.
    client.stop();
    bus.stop();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // Replaces the current client, so the earlier widget is gone before the new one appears.
  void focus(const std::string& widget, const std::string& position = "100,100") {
    client.stop();
    client = start(widget, position);
  }
  // Hands the process to the caller instead of storing it in `client`, which lets a test keep a
  // second application running beside the focused one.
  ChildProcess start(const std::string& widget, const std::string& position) {
    ChildProcess process = testing::spawnProcess("/usr/bin/python3", {KELVARIN_TEXT_FOCUS_CLIENT, widget, position},
                                                 desktop->display(), true, environment);
    process.waitForLine("ready", 20s);
    return process;
  }

  // Polls until the watcher reports what `matches` wants, as the host's 0.3-second poll would; the last
  // report, in the coordinates of `area`.
  template <typename Predicate>
  TextFocusPayload waitFor(TextFocusWatcher& watcher, Predicate matches, std::optional<platform::InputRect> area = {}) {
    // On a timeout this still returns the last report, so callers check the payload again after
    // the wait.
    TextFocusPayload payload;
    test::eventually([&] {
      payload = watcher.current(area.value_or(display));
      return matches(payload);
    }, 20s, 50ms);
    return payload;
  }

  std::unique_ptr<testing::DesktopEnvironment> desktop;
  std::filesystem::path home;
  std::vector<std::string> environment;
  ChildProcess bus;
  ChildProcess client;
  std::string address;
  const platform::InputRect display{0, 0, 1600, 600};
};

TEST_F(AtspiTextFocusTest, EntryPasswordAndButton) {
  platform::AtspiTextFocusSource source(1000ms, desktop->display());
  TextFocusWatcher watcher(source);

  focus("entry");
  auto payload = waitFor(watcher, [](const TextFocusPayload& p) { return p.active && p.caret; });
  EXPECT_TRUE(payload.active);
  ASSERT_TRUE(payload.caret);
  // Caret positions are fractions of the area asked about, so a caret inside it lies between 0 and
  // 1.
  EXPECT_GT(payload.caret->x, 0);
  EXPECT_LT(payload.caret->x + payload.caret->width, 1);
  EXPECT_FALSE(payload.isSecure);

  focus("password");
  payload = waitFor(watcher, [](const TextFocusPayload& p) { return p.isSecure == true; });
  EXPECT_TRUE(payload.active);
  EXPECT_EQ(payload.isSecure, true);

  focus("button");
  payload = waitFor(watcher, [](const TextFocusPayload& p) { return !p.active; });
  // Compares the whole payload, so a caret or a secure mark left from the password field would
  // fail.
  EXPECT_EQ(payload, TextFocusPayload{.active = false});
}

TEST_F(AtspiTextFocusTest, TheCaretIsPlacedOnTheMainMonitorWhenAnotherLiesLeftOfIt) {
  desktop->setMonitors({{"LEFT", 0, 0, 800, 600, false}, {"MAIN", 800, 0, 800, 600, true}});
  platform::AtspiTextFocusSource source(1000ms, desktop->display());
  TextFocusWatcher watcher(source);
  // The window lies 100 points into the main monitor, at root x 900.
  focus("entry", "900,100");
  // The main monitor's own coordinates, with its top left corner at 0,0 although it begins at root
  // x 800.
  const platform::InputRect main{0, 0, 800, 600};
  const auto payload = waitFor(watcher, [](const TextFocusPayload& p) { return p.caret.has_value(); }, main);
  ASSERT_TRUE(payload.caret);
  // The window starts at 900 - 800 = 100 in the main monitor, and 100 / 800 = 0.125, so the caret
  // must lie right of that. Were the monitor's offset not subtracted, 900 / 800 = 1.125 would
  // break the upper bound below.
  EXPECT_GT(payload.caret->x, 100.0 / 800);
  EXPECT_LT(payload.caret->x, 0.5);
  EXPECT_GT(payload.caret->y, 100.0 / 600);
}

TEST_F(AtspiTextFocusTest, AnApplicationWithoutTheFocusIsNotAsked) {
  // An application that answers nothing (stopped), started first so it comes first among the applications.
  ChildProcess stalled = start("entry", "500,100");
  ::kill(stalled.pid(), SIGSTOP);
  focus("entry");
  // The 20 s timeout is well above the 10 s allowed below, so waiting on the stopped application
  // even once would show in the time taken.
  platform::AtspiTextFocusSource source(std::chrono::milliseconds(20'000), desktop->display());
  TextFocusWatcher watcher(source);
  // Started after the focused client is ready, so its start-up does not count.
  const auto begun = std::chrono::steady_clock::now();
  const auto payload = waitFor(watcher, [](const TextFocusPayload& p) { return p.active && p.caret; });
  const auto took = std::chrono::steady_clock::now() - begun;
  ::kill(stalled.pid(), SIGCONT);
  EXPECT_TRUE(payload.active && payload.caret);
  EXPECT_LT(took, 10s) << "the stopped application was waited for";
}

// Needs no fixture: with both variables gone the source has no session bus to reach, and the
// watcher must report an inactive payload instead of throwing. They are unset here because the
// fixture's SetUp puts them into this same process.
TEST(AtspiTextFocusWithoutBus, ReportsNothingFocused) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  platform::AtspiTextFocusSource source;
  TextFocusWatcher watcher(source);
  EXPECT_EQ(watcher.current({0, 0, 1600, 600}), TextFocusPayload{.active = false});
}

}  // namespace
}  // namespace kelvarin
