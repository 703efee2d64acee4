// Window frames, displays and the pointer in the global space when the main monitor is not at the X
// screen's top-left corner: a second monitor lies to its left.
#include <gtest/gtest.h>

#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "Support/DesktopEnvironment.h"
#include "Support/DesktopWaits.h"
#include "Support/XDesktop.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::DesktopEnvironment;
using testing::waitUntil;

// This is also the main monitor's x on the X screen, so a global x is the X screen's x minus 800.
// The y values are the same in both spaces, since both monitors start at y 0.
constexpr int kLeftWidth = 800;

TEST(X11MainMonitorOriginTest, FramesDisplaysAndThePointerAreMeasuredFromTheMainMonitor) {
  DesktopEnvironment desktop({.width = 1600, .height = 600});
  desktop.setMonitors({{"LEFT", 0, 0, kLeftWidth, 600, false}, {"MAIN", kLeftWidth, 0, 800, 600, true}});
  testing::XDesktop x11(desktop.display());
  const auto windows = platform::X11WindowSystem::open(desktop.display());
  const auto displays = platform::X11DisplayConfig::open(desktop.display());
  ASSERT_TRUE(windows && displays);

  // The count must reach two first, or the loop below could pass over a partial list.
  ASSERT_TRUE(waitUntil([&] { return windows->displays().size() == 2; }));
  for (const auto& display : windows->displays()) {
    SCOPED_TRACE(display.id);
    EXPECT_EQ(display.bounds.x, display.isMain ? 0 : -kLeftWidth);
    EXPECT_EQ(display.bounds.y, 0);
  }
  // The display configuration has to give the same origins as the window system: 0 for the
  // primary, -800 for the other.
  for (const auto& display : displays->onlineDisplays()) {
    SCOPED_TRACE(display.name);
    EXPECT_EQ(display.x, display.primary ? 0 : -kLeftWidth);
  }

  auto client = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "400x300+900+100", "--managed", "--name", "on-main"});
  const auto id = static_cast<platform::WindowID>(std::stoul(client.waitForLine("ready ", 10s).substr(6)));
  ASSERT_TRUE(waitUntil([&] { return windows->window(id).has_value(); }));
  // The expected frame comes from where the window really is, not from the requested 900,100,
  // because a window manager may place it elsewhere.
  const auto root = x11.place(id);
  ASSERT_TRUE(root);
  const auto frame = windows->window(id)->frame;
  EXPECT_EQ(frame.x, root->x - kLeftWidth);
  EXPECT_EQ(frame.y, root->y);

  // Global 50,60 has to arrive as 850,60 on the X screen.
  windows->moveResize(id, {50, 60, 400, 300});
  EXPECT_TRUE(waitUntil([&] {
    const auto moved = x11.place(id);
    return moved && moved->x == kLeftWidth + 50 && moved->y == 60;
  }));
  // Reading the frame back must undo the offset: 850 - 800 = 50.
  EXPECT_TRUE(waitUntil([&] { return windows->window(id)->frame.x == 50; }));

  // Global 10,20 lies on the main monitor, at 810,20 on the X screen.
  windows->warpPointer({10, 20});
  EXPECT_TRUE(waitUntil([&] {
    const auto at = windows->pointerLocation();
    return at && at->x == 10 && at->y == 20;
  }));
}

}  // namespace
}  // namespace kelvarin
