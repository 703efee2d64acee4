// kelvarin-host started without --headless on a private Xvfb desktop: its mark docks in the system tray,
// or stands in a small window of its own when no tray runs; headless it shows nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include "DesktopEnvironment.h"
#include "HostProcess/HostProgram.h"
#include "Support/Eventually.h"
#include "XDesktop.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include "BuildPaths.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
constexpr auto limit = std::chrono::seconds(30);
constexpr const char* listening = R"(listening on 127\.0\.0\.1: control tcp/\d+  media udp/\d+)";

std::vector<std::string> hostArguments(bool headless) {
  std::vector<std::string> arguments{"--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0", "--no-audio"};
  if (headless) arguments.insert(arguments.begin(), "--headless");
  return arguments;
}

unsigned long parentOf(Display* display, unsigned long window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

class HostUIProgramTest : public ::testing::Test {
 protected:
  void expectStartedAndEndsOnSignal(HostProgram& host) {
    EXPECT_TRUE(host.waitForLine(Stream::out, listening, limit))
        << host.text(Stream::out) << host.text(Stream::err);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(limit), 0) << host.text(Stream::err);
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  kelvarin::testing::XDesktop x11{desktop.display()};
};

TEST_F(HostUIProgramTest, TheMarkDocksInTheSystemTray) {
  auto tray = kelvarin::testing::spawnProcess(
      "/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
      desktop.display(), false);
  const Atom selection = XInternAtom(x11.display(), "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x11.display(), selection) != None; }, limit));

  HostProgram host(KELVARIN_HOST_PROGRAM, hostArguments(false), desktop.display());
  // Inside the tray: a square, not a window of its own at the root.
  ASSERT_TRUE(eventually(
      [&] {
        const auto icon = x11.findWindow("Kelvarin");
        return icon && icon->width == icon->height && icon->y >= 0 && icon->y < 24 &&
               parentOf(x11.display(), icon->window) != DefaultRootWindow(x11.display());
      },
      limit, std::chrono::milliseconds(50)))
      << host.text(Stream::out) << host.text(Stream::err);
  expectStartedAndEndsOnSignal(host);
}

TEST_F(HostUIProgramTest, WithoutATrayTheMarkStandsInItsOwnWindowAndHeadlessShowsNothing) {
  {
    HostProgram host(KELVARIN_HOST_PROGRAM, hostArguments(false), desktop.display());
    ASSERT_TRUE(eventually(
        [&] {
          const auto icon = x11.findWindow("Kelvarin");
          return icon && icon->width == 32 && icon->height == 32 && icon->x == 1280 - 40 && icon->y == 8;
        },
        limit, std::chrono::milliseconds(50)))
        << host.text(Stream::out) << host.text(Stream::err);
    expectStartedAndEndsOnSignal(host);
  }
  EXPECT_TRUE(eventually([&] { return !x11.findWindow("Kelvarin"); }, limit));

  HostProgram headless(KELVARIN_HOST_PROGRAM, hostArguments(true), desktop.display());
  EXPECT_TRUE(headless.waitForLine(Stream::out, listening, limit)) << headless.text(Stream::err);
  EXPECT_FALSE(x11.findWindow("Kelvarin"));
  headless.signal(SIGTERM);
  EXPECT_EQ(headless.waitForExit(limit), 0);
}

}  // namespace
}  // namespace kelvarin::test
