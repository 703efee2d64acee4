// kelvarin-host started without --headless on a private Xvfb desktop: its mark docks in the system tray,
// or stands in a small window of its own when no tray runs; headless it shows nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "DesktopEnvironment.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinHost/HostMenuBar.h"
#include "Support/Eventually.h"
#include "Support/PngDecoding.h"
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

  // A system tray at the top right of the desktop, as a panel would offer one.
  kelvarin::testing::ChildProcess startTray() {
    return kelvarin::testing::spawnProcess(
        "/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        desktop.display(), false);
  }
  bool trayRuns() {
    const Atom selection = XInternAtom(x11.display(), "_NET_SYSTEM_TRAY_S0", False);
    return eventually([&] { return XGetSelectionOwner(x11.display(), selection) != None; }, limit);
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  kelvarin::testing::XDesktop x11{desktop.display()};
};

TEST_F(HostUIProgramTest, TheMarkDocksInTheSystemTray) {
  auto tray = startTray();
  ASSERT_TRUE(trayRuns());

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

// The mean colour of the bright pixels (text and marks, not the tinted ground under them) of a rectangle of
// RGBA rows `stride` pixels wide, each point `scale` × `scale` pixels; the rectangle is given in points.
kelvarin::testing::ScreenColour brightColour(const std::vector<std::uint8_t>& rgba, int stride, int scale, int x, int y,
                                             int width, int height) {
  constexpr int bright = 110;
  kelvarin::testing::ScreenColour sum;
  int count = 0;
  for (int row = y * scale; row < (y + height) * scale; ++row) {
    for (int column = x * scale; column < (x + width) * scale; ++column) {
      const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(row) * stride + column) * 4;
      if (std::max({p[0], p[1], p[2]}) < bright) continue;
      sum.r += p[0];
      sum.g += p[1];
      sum.b += p[2];
      ++count;
    }
  }
  if (count == 0) return {};
  return {sum.r / count, sum.g / count, sum.b / count};
}

TEST_F(HostUIProgramTest, TheControlWindowOpenedFromTheIconShowsTheHostListeningAsThePreviewDoes) {
  // The preview draws a listening host's window: its status pill reads "可被连接" in lime.
  const std::filesystem::path previews = std::filesystem::temp_directory_path() / ("kelvarin-pill-" + std::to_string(getpid()));
  std::filesystem::create_directories(previews);
  {
    HostProgram preview(KELVARIN_HOST_PROGRAM, {"--render-ui-preview", previews.string()}, desktop.display());
    ASSERT_EQ(preview.waitForExit(limit), 0) << preview.text(Stream::err);
  }
  std::ifstream file(previews / "host-idle.png", std::ios::binary);
  const auto idle = kelvarin::testing::decodePNG(Bytes(std::istreambuf_iterator<char>(file), {}));
  std::filesystem::remove_all(previews);
  ASSERT_EQ(idle.width, 760) << "two pixels per point";

  auto tray = startTray();
  ASSERT_TRUE(trayRuns());
  HostProgram host(KELVARIN_HOST_PROGRAM, hostArguments(false), desktop.display());
  ASSERT_TRUE(host.waitForLine(Stream::out, listening, limit)) << host.text(Stream::err);
  std::optional<kelvarin::testing::XDesktop::Place> icon;
  ASSERT_TRUE(eventually(
      [&] {
        icon = x11.findWindow("Kelvarin");
        return icon && icon->width == icon->height &&
               parentOf(x11.display(), icon->window) != DefaultRootWindow(x11.display());
      },
      limit));
  x11.movePointer(icon->x + icon->width / 2, icon->y + icon->height / 2);
  x11.click(1);
  const auto window = HostMenuBar::placement({icon->x, icon->y, icon->width, icon->height}, {0, 0, 1280, 720}, 380,
                                             600, HostMenuBar::iconGap);

  // The right part of the pill, in points from the window's corner: its text has the pill's colour.
  constexpr int pillX = 310, pillY = 21, pillWidth = 48, pillHeight = 18;
  const auto expected = brightColour(idle.rgba, idle.width, 2, pillX, pillY, pillWidth, pillHeight);
  kelvarin::testing::ScreenColour shown;
  const bool matches = eventually(
      [&] {
        const auto pixels = x11.readRGBA(window.x, window.y, 380, 600);
        shown = brightColour(pixels, 380, 1, pillX, pillY, pillWidth, pillHeight);
        return std::abs(shown.r - expected.r) < 30 && std::abs(shown.g - expected.g) < 30 &&
               std::abs(shown.b - expected.b) < 30;
      },
      limit, std::chrono::milliseconds(100));
  EXPECT_TRUE(matches) << "pill " << shown.r << "," << shown.g << "," << shown.b << "; the preview's " << expected.r
                       << "," << expected.g << "," << expected.b;
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(limit), 0) << host.text(Stream::err);
}

}  // namespace
}  // namespace kelvarin::test
