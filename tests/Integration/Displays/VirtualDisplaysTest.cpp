/*
 * Creates virtual displays through VirtualDisplayManager on private X desktops and checks the
 * result through X11DisplayConfig and plain Xlib. Three situations are covered: a dummy Xorg with
 * a spare output, an Xvfb framebuffer wider than its declared monitor, and a desktop with no room.
 * Each test starts its own desktop first, then opens the display configuration the manager works
 * on. Checks read the server's state again after each change, partly over separate connections, so
 * they do not rest on the manager's own report alone.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DesktopEnvironment.h"
#include "KelvarinHostKit/VirtualDisplayManager.h"
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using platform::OnlineDisplay;
using platform::X11DisplayConfig;
using testing::DesktopEnvironment;

// Returns a copy from a fresh listing, or nothing once the display is gone, so it also serves to
// check removal.
std::optional<OnlineDisplay> online(platform::DisplayConfig& displays, std::uint32_t id) {
  for (const auto& display : displays.onlineDisplays()) {
    if (display.id == id) return display;
  }
  return std::nullopt;
}

// Opens a new connection for each reading because Xlib takes DisplayWidth and DisplayHeight from
// data sent at connection time; a connection held open could still give the size before a resize.
std::pair<int, int> framebuffer(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  std::pair<int, int> size{DisplayWidth(display, 0), DisplayHeight(display, 0)};
  XCloseDisplay(display);
  return size;
}

// The colour of one pixel of the root window.
unsigned long pixelAt(const std::string& name, int x, int y) {
  Display* display = XOpenDisplay(name.c_str());
  // The point has to lie inside the root window: the server answers a request outside it with a
  // BadMatch error, which Xlib's default handler turns into an exit.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  // The mask keeps the 24 colour bits, so padding bits cannot spoil a comparison. A missing image
  // reads as 0, which a caller waiting for red treats as not drawn yet.
  const unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0;
  if (image) XDestroyImage(image);
  XCloseDisplay(display);
  return pixel;
}

TEST(VirtualDisplaysTest, ASpareOutputIsLitWithTheClampedModeAndCaptured) {
  DesktopEnvironment desktop({.windowManager = false, .server = DesktopEnvironment::Server::dummyXorg});
  auto displays = X11DisplayConfig::open(desktop.display());
  ASSERT_TRUE(displays);
  VirtualDisplayManager manager(*displays);
  ASSERT_TRUE(manager.isSupported());

  // Odd sizes and a low rate show the clamping: 1921 × 1081 at 24 Hz comes back as 1920 × 1080 at
  // about 30 Hz.
  const auto first = manager.createVirtualDisplay(1921, 1081, 24, false, "Kelvarin Virtual Display");
  ASSERT_TRUE(first.displayID);
  EXPECT_EQ(first.width, 1920);
  EXPECT_EQ(first.height, 1080);
  const auto shown = online(*displays, *first.displayID);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Kelvarin Virtual Display");
  EXPECT_EQ(shown->x, 1920);
  EXPECT_EQ(shown->width, 1920);
  const auto mode = displays->currentMode(*first.displayID);
  ASSERT_TRUE(mode);
  EXPECT_NEAR(mode->refreshRate, 30, 0.5);
  // The new display sits to the right of the main one, so the framebuffer is 1920 + 1920 = 3840
  // wide and stays 1080 high.
  EXPECT_EQ(framebuffer(desktop.display()), (std::pair<int, int>{3840, 1080}));

  // A window placed there is on the framebuffer the capture reads.
  auto window = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                              {"--geometry", "200x200+2000+100", "--pattern", "solid:FF0000"});
  window.waitForLine("ready", std::chrono::seconds(20));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the middle of the window, which covers x 2000 to 2199 and y 100 to 299. As x 2100 is
  // beyond 1920, the pixel belongs to the virtual display.
  while (pixelAt(desktop.display(), 2100, 200) != 0xFF0000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(pixelAt(desktop.display(), 2100, 200), 0xFF0000u);
  window.stop();

  // Creating again removes the first display.
  const auto second = manager.createVirtualDisplay(1280, 800, 60, true, "Second");
  ASSERT_TRUE(second.displayID);
  EXPECT_EQ(online(*displays, *second.displayID)->name, "Second");
  const auto names = displays->onlineDisplays();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& d) { return d.name == "Kelvarin Virtual Display"; }),
            0);
  // Its smaller mode is a real mode of the output.
  const auto modes = displays->modes(*second.displayID);
  ASSERT_TRUE(modes);
  EXPECT_TRUE(std::any_of(modes->begin(), modes->end(), [](const auto& m) { return m.width == 640 && m.height == 400; }));
  // Switched from another connection (as the helper process does), the display reports its new size
  // under its own name, and back again.
  auto helper = X11DisplayConfig::open(desktop.display());
  ASSERT_TRUE(helper);
  for (const auto& [width, height] : {std::pair{640, 400}, std::pair{1280, 800}}) {
    // The init captures give the lambda ordinary copies of the structured bindings.
    const auto size = std::find_if(modes->begin(), modes->end(), [&, width = width, height = height](const auto& m) {
      return m.width == width && m.height == height;
    });
    ASSERT_NE(size, modes->end());
    EXPECT_EQ(helper->setMode(*second.displayID, *size).outcome, platform::ModeSwitchResult::Outcome::applied);
    // Read through the first connection although the helper's made the switch, so the change has
    // to reach a connection that did not ask for it.
    const auto resized = online(*displays, *second.displayID);
    ASSERT_TRUE(resized) << width;
    EXPECT_EQ(resized->name, "Second");
    EXPECT_EQ(resized->width, width);
    EXPECT_EQ(resized->height, height);
    EXPECT_EQ(displays->currentMode(*second.displayID)->width, width);
  }

  manager.destroyVirtualDisplay();
  EXPECT_EQ(displays->onlineDisplays().size(), 1u);
  // Destroying the display also gives back the framebuffer width it had added.
  EXPECT_EQ(framebuffer(desktop.display()), (std::pair<int, int>{1920, 1080}));
}

TEST(VirtualDisplaysTest, XvfbLargerThanItsMonitorDeclaresAMonitor) {
  DesktopEnvironment desktop({.width = 3840, .height = 1080, .windowManager = false});
  // Declares a monitor on the left half only, leaving 3840 - 1920 = 1920 pixels free. It is set
  // before the configuration is opened and the room is measured.
  desktop.setMonitors({{"main", 0, 0, 1920, 1080, true}});
  auto displays = X11DisplayConfig::open(desktop.display());
  ASSERT_TRUE(displays);
  const auto room = displays->virtualDisplayRoom();
  EXPECT_FALSE(room.spareOutput);
  EXPECT_EQ(room.freeWidth, 1920);

  VirtualDisplayManager manager(*displays);
  ASSERT_TRUE(manager.isSupported());
  // Fits the free area, as 1280 is within 1920 and 800 within 1080.
  const auto status = manager.createVirtualDisplay(1280, 800, 60, false, "Declared");
  ASSERT_TRUE(status.displayID);
  const auto shown = online(*displays, *status.displayID);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Declared");
  EXPECT_EQ(shown->x, 1920);
  EXPECT_EQ(shown->width, 1280);
  const auto mode = displays->currentMode(*status.displayID);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1280);
  EXPECT_NEAR(mode->refreshRate, 60, 0.01);

  // Too large for the spare framebuffer.
  EXPECT_THROW(manager.createVirtualDisplay(2560, 1440, 60, false, "Large"), KelvarinError);
  EXPECT_EQ(manager.activeDisplayID(), std::nullopt);
  EXPECT_FALSE(online(*displays, *status.displayID));
}

TEST(VirtualDisplaysTest, NoRoomIsNotSupportedAndSaysSo) {
  DesktopEnvironment desktop({.windowManager = false});
  auto displays = X11DisplayConfig::open(desktop.display());
  ASSERT_TRUE(displays);
  VirtualDisplayManager manager(*displays);
  EXPECT_FALSE(manager.isSupported());
  // Caught by hand instead of with EXPECT_THROW because the message is examined too. Searching
  // backwards from position 0 can match only at the start, so this tests the prefix and leaves the
  // reason after it open.
  try {
    manager.createVirtualDisplay(1920, 1080, 60, false, "Kelvarin Virtual Display");
    ADD_FAILURE() << "created";
  } catch (const KelvarinError& error) {
    EXPECT_EQ(error.description().rfind("virtual display unavailable: ", 0), 0u) << error.description();
  }
  // A refused request must leave the desktop with just its main display.
  EXPECT_EQ(displays->onlineDisplays().size(), 1u);
}

}  // namespace
}  // namespace kelvarin
