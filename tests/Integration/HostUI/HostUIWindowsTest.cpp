// The host's tray icon and windows on a private Xvfb desktop with openbox (and trayer as the system tray):
// docking, the stand-in window without a tray, the control window opened by a click on the icon and closed
// by a click elsewhere, its idleness, an instant click drawn without the pointer moving, and the approval
// prompt answered from the keyboard and the mouse.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinHost/ApprovalPrompt.h"
#include "KelvarinHost/HostMenuBar.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/HostUIWindows.h"
#include "KelvarinHost/HostUIViews.h"
#include "KelvarinHost/HostUIWiring.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/Linux/X11TrayIcon.h"
#include "XDesktop.h"

// Last: Xlib's macros clash with names above.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using platform::TrayIcon;
using testing::DesktopEnvironment;
using testing::XDesktop;
constexpr std::chrono::seconds wait{20};

// trayer docking icons along the top right of the screen, 24 pixels high.
testing::ChildProcess startTray(const DesktopEnvironment& desktop) {
  return testing::spawnProcess("/usr/bin/trayer",
                               {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                "--SetDockType", "true", "--SetPartialStrut", "true"},
                               desktop.display(), false);
}

Window parentOf(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

Window x11Window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE ? info.info.x11.window : 0;
}

bool hasFocus(HostContentWindow* window) {
  return window && (SDL_GetWindowFlags(window->window().window()) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

class HostUIWindowsTest : public ::testing::Test {
 protected:
  HostUIWindowsTest() {
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    // SDL's connection to this desktop lasts the whole test, as the program holds it.
    EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  ~HostUIWindowsTest() override {
    // Windows close before SDL lets go of the desktop.
    menuBar.reset();
    controlWindow.reset();
    tray.reset();
    loop.runUntil([] { return !HostContentWindow::anyOpen(); }, std::chrono::seconds(5));
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  void buildMenuBar(HostUIViewFactory views = plainHostUIViews()) {
    tray = platform::X11TrayIcon::open(MainQueue::shared());
    ASSERT_TRUE(tray);
    controlWindow = std::make_shared<SDLControlWindow>(std::move(views), state);
    menuBar = std::make_shared<HostMenuBar>(state, *tray, controlWindow, MonotonicClock::shared());
    menuBar->start();
  }

  void clickAt(int x, int y) {
    x11.movePointer(x, y);
    x11.click(1);
  }

  // The icon's middle, once the desktop has put it where it stays.
  std::pair<int, int> iconCentre() {
    const auto frame = tray->iconFrame();
    EXPECT_TRUE(frame);
    if (!frame) return {0, 0};
    return {frame->x + frame->width / 2, frame->y + frame->height / 2};
  }

  DesktopEnvironment desktop{DesktopEnvironment::Options{.width = 1280, .height = 720}};
  XDesktop x11{desktop.display()};
  HostWindowLoop loop;
  std::shared_ptr<HostUIState> state = std::make_shared<HostUIState>();
  std::unique_ptr<platform::X11TrayIcon> tray;
  std::shared_ptr<SDLControlWindow> controlWindow;
  std::shared_ptr<HostMenuBar> menuBar;
};

TEST_F(HostUIWindowsTest, TheIconDocksAndAClickOpensTheControlWindowUnderItThatAClickElsewhereCloses) {
  auto trayer = startTray(desktop);
  Display* display = x11.display();
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(loop.runUntil([&] { return XGetSelectionOwner(display, selection) != None; }, wait));
  // Somewhere else to click: a managed window in the lower left.
  auto other = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "300x200+40+460", "--managed",
                                                             "--name", "Elsewhere"});
  const auto elsewhere = x11.waitForWindow("Elsewhere", wait);
  ASSERT_TRUE(elsewhere);

  // The permissions are read again before the window shows.
  int probes = 0;
  state = std::make_shared<HostUIState>(HostUIState::Probes{.screenCapture = [&] {
    ++probes;
    return true;
  }});
  buildMenuBar();
  ASSERT_EQ(tray->placement(), TrayIcon::Placement::docked);
  // The tray took the icon in (it is no longer a child of the root), shows it in the screen's top right
  // corner, and gave it a square.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const auto frame = x11.place(tray->iconWindow());
        return parentOf(display, tray->iconWindow()) != DefaultRootWindow(display) && frame &&
               frame->width == frame->height && frame->width >= 16 && frame->y >= 0 && frame->y < 24 &&
               frame->x + frame->width <= 1280 && frame->x > 1280 - 100;
      },
      wait));
  probes = 0;  // the state read them once when it was made

  const auto icon = *tray->iconFrame();
  clickAt(icon.x + icon.width / 2, icon.y + icon.height / 2);
  ASSERT_TRUE(loop.runUntil([&] { return controlWindow->isOpen(); }, wait));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(state->fields().hasScreenRecording);

  // 380 × 600 under the icon, kept on the 1280-pixel screen (the icon sits at its right edge).
  const auto expected = HostMenuBar::placement(icon, {0, 0, 1280, 720}, 380, 600, HostMenuBar::iconGap);
  EXPECT_EQ(expected.x + expected.width, 1280);
  EXPECT_EQ(expected.y, icon.y + icon.height + HostMenuBar::iconGap);
  const Window window = x11Window(controlWindow->contentWindow()->window().window());
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const auto place = x11.place(window);
        return place && place->x == expected.x && place->y == expected.y && place->width == 380 &&
               place->height == 600;
      },
      wait))
      << "expected at " << expected.x << "," << expected.y;
  ASSERT_TRUE(loop.runUntil([&] { return hasFocus(controlWindow->contentWindow()); }, wait));

  // A click on the other window gives it the focus: the control window closes.
  clickAt(elsewhere->x + 150, elsewhere->y + 100);
  EXPECT_TRUE(loop.runUntil([&] { return !controlWindow->isOpen(); }, wait));

  // The icon opens it again, and a second click on the icon closes it.
  clickAt(icon.x + icon.width / 2, icon.y + icon.height / 2);
  ASSERT_TRUE(loop.runUntil([&] { return controlWindow->isOpen() && hasFocus(controlWindow->contentWindow()); }, wait));
  clickAt(icon.x + icon.width / 2, icon.y + icon.height / 2);
  EXPECT_TRUE(loop.runUntil([&] { return !controlWindow->isOpen(); }, wait));
  EXPECT_TRUE(loop.runUntil([&] { return !HostContentWindow::anyOpen(); }, wait));
}

TEST_F(HostUIWindowsTest, WithoutATrayTheIconStandsInAWindowOfItsOwnUntilATrayAppears) {
  buildMenuBar();
  ASSERT_EQ(tray->placement(), TrayIcon::Placement::standalone);
  Display* display = x11.display();
  // 32 × 32 in the top right corner, a top-level window, above the others.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const auto place = x11.place(tray->iconWindow());
        return place && place->width == 32 && place->height == 32 && place->x == 1280 - 32 - 8 && place->y == 8;
      },
      wait));
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, tray->iconWindow(), XInternAtom(display, "_NET_WM_STATE", False), 0, 16, False,
                     XA_ATOM, &type, &format, &count, &remaining, &data);
  std::vector<Atom> states;
  if (data) {
    states.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    XFree(data);
  }
  EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(display, "_NET_WM_STATE_ABOVE", False)), states.end());

  // A click on it opens the control window.
  clickAt(1280 - 8 - 16, 8 + 16);
  ASSERT_TRUE(loop.runUntil([&] { return controlWindow->isOpen(); }, wait));
  menuBar->closeControlWindow();

  // A tray starts: the icon moves into it; the tray ends: the window comes back.
  {
    auto trayer = startTray(desktop);
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return tray->placement() == TrayIcon::Placement::docked &&
                 parentOf(display, tray->iconWindow()) != DefaultRootWindow(display);
        },
        wait));
  }
  ASSERT_TRUE(loop.runUntil([&] { return tray->placement() == TrayIcon::Placement::standalone; }, wait));
  EXPECT_TRUE(loop.runUntil([&] { return x11.place(tray->iconWindow()).has_value(); }, wait));
}

TEST_F(HostUIWindowsTest, AnIdleControlWindowDrawsNothingUntilItsStateChanges) {
  buildMenuBar();
  menuBar->toggle();
  ASSERT_TRUE(controlWindow->isOpen());
  HostContentWindow* window = controlWindow->contentWindow();
  ASSERT_TRUE(loop.runUntil([&] { return window->framesDrawn() > 0; }, wait));
  // Settled: the opening frames (focus, exposure) are drawn and none is asked for.
  ASSERT_TRUE(loop.runUntil([&] { return hasFocus(window) && !window->hasFramePending(); }, wait));
  const std::uint64_t settled = window->framesDrawn();

  // Two seconds of nothing happening draw no frame.
  loop.runUntil([&] { return window->framesDrawn() != settled; }, std::chrono::seconds(2));
  EXPECT_EQ(window->framesDrawn(), settled);

  // A write to the state it shows draws it again.
  state->write(&HostUIFields::accessCode, std::string("271828"));
  EXPECT_TRUE(loop.runUntil([&] { return window->framesDrawn() > settled; }, wait));
  EXPECT_TRUE(window->hitMap().find("访问码 271828"));
}

TEST_F(HostUIWindowsTest, AnInstantClickIsDrawnWithoutThePointerMoving) {
  state->write(&HostUIFields::accessCode, std::string("271828"));
  // The program's own control window: its "显示" button reveals the code, which only the window holds.
  buildMenuBar(makeHostUIViews({}));
  menuBar->toggle();
  ASSERT_TRUE(controlWindow->isOpen());
  HostContentWindow* window = controlWindow->contentWindow();
  ASSERT_TRUE(loop.runUntil([&] { return hasFocus(window) && window->hitMap().control("reveal"); }, wait));
  const auto place = x11.place(x11Window(window->window().window()));
  ASSERT_TRUE(place);
  const auto reveal = *window->hitMap().control("reveal");
  EXPECT_EQ(reveal.label, "显示");
  // The pointer rests on the button and the window has drawn what that changes.
  ASSERT_TRUE(loop.runUntil([&] { return !window->hasFramePending(); }, wait));
  const std::uint64_t beforeMotion = window->framesDrawn();
  x11.movePointer(place->x + static_cast<int>(reveal.rect.midX()), place->y + static_cast<int>(reveal.rect.midY()));
  ASSERT_TRUE(loop.runUntil([&] { return window->framesDrawn() > beforeMotion && !window->hasFramePending(); }, wait));

  // Press and release in one batch, and no input after them: the code shows in clear.
  XTestFakeButtonEvent(x11.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x11.display(), 1, False, CurrentTime);
  XSync(x11.display(), False);
  EXPECT_TRUE(loop.runUntil(
      [&] {
        const auto shown = window->hitMap().control("reveal");
        return shown && shown->label == "隐藏";
      },
      wait))
      << "the button still reads " << window->hitMap().control("reveal")->label;
}

void closeFromWindowManager(XDesktop& desk, Window window) {
  // As the close button does: the window manager is asked to close the window.
  Display* display = desk.display();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = CurrentTime;
  close.xclient.data.l[1] = 2;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &close);
  XFlush(display);
}

TEST_F(HostUIWindowsTest, TheSetupWizardIsOneFixedWindowThatReturnItsButtonOrClosingOnlyHides) {
  int reads = 0;
  auto wizardState = std::make_shared<PermissionsWizardState>(PermissionsWizardState::Probes{.screenCapture = [&] {
    ++reads;
    return false;
  }});
  std::shared_ptr<SDLSetupWizardWindow> wizard;
  const auto views = plainHostUIViews({.closeWizard = [&wizard] { wizard->close(); }});
  wizard = std::make_shared<SDLSetupWizardWindow>(views, wizardState, QueueTaskScheduler::shared(), sharedMainQueue());
  const auto shownWithFocus = [&] { return wizard->isShown() && hasFocus(wizard->contentWindow()); };

  reads = 0;
  wizard->show();
  ASSERT_TRUE(loop.runUntil(shownWithFocus, wait));
  EXPECT_GE(reads, 1);  // read at once when shown
  EXPECT_TRUE(wizardState->isPolling());
  const auto place = x11.waitForWindow("Kelvarin 设置", wait);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->width, 760);
  EXPECT_EQ(place->height, 520);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x11.display(), place->window, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.max_width, 760);
  EXPECT_EQ(hints.max_height, 520);

  const struct {
    const char* name;
    std::function<void()> close;
  } closings[] = {
      {"Return", [&] { x11.tapKey(XK_Return); }},
      {"完成",
       [&] {
         const auto button = wizard->contentWindow()->hitMap().control("完成");
         ASSERT_TRUE(button);
         clickAt(place->x + static_cast<int>(button->rect.midX()), place->y + static_cast<int>(button->rect.midY()));
       }},
      {"the window manager", [&] { closeFromWindowManager(x11, place->window); }},
  };
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.name);
    closing.close();
    ASSERT_TRUE(loop.runUntil([&] { return !wizard->isShown(); }, wait));
    EXPECT_FALSE(wizardState->isPolling());
    EXPECT_TRUE(loop.runUntil([&] { return !x11.findWindow("Kelvarin 设置"); }, wait));
    // Shown again: the same window, polling again.
    wizard->show();
    ASSERT_TRUE(loop.runUntil(shownWithFocus, wait));
    EXPECT_TRUE(wizardState->isPolling());
    const auto again = x11.waitForWindow("Kelvarin 设置", wait);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->window, place->window);
  }
}

// MARK: Approval prompts

class ApprovalWindowTest : public HostUIWindowsTest {
 protected:
  struct Answer {
    int calls = 0;
    std::optional<AccessMode> access;
  };

  std::function<void(std::optional<AccessMode>)> record(Answer& answer) {
    return [&answer](std::optional<AccessMode> access) {
      ++answer.calls;
      answer.access = access;
    };
  }

  // The prompt on the screen, once it has the keyboard.
  HostContentWindow* focusedPrompt() {
    HostContentWindow* shown = nullptr;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          shown = presenter->contentWindow();
          return shown && shown->framesDrawn() > 0 && hasFocus(shown);
        },
        wait));
    return shown;
  }

  ~ApprovalWindowTest() override {
    prompt.reset();
    presenter.reset();
  }

  std::shared_ptr<SDLApprovalPresenter> presenter = std::make_shared<SDLApprovalPresenter>(plainHostUIViews());
  std::shared_ptr<ApprovalPrompt> prompt = std::make_shared<ApprovalPrompt>(presenter, state);
};

TEST_F(ApprovalWindowTest, ReturnGrantsTheFirstButtonsAccessEscapeAndClosingRefuse) {
  const struct {
    const char* name;
    AccessMode requested;
    std::function<void(XDesktop&, HostContentWindow&)> answer;
    std::optional<AccessMode> expected;
  } cases[] = {
      {"return, view only requested", AccessMode::viewOnly,
       [](XDesktop& desk, HostContentWindow&) { desk.tapKey(XK_Return); }, AccessMode::viewOnly},
      {"return, full control requested", AccessMode::fullControl,
       [](XDesktop& desk, HostContentWindow&) { desk.tapKey(XK_Return); }, AccessMode::fullControl},
      {"escape", AccessMode::fullControl,
       [](XDesktop& desk, HostContentWindow&) { desk.tapKey(XK_Escape); }, std::nullopt},
      {"closed by the window manager", AccessMode::viewOnly,
       [](XDesktop& desk, HostContentWindow& window) {
         closeFromWindowManager(desk, x11Window(window.window().window()));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    prompt->promptApproval("Pad", "iPadOS", "192.168.1.5", c.requested, 0, record(answer));
    EXPECT_EQ(answer.calls, 0);  // it returns at once; the answer comes later
    HostContentWindow* shown = focusedPrompt();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->hitMap().find("允许“Pad”远程连接此电脑？"));
    c.answer(x11, *shown);
    ASSERT_TRUE(loop.runUntil([&] { return answer.calls > 0; }, wait));
    EXPECT_EQ(answer.access, c.expected);
    // Gone from the screen, and answered once only.
    EXPECT_TRUE(loop.runUntil([&] { return !HostContentWindow::anyOpen(); }, wait));
    x11.tapKey(XK_Return);
    loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(answer.calls, 1);
  }
}

TEST_F(ApprovalWindowTest, TwoPromptsAreShownOneAtATimeInArrivalOrder) {
  Answer first;
  Answer second;
  prompt->promptApproval("First", "macOS", "10.0.0.1", AccessMode::fullControl, 0, record(first));
  prompt->promptApproval("Second", "iOS", "10.0.0.2", AccessMode::fullControl, 1, record(second));

  HostContentWindow* shown = focusedPrompt();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->hitMap().find("允许“First”远程连接此电脑？"));
  EXPECT_EQ(prompt->waitingCount(), 1u);
  x11.tapKey(XK_Return);
  ASSERT_TRUE(loop.runUntil([&] { return first.calls > 0; }, wait));
  EXPECT_EQ(first.access, AccessMode::fullControl);
  EXPECT_EQ(second.calls, 0);

  // The second follows; its second button, clicked, grants view only.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        shown = presenter->contentWindow();
        return shown && shown->hitMap().find("允许“Second”远程连接此电脑？") && hasFocus(shown);
      },
      wait));
  const auto button = shown->hitMap().control("仅允许观看（只读）");
  ASSERT_TRUE(button);
  const auto place = x11.place(x11Window(shown->window().window()));
  ASSERT_TRUE(place);
  clickAt(place->x + static_cast<int>(button->rect.midX()), place->y + static_cast<int>(button->rect.midY()));
  ASSERT_TRUE(loop.runUntil([&] { return second.calls > 0; }, wait));
  EXPECT_EQ(second.access, AccessMode::viewOnly);
  EXPECT_TRUE(loop.runUntil([&] { return !HostContentWindow::anyOpen(); }, wait));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

}  // namespace
}  // namespace kelvarin
