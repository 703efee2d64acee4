/*
 * Exercises the power code against real peers: a private D-Bus daemon with a fake logind on it, a
 * private X desktop, and a real child process. Calls go into SystemPowerControl,
 * PowerAssertionManager or LinuxPowerControl, and the tests read the effect at the far end, as
 * lines the fake logind prints, commands a fake launcher recorded, or state queried over a second
 * X connection. The bus address travels through the process environment, so StandInLogind has to
 * exist before the power object that should find it. X and process effects arrive late and are
 * polled for.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "Support/Eventually.h"
#include "DesktopEnvironment.h"
#include "KelvarinHostKit/PowerAssertionManager.h"
#include "KelvarinHostKit/SystemPowerControl.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"
#include "KelvarinPlatform/Linux/LinuxPowerControl.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using platform::LinuxPowerControl;
using testing::ChildProcess;
using testing::DesktopEnvironment;

constexpr auto kLineLimit = std::chrono::seconds(20);

using test::eventually;

// A private bus standing in for the system bus, with the logind stand-in on it. The test process's
// DBUS_SYSTEM_BUS_ADDRESS names it while this lives.
class StandInLogind {
 public:
  StandInLogind() {
    bus_ = testing::spawnProcess("dbus-daemon", {"--session", "--nofork", "--print-address"}, "");
    // The daemon picks its own address and prints it, so nothing can be pointed at the bus before
    // this line has been read.
    address_ = bus_.waitForLine("unix:", kLineLimit);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    service_ = testing::spawnProcess(KELVARIN_FAKE_LOGIN1_PROGRAM, {}, "", true,
                                     {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    // Waiting for the service's own line keeps a test from calling logind before it is there to
    // answer.
    service_.waitForLine("ready", kLineLimit);
  }
  // Stops the service before the bus it is connected to, the reverse of the start order.
  ~StandInLogind() {
    service_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Takes the next line the service prints, whatever it says. Lines are consumed in order, so an
  // unexpected extra call shows up as a mismatch in the next expectation.
  std::string nextCall() { return service_.waitForLine("", kLineLimit); }

 private:
  ChildProcess bus_;
  std::string address_;
  ChildProcess service_;
};

std::string trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The printed "false" is logind's "interactive" argument, which keeps it from asking the user for
// authorization. Each call is read back before the next is made, so the lines pair up with the
// actions.
TEST(PowerTest, EachActionCallsLogindWithoutAPrompt) {
  StandInLogind logind;
  auto power = std::make_shared<LinuxPowerControl>(std::string(":none"));
  platform::FakeProcessLauncher launcher;
  SystemPowerControl control(power, launcher);

  control.sleepSystem();
  EXPECT_EQ(trimmed(logind.nextCall()), "Suspend false");
  control.rebootSystem();
  EXPECT_EQ(trimmed(logind.nextCall()), "Reboot false");
  control.shutdownSystem();
  EXPECT_EQ(trimmed(logind.nextCall()), "PowerOff false");
  EXPECT_TRUE(power->lockSession());
  // Locking takes two calls: the session is looked up by this process's id, then the session
  // found, 7 here, is locked.
  EXPECT_EQ(trimmed(logind.nextCall()), "GetSessionByPID " + std::to_string(::getpid()));
  EXPECT_EQ(trimmed(logind.nextCall()), "LockSession 7");
  // With logind answering, the fallback tool must not have been started as well.
  EXPECT_TRUE(launcher.calls().empty());
}

TEST(PowerTest, WithoutTheBusTheServiceManagersToolRuns) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvarin-no-bus", 1);
  auto power = std::make_shared<LinuxPowerControl>(std::string(":none"));
  platform::FakeProcessLauncher launcher;
  SystemPowerControl control(power, launcher, {.systemctl = "/usr/bin/systemctl"});
  control.sleepSystem();
  control.rebootSystem();
  control.shutdownSystem();
  // Locking and inhibiting have no command to fall back on: they report failure and add nothing to
  // the launcher, which leaves the three calls counted below.
  EXPECT_FALSE(power->lockSession());
  EXPECT_EQ(power->inhibit("sleep:idle", "Kelvarin", "why", "block"), nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  const auto calls = launcher.calls();
  // Asserted, not just expected, because the lines below index the calls.
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].executable, "/usr/bin/systemctl");
    EXPECT_TRUE(calls[i].detached);
  }
  EXPECT_EQ(calls[0].arguments, std::vector<std::string>{"suspend"});
  EXPECT_EQ(calls[1].arguments, std::vector<std::string>{"reboot"});
  EXPECT_EQ(calls[2].arguments, std::vector<std::string>{"poweroff"});
}

class DesktopPowerTest : public ::testing::Test {
 protected:
  // desktop_ is declared before display_, so the server is up when this connects; the destructor
  // closes the connection before desktop_ goes away.
  DesktopPowerTest() : display_(XOpenDisplay(desktop_.display().c_str())) {}
  ~DesktopPowerTest() override { XCloseDisplay(display_); }

  int saverState() { return saverInfo().first; }
  // The saver's state and how long the server has seen no input (ms).
  std::pair<int, unsigned long> saverInfo() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info);
    // Both values are copied out before the structure is freed.
    const std::pair<int, unsigned long> result{info->state, info->idle};
    XFree(info);
    return result;
  }
  // Openbox answers desktop requests once it announces them.
  bool windowManagerAnnounces(const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTED", False), 0,
                           4096, False, XA_ATOM, &type, &format, &count, &after, &data) == Success && data) {
      const Atom wanted = XInternAtom(display_, name, False);
      // Xlib hands back 32-bit property items as an array of C long, which is 8 bytes wide on
      // 64-bit Linux, so stepping through it as 32-bit values would misread the atoms.
      const auto* atoms = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count && !found; ++i) found = static_cast<Atom>(atoms[i]) == wanted;
    }
    if (data) XFree(data);
    return found;
  }

  DesktopEnvironment desktop_;
  Display* display_;
};

// Two acquires must yield one inhibitor. The proof is in the order of lines: after the single
// "Inhibit" line the next one read is "InhibitorClosed", so a second "Inhibit" would fail there.
// One release undoes both acquires, and a further release is harmless.
TEST_F(DesktopPowerTest, TheAssertionHoldsOneInhibitorAndTheSaverOffUntilReleased) {
  StandInLogind logind;
  auto power = std::make_shared<LinuxPowerControl>(desktop_.display());
  XSetScreenSaver(display_, 1, 0, DontPreferBlanking, AllowExposures);
  // Makes sure the server has the 1 s timeout before the manager acts, since requests from
  // different connections have no fixed order.
  XSync(display_, False);
  {
    PowerAssertionManager manager(power);
    manager.acquire("Kelvarin active session(s)");
    manager.acquire("Kelvarin active session(s)");
    EXPECT_EQ(trimmed(logind.nextCall()), "Inhibit sleep:idle|Kelvarin|Kelvarin active session(s)|block");
    // Held off: no saver though the server has seen no input for well over the 1 s timeout.
    ASSERT_TRUE(eventually([&] { return saverInfo().second > 2500; }));
    EXPECT_EQ(saverState(), ScreenSaverOff);
    manager.release();
    EXPECT_EQ(trimmed(logind.nextCall()), "InhibitorClosed");
    EXPECT_TRUE(eventually([&] { return saverState() == ScreenSaverOn; }));
    manager.release();
  }
}

TEST_F(DesktopPowerTest, CapsLockWakeAndShowingDesktopActOnTheDesktop) {
  LinuxPowerControl power(desktop_.display());
  const auto showing = [&] {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Stays -1 while the property is absent or unreadable, so that case passes neither for 0
    // (windows shown) nor for 1 (desktop shown).
    long value = -1;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SHOWING_DESKTOP", False),
                           0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return value;
  };
  // Openbox publishes the state early in its start-up but drops requests until the start-up is through:
  // the first toggle is asked again (it reads the state each time, so a late answer is not undone).
  ASSERT_TRUE(eventually([&] { return windowManagerAnnounces("_NET_SHOWING_DESKTOP") && showing() == 0; }));
  bool shown = false;
  // At most ten requests with 2 s each, about 20 s in all. The return value alone does not end the
  // loop; the published state does.
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    EXPECT_TRUE(power.toggleShowingDesktop());
    shown = eventually([&] { return showing() == 1; }, std::chrono::seconds(2));
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(power.toggleShowingDesktop());
  EXPECT_TRUE(eventually([&] { return showing() == 0; }));

  // Compares with the state found at the start, so the test works whether Caps Lock was on or off,
  // and the second toggle puts it back.
  const bool before = power.capsLockOn();
  ASSERT_TRUE(power.toggleCapsLock());
  EXPECT_TRUE(eventually([&] { return power.capsLockOn() != before; }));
  ASSERT_TRUE(power.toggleCapsLock());
  EXPECT_TRUE(eventually([&] { return power.capsLockOn() == before; }));

  XForceScreenSaver(display_, ScreenSaverActive);
  XSync(display_, False);
  // The saver must be seen on first, or the wake below would pass without having done anything.
  ASSERT_TRUE(eventually([&] { return saverState() == ScreenSaverOn; }));
  EXPECT_TRUE(power.wakeDisplay());
  EXPECT_TRUE(eventually([&] { return saverState() == ScreenSaverOff; }));
}

// The children of this process that have ended but were not reaped.
int zombieChildren() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  // If /proc cannot be opened the condition is null at once and the count is 0.
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    // The entry "." leads to /proc/./stat, the system-wide statistics, whose first line has no
    // parenthesis and is skipped here.
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // The program name stands in parentheses and may itself hold spaces or a ")", so parsing
    // starts after the last one. For "812 (a) b) Z 800 ..." the rest is " Z 800 ...", giving state
    // Z and parent 800.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
        state == 'Z') {
      ++zombies;
    }
  }
  if (proc) ::closedir(proc);
  return zombies;
}

TEST(RunUtilityTest, ATerminatedToolLeavesNoZombie) {
  platform::SystemProcessLauncher launcher;
  SystemPowerControl control(std::make_shared<LinuxPowerControl>(std::string(":none")), launcher);
  const auto marker = std::filesystem::temp_directory_path() / ("kelvarin-utility-" + std::to_string(::getpid()));
  control.runUtility("/usr/bin/touch", {marker.string()});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // The file appears while the tool is still running, so its end and reaping are polled for
  // separately. The count covers all children of the test process, not just this tool.
  EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }));
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace kelvarin
