// kelvarin-client started with no target on a private Xvfb desktop, with private HOME and XDG folders: the
// launcher opens in its own window, with its minimum size in the window manager's size hints, and takes a
// device code typed at the keyboard.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "ProgramProcess.h"
#include "XDesktop.h"
#include "BuildPaths.h"

namespace kelvarin::testing {
namespace {

using namespace std::chrono_literals;

double distance(const ScreenColour& a, const ScreenColour& b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

class LauncherWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }
  DesktopEnvironment desktop{DesktopEnvironment::Options{.width = 1400, .height = 900}};
};

TEST_F(LauncherWindowTest, OpensWithItsSizeAndTakesATypedDeviceCode) {
  ProgramProcess client(KELVARIN_CLIENT_PROGRAM, {}, {.display = desktop.display()});
  XDesktop screen(desktop.display());
  const auto window = screen.waitForWindow("Kelvarin", 30s);
  ASSERT_TRUE(window) << client.transcript();
  EXPECT_GE(window->width, 980);
  EXPECT_GE(window->height, 640);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(screen.display(), window->window, &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 980);
  EXPECT_EQ(hints.min_height, 640);

  // The launcher drew its ink background (not a black, never-presented window).
  const auto middle = [&] {
    return screen.averageColour(window->x + window->width / 2 - 8, window->y + window->height / 2 - 8, 16);
  };
  ASSERT_TRUE(waitUntil([&] { return distance(middle(), ScreenColour{}) > 3; }, 30s)) << client.transcript();

  // Nine digits and Return with no relay set: the settings sheet comes up over the window's middle. The
  // field has the keyboard from the start.
  screen.setKeyboardFocus(window->window);
  for (const unsigned long key : {XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9}) screen.tapKey(key);
  const ScreenColour typed = middle();
  // A tap of Return: the press and release may land between two frames and must still count.
  screen.tapKey(XK_Return);
  EXPECT_TRUE(waitUntil([&] { return distance(middle(), typed) > 15; }, 30s)) << client.transcript();

  // A termination signal with only the launcher on screen ends the program.
  client.signal(SIGTERM);
  const auto status = client.waitForExit(30s);
  ASSERT_TRUE(status) << client.transcript();
  EXPECT_EQ(*status, 0) << client.transcript();
}

}  // namespace
}  // namespace kelvarin::testing
