// kelvarin-client started with no target on a private Xvfb desktop, with private HOME and XDG folders: the
// launcher opens in its own window, with its minimum size in the window manager's size hints, takes a
// device code typed at the keyboard, acts on the first click after it starts without any input after it,
// and closes its settings sheet on Escape.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// Where the sidebar's "设置" row is, in window pixels: below the brand row and "我的设备".
constexpr int kSettingsRowX = 110;
constexpr int kSettingsRowY = 161;

class LauncherWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // The launcher started and drawn: its window once the sidebar's rows show. With `home`, the program's
  // folders are there (the test put a preferences file in it).
  std::optional<XDesktop::Place> startLauncher(const std::filesystem::path& home = {}) {
    client = std::make_unique<ProgramProcess>(KELVARIN_CLIENT_PROGRAM, std::vector<std::string>{},
                                              ProgramProcess::Options{.display = desktop.display(), .folder = home});
    const auto window = screen.waitForWindow("Kelvarin", 30s);
    if (!window) return std::nullopt;
    const auto drawn = [&] {
      // The settings row's text is lighter than the sidebar under it.
      const auto pixels = screen.readRGBA(window->x + 40, window->y + kSettingsRowY - 8, 120, 16);
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        if (pixels[i] > 120 && pixels[i + 1] > 120 && pixels[i + 2] > 120) return true;
      }
      return false;
    };
    if (!waitUntil(drawn, 30s)) return std::nullopt;
    return screen.place(window->window);
  }

  // How many pixels of the window-relative rectangle differ clearly from `before` (read the same way).
  int changedPixels(const XDesktop::Place& window, int x, int y, int width, int height,
                    const std::vector<std::uint8_t>& before) {
    const auto now = screen.readRGBA(window.x + x, window.y + y, width, height);
    int changed = 0;
    for (std::size_t i = 0; i + 3 < now.size() && i + 3 < before.size(); i += 4) {
      if (std::abs(now[i] - before[i]) + std::abs(now[i + 1] - before[i + 1]) + std::abs(now[i + 2] - before[i + 2]) > 60) {
        ++changed;
      }
    }
    return changed;
  }

  ScreenColour middle(const XDesktop::Place& window) {
    return screen.averageColour(window.x + window.width / 2 - 8, window.y + window.height / 2 - 8, 16);
  }

  // Ends the program and waits for its window to go.
  void stopLauncher() {
    client->signal(SIGTERM);
    ASSERT_TRUE(client->waitForExit(30s)) << client->transcript();
    ASSERT_TRUE(waitUntil([&] { return !screen.findWindow("Kelvarin"); }, 30s));
  }

  DesktopEnvironment desktop{DesktopEnvironment::Options{.width = 1400, .height = 900}};
  XDesktop screen{desktop.display()};
  std::unique_ptr<ProgramProcess> client;
};

TEST_F(LauncherWindowTest, OpensWithItsSizeAndTakesATypedDeviceCode) {
  client = std::make_unique<ProgramProcess>(KELVARIN_CLIENT_PROGRAM, std::vector<std::string>{},
                                            ProgramProcess::Options{.display = desktop.display()});
  const auto window = screen.waitForWindow("Kelvarin", 30s);
  ASSERT_TRUE(window) << client->transcript();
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
  ASSERT_TRUE(waitUntil([&] { return distance(middle(), ScreenColour{}) > 3; }, 30s)) << client->transcript();

  // Nine digits and Return with no relay set: the settings sheet comes up over the window's middle. The
  // field has the keyboard from the start.
  screen.setKeyboardFocus(window->window);
  for (const unsigned long key : {XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9}) screen.tapKey(key);
  const ScreenColour typed = middle();
  // A tap of Return: the press and release may land between two frames and must still count.
  screen.tapKey(XK_Return);
  EXPECT_TRUE(waitUntil([&] { return distance(middle(), typed) > 15; }, 30s)) << client->transcript();

  // A termination signal with only the launcher on screen ends the program.
  client->signal(SIGTERM);
  const auto status = client->waitForExit(30s);
  ASSERT_TRUE(status) << client->transcript();
  EXPECT_EQ(*status, 0) << client->transcript();
}

TEST_F(LauncherWindowTest, TheFirstClickAfterStartActsWithoutFurtherInput) {
  // One saved device: its card is the first in the grid, and its menu opens from a secondary click.
  constexpr int kCardX = 300, kCardY = 350;
  constexpr int kStarts = 6;
  int acted = 0;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    TemporaryFolder home;
    std::filesystem::create_directories(home.path() / "config" / "Kelvarin");
    std::ofstream(home.path() / "config" / "Kelvarin" / "preferences.json")
        << R"({"com.kelvarin.macos.recentHosts.v2":[{"mode":"relay","label":"123-456-789","host":"",)"
        << R"("controlPort":9500,"mediaPort":9501,"relayHost":"relay.example","relayPort":9502,)"
        << R"("deviceID":"123-456-789","lastConnected":1000}]})";
    const auto window = startLauncher(home.path());
    ASSERT_TRUE(window) << client->transcript();
    const auto under = [&] { return screen.readRGBA(window->x + kCardX, window->y + kCardY, 120, 40); };
    ASSERT_TRUE(waitUntil([&] { return changedPixels(*window, kCardX, kCardY, 120, 40, under()) == 0; }, 30s));
    const auto before = under();
    // The pointer comes to the card and clicks, and nothing follows: the card's menu opens where it was.
    screen.movePointer(window->x + kCardX, window->y + kCardY);
    screen.click(3);
    if (waitUntil([&] { return changedPixels(*window, kCardX, kCardY, 120, 40, before) > 200; }, 10s)) ++acted;
    stopLauncher();
  }
  EXPECT_EQ(acted, kStarts) << acted << " of " << kStarts << " first clicks were drawn without further input";
}

TEST_F(LauncherWindowTest, EscapeClosesAMenuAndThenTheSettingsSheet) {
  const auto window = startLauncher();
  ASSERT_TRUE(window) << client->transcript();
  const ScreenColour plain = middle(*window);
  screen.movePointer(window->x + kSettingsRowX, window->y + kSettingsRowY);
  screen.click(1);
  ASSERT_TRUE(waitUntil([&] { return distance(middle(*window), plain) > 15; }, 30s)) << client->transcript();
  const ScreenColour sheet = middle(*window);

  // The frame-rate picker ("60") opens its menu below it; Escape closes the menu and leaves the sheet.
  constexpr int kPickerX = 762, kPickerY = 178;
  constexpr int kMenuX = 720, kMenuY = 190, kMenuWidth = 160, kMenuHeight = 60;
  const auto below = screen.readRGBA(window->x + kMenuX, window->y + kMenuY, kMenuWidth, kMenuHeight);
  screen.movePointer(window->x + kPickerX, window->y + kPickerY);
  screen.click(1);
  ASSERT_TRUE(waitUntil([&] { return changedPixels(*window, kMenuX, kMenuY, kMenuWidth, kMenuHeight, below) > 300; }, 30s))
      << "no menu under the picker\n" << client->transcript();
  screen.tapKey(XK_Escape);
  EXPECT_TRUE(waitUntil([&] { return changedPixels(*window, kMenuX, kMenuY, kMenuWidth, kMenuHeight, below) < 40; }, 30s))
      << "the menu stayed";
  EXPECT_LT(distance(middle(*window), sheet), 6) << "the sheet went with the menu";

  // Escape again: the sheet closes.
  screen.tapKey(XK_Escape);
  EXPECT_TRUE(waitUntil([&] { return distance(middle(*window), plain) < 6; }, 30s)) << "the sheet stayed";
  stopLauncher();
}

}  // namespace
}  // namespace kelvarin::testing
