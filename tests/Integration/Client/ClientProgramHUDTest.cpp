// kelvarin-client as a process on a private Xvfb desktop against a scripted host in this process, which
// records everything the client sends: a drag that ends at the top edge still ends at the host, ten quick
// clicks on the bar act ten times, a menu left open for six seconds is still there and its item acts, Escape
// closes an open menu without reaching the host, files hovering over the window bring up the drop hint (and a
// view-only session refuses them), and the window is named in UTF-8.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "ProgramProcess.h"
#include "XDesktop.h"
#include "XdndDrop.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using testing::ScreenColour;
using testing::XDesktop;
constexpr auto kProgramLimit = 30s;

// The disconnect button's coral, and the drop hint's lime wash over a black picture.
bool isCoral(const std::uint8_t* p) { return p[0] > 200 && p[1] > 80 && p[1] < 140 && p[2] > 60 && p[2] < 120; }
bool limeWashed(const ScreenColour& c) { return c.g > 20 && c.r > 15 && c.g > c.b + 12; }

class ClientProgramHUDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // The client connected to `host` and live: its window on screen and the stream asked for.
  std::optional<XDesktop::Place> startClient(ScriptedHost& host) {
    client = std::make_unique<testing::ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM,
        std::vector<std::string>{"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
                                 std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio", "--fps",
                                 "30"},
        testing::ProgramProcess::Options{.display = desktop.display()});
    screen = std::make_unique<XDesktop>(desktop.display());
    if (!screen->waitForWindow("Kelvarin", kProgramLimit)) return std::nullopt;
    if (!client->waitForLine(testing::ProgramProcess::Stream::out, "decoder ready: .*", kProgramLimit)) return std::nullopt;
    // The first second's statistics are counted: the bar's statistics line, which the bar is centred with, has
    // its figures from then on instead of dashes.
    if (!client->waitForLine(testing::ProgramProcess::Stream::out, R"(\d+\.\d fps, .*)", kProgramLimit)) {
      return std::nullopt;
    }
    // The window takes the stream's shape and is centred again: where it is once it stays there.
    std::optional<XDesktop::Place> place;
    const auto same = [](const XDesktop::Place& a, const XDesktop::Place& b) {
      return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    const bool settled = testing::waitUntil([&] {
      const auto before = screen->findWindow("Kelvarin");
      std::this_thread::sleep_for(300ms);
      place = screen->findWindow("Kelvarin");
      return before && place && same(*before, *place) &&
             std::abs(static_cast<double>(place->width) / place->height - 16.0 / 9.0) < 0.02;
    }, kProgramLimit);
    return settled ? place : std::nullopt;
  }

  std::vector<InputEvent> inputs(ScriptedHost& host, InputEventKind kind) {
    std::vector<InputEvent> found;
    for (const auto& m : host.receivedOfKind(ControlKind::input)) {
      if (m.get<ControlKind::input>().kind == kind) found.push_back(m.get<ControlKind::input>());
    }
    return found;
  }

  // The centre of the bar's last control, the coral disconnect button (window pixels); none while the bar
  // is not shown. The other controls are 25 pixels apart to its left: 16 points wide, 9 apart.
  std::optional<std::pair<int, int>> coralCentre(const XDesktop::Place& window) {
    const int stripHeight = 60;
    const auto pixels = screen->readRGBA(window.x, window.y, window.width, stripHeight);
    long sumX = 0, sumY = 0, count = 0;
    for (int y = 0; y < stripHeight; ++y) {
      for (int x = 0; x < window.width; ++x) {
        if (isCoral(&pixels[(static_cast<std::size_t>(y) * window.width + x) * 4])) {
          sumX += x;
          sumY += y;
          ++count;
        }
      }
    }
    if (count < 20) return std::nullopt;
    return std::make_pair(static_cast<int>(sumX / count), static_cast<int>(sumY / count));
  }

  // Rests the pointer on the bar's control `controlsLeft` places left of the coral button and waits until
  // the client shows that control hovered (its icon dimmed) on a bar that has stopped moving: the client
  // then knows the pointer is on its bar, which stays up however long it is left. Before that the bar may
  // be sliding in or out (it hides a few seconds after the stream starts), or still changing width as
  // the session's state comes in (the bar is centred), and a click could miss. Where the control is
  // (window pixels), or none.
  std::optional<std::pair<int, int>> pointAtBarControl(const XDesktop::Place& window, int controlsLeft) {
    const auto hovered = [&](const std::pair<int, int>& at) {
      // A control's icon is drawn in full white, or at 0.8 of it under the pointer.
      const auto pixels = screen->readRGBA(window.x + at.first - 8, window.y + at.second - 8, 16, 16);
      int brightest = 0;
      for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        brightest = std::max({brightest, static_cast<int>(pixels[i]), static_cast<int>(pixels[i + 1]),
                              static_cast<int>(pixels[i + 2])});
      }
      return brightest > 150 && brightest < 235;
    };
    std::optional<std::pair<int, int>> pointedAt;
    const bool resting = testing::waitUntil([&] {
      const auto coral = coralCentre(window);
      if (!coral) return false;
      const std::pair<int, int> control{coral->first - controlsLeft * 25, coral->second};
      if (pointedAt != control) {
        screen->movePointer(window.x + control.first, window.y + control.second);
        pointedAt = control;
        return false;
      }
      return hovered(control) && coralCentre(window) == coral;
    }, kProgramLimit);
    return resting ? pointedAt : std::nullopt;
  }

  ScreenColour colourAt(const XDesktop::Place& window, int x, int y) {
    return screen->averageColour(window.x + x - 8, window.y + y - 8, 16);
  }

  testing::DesktopEnvironment desktop{testing::DesktopEnvironment::Options{.width = 1400, .height = 900}};
  std::unique_ptr<XDesktop> screen;
  std::unique_ptr<testing::ProgramProcess> client;
};

TEST_F(ClientProgramHUDTest, ADragEndingAtTheTopEdgeEndsAtTheHost) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  // The bar is up (the stream just started): a remote window dragged from the middle to the top edge.
  screen->movePointer(window->x + window->width / 2, window->y + window->height / 2);
  screen->pressButton(1, true);
  for (int step = 1; step <= 8; ++step) {
    screen->movePointer(window->x + window->width / 2, window->y + window->height / 2 - (window->height / 2 - 2) * step / 8);
  }
  screen->pressButton(1, false);
  ASSERT_TRUE(testing::waitUntil([&] { return inputs(host, InputEventKind::mouseUp).size() == 1; }, kProgramLimit))
      << "mouseDown=" << inputs(host, InputEventKind::mouseDown).size()
      << " mouseDrag=" << inputs(host, InputEventKind::mouseDrag).size() << "\n"
      << client->transcript();
  EXPECT_EQ(inputs(host, InputEventKind::mouseDown).size(), 1u);
  EXPECT_GE(inputs(host, InputEventKind::mouseDrag).size(), 1u);
  EXPECT_NEAR(*inputs(host, InputEventKind::mouseUp).front().y, 2.0 / window->height, 2.0 / window->height);
}

TEST_F(ClientProgramHUDTest, TenQuickClicksOnTheBarActTenTimes) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  // The privacy eye: ten controls to the left of the disconnect button.
  ASSERT_TRUE(pointAtBarControl(*window, 10)) << client->transcript();
  // A quick burst: every press and release reaches the window before it draws again.
  for (int i = 0; i < 10; ++i) {
    XTestFakeButtonEvent(screen->display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(screen->display(), 1, False, CurrentTime);
  }
  XSync(screen->display(), False);
  EXPECT_TRUE(testing::waitUntil([&] { return host.countOf(ControlKind::privacyScreen) == 10; }, kProgramLimit))
      << host.countOf(ControlKind::privacyScreen) << " of 10\n"
      << client->transcript();
  EXPECT_TRUE(inputs(host, InputEventKind::mouseDown).empty());
}

TEST_F(ClientProgramHUDTest, AMenuLeftOpenKeepsTheBarAndItsItemActs) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  // The display menu: eleven controls to the left of the disconnect button.
  const auto icon = pointAtBarControl(*window, 11);
  ASSERT_TRUE(icon) << client->transcript();
  const int menuX = icon->first;
  screen->click(1);
  const auto clicked = std::chrono::steady_clock::now();
  // The menu hangs below its icon: its first item is the first line of white text there (its section
  // header above it is grey). The rows of that line, once drawn.
  const int top = icon->second + 12;
  const int height = std::min(window->height - top, 200);
  const auto firstItem = [&]() -> std::optional<std::pair<int, int>> {
    const auto pixels = screen->readRGBA(window->x + menuX, window->y + top, 150, height);
    std::optional<int> firstRow;
    std::optional<int> lastRow;
    for (int y = 0; y < height && !(lastRow && *lastRow < y - 1); ++y) {
      int white = 0;
      for (int x = 0; x < 150; ++x) {
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * 150 + x) * 4];
        if (p[0] > 215 && p[1] > 215 && p[2] > 215) ++white;
      }
      if (white > 0) {
        if (!firstRow) firstRow = y;
        lastRow = y;
      }
    }
    if (!firstRow) return std::nullopt;
    return std::make_pair(*firstRow, *lastRow);
  };
  ASSERT_TRUE(testing::waitUntil([&] { return firstItem().has_value(); }, kProgramLimit))
      << "no menu below the bar\n" << client->transcript();
  // Well past the time after which an unused bar hides, counted from the click: the menu is still there.
  std::this_thread::sleep_until(clicked + 6s);
  const auto item = firstItem();
  ASSERT_TRUE(item) << "the menu went after six seconds\n" << client->transcript();
  screen->movePointer(window->x + menuX + 40, window->y + top + (item->first + item->second) / 2);
  screen->click(1);
  ASSERT_TRUE(testing::waitUntil([&] { return host.countOf(ControlKind::virtualDisplayRequest) == 1; }, kProgramLimit))
      << client->transcript();
  const auto request = host.receivedOfKind(ControlKind::virtualDisplayRequest).front().get<ControlKind::virtualDisplayRequest>();
  EXPECT_EQ(request.action, VirtualDisplayAction::create);
  EXPECT_EQ(request.width, 1920);
  EXPECT_TRUE(inputs(host, InputEventKind::mouseDown).empty());
  EXPECT_TRUE(inputs(host, InputEventKind::mouseUp).empty());
}

TEST_F(ClientProgramHUDTest, FilesHoveringBringUpTheDropHint) {
  const auto file = std::filesystem::temp_directory_path() / ("kelvarin-hover-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "hello";
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  const auto left = [&] { return colourAt(*window, 60, window->height / 2); };
  ASSERT_FALSE(limeWashed(left()));
  {
    testing::XdndSource source(desktop.display(), window->window, {file});
    EXPECT_EQ(source.hover(kProgramLimit), true) << client->transcript();
    EXPECT_TRUE(testing::waitUntil([&] { return limeWashed(left()); }, kProgramLimit));
    source.leave();
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !limeWashed(left()); }, kProgramLimit));
  std::filesystem::remove(file);
}

TEST_F(ClientProgramHUDTest, AViewOnlySessionRefusesDraggedFiles) {
  const auto file = std::filesystem::temp_directory_path() / ("kelvarin-refused-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "hello";
  StreamInfo info = ScriptedHost::streamInfo();
  info.accessMode = AccessMode::viewOnly;
  ScriptedHost host({.grantedAccess = AccessMode::viewOnly, .streamInfo = info});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  testing::XdndSource source(desktop.display(), window->window, {file});
  EXPECT_EQ(source.hover(kProgramLimit), false) << client->transcript();
  EXPECT_FALSE(source.drop(5s));
  EXPECT_FALSE(limeWashed(colourAt(*window, 60, window->height / 2)));
  std::filesystem::remove(file);
}

TEST_F(ClientProgramHUDTest, TheWindowIsNamedInUTF8) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  Display* display = screen->display();
  const auto property = [&](const char* name) -> std::pair<std::string, std::string> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::pair<std::string, std::string> found;
    if (XGetWindowProperty(display, window->window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr) {
      char* typeName = XGetAtomName(display, type);
      found = {typeName, std::string(reinterpret_cast<const char*>(data), count)};
      XFree(typeName);
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  const std::string title = "Kelvarin — Scripted Mac";
  ASSERT_TRUE(testing::waitUntil([&] { return property("_NET_WM_NAME").second.rfind(title, 0) == 0; }, kProgramLimit))
      << property("_NET_WM_NAME").first << " " << property("_NET_WM_NAME").second;
  EXPECT_EQ(property("_NET_WM_NAME").first, "UTF8_STRING");
  // What a window manager that reads only WM_NAME shows: the same title, not its bytes taken as Latin-1.
  const auto name = property("WM_NAME");
  EXPECT_EQ(name.first, "UTF8_STRING");
  EXPECT_EQ(name.second.rfind(title, 0), 0u) << name.second;
}

TEST_F(ClientProgramHUDTest, EscapeClosesAnOpenMenuAndNeverReachesTheHost) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  const auto window = startClient(host);
  ASSERT_TRUE(window) << client->transcript();
  // The display menu, eleven controls to the left of the disconnect button, hangs below its icon; its
  // items are white text there.
  const auto icon = pointAtBarControl(*window, 11);
  ASSERT_TRUE(icon) << client->transcript();
  const int menuX = icon->first;
  const int top = icon->second + 12;
  const int height = std::min(window->height - top, 200);
  const auto menuShown = [&] {
    const auto pixels = screen->readRGBA(window->x + menuX, window->y + top, 150, height);
    int white = 0;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      if (pixels[i] > 215 && pixels[i + 1] > 215 && pixels[i + 2] > 215) ++white;
    }
    return white > 20;
  };
  ASSERT_FALSE(menuShown());
  screen->click(1);
  ASSERT_TRUE(testing::waitUntil(menuShown, kProgramLimit)) << client->transcript();

  // Escape closes the menu and stays here: the next key typed is the first the host receives.
  constexpr std::uint32_t kEscapeKey = 53, kAKey = 0;
  screen->tapKey(XK_Escape);
  EXPECT_TRUE(testing::waitUntil([&] { return !menuShown(); }, kProgramLimit)) << "the menu stayed open";
  const auto keyCodes = [&](InputEventKind kind) {
    std::vector<std::uint32_t> codes;
    for (const auto& event : inputs(host, kind)) codes.push_back(event.keyCode.value_or(~0u));
    return codes;
  };
  screen->tapKey(XK_a);
  ASSERT_TRUE(testing::waitUntil([&] { return !keyCodes(InputEventKind::keyUp).empty() && keyCodes(InputEventKind::keyUp).back() == kAKey; },
                                 kProgramLimit))
      << client->transcript();
  EXPECT_EQ(keyCodes(InputEventKind::keyDown), std::vector<std::uint32_t>{kAKey})
      << "Escape pressed while the menu was open reached the host";
  // With no menu open, Escape is the remote desktop's.
  screen->tapKey(XK_Escape);
  EXPECT_TRUE(testing::waitUntil([&] { return keyCodes(InputEventKind::keyDown).back() == kEscapeKey; }, kProgramLimit));
}

}  // namespace
}  // namespace kelvarin::test
