// The HUD over a live session on a private Xvfb desktop: a real click (XTest) on a control in the top strip
// fires its action at the host, a click in the picture reaches the host as input, and with the HUD hidden
// the strip belongs to the picture.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"
#include "Integration/Client/LiveSessionSupport.h"
#include "DesktopEnvironment.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/HUDWiring.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"

// X11 last: its macros would clash with the names above.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kHUDLimit = 30s;

struct HUDDisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

class ClientHUDLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = std::make_unique<testing::DesktopEnvironment>(
        testing::DesktopEnvironment::Options{.width = 1400, .height = 900, .windowManager = true});
    setenv("DISPLAY", desktop->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    x.reset(XOpenDisplay(desktop->display().c_str()));
    ASSERT_TRUE(x);
  }
  void TearDown() override {
    hud.reset();
    if (session) releaseLiveSession(session, *loop);
    loop.reset();
    x.reset();
    desktop.reset();
  }

  void startSession(ScriptedHost& host) {
    session = makeLiveSession(host, mainQueue, decoders);
    hud = wireHUD(session, mainQueue);
    window = &static_cast<platform::SDLSessionWindow&>(session->window());
    loop = std::make_unique<platform::SDLEventLoop>(mainQueueInstance);
    session->window().show();
    session->connect();
  }

  void click(double windowX, double windowY) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window->videoWindow()->window(), &info), SDL_TRUE);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(x.get(), info.info.x11.window, DefaultRootWindow(x.get()), static_cast<int>(windowX),
                          static_cast<int>(windowY), &rootX, &rootY, &child);
    XTestFakeMotionEvent(x.get(), -1, rootX, rootY, CurrentTime);
    XSync(x.get(), False);
    loop->runUntil([] { return false; }, 100ms);  // the motion is handled (hover) before the press
    XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
    XSync(x.get(), False);
    loop->runUntil([] { return false; }, 100ms);
    XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
    XSync(x.get(), False);
  }

  // A quick press and release, as a keyboard sends them.
  void tap(KeySym key) {
    const KeyCode code = XKeysymToKeycode(x.get(), key);
    XTestFakeKeyEvent(x.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(x.get(), code, False, CurrentTime);
    XSync(x.get(), False);
    loop->runUntil([] { return false; }, 50ms);
  }

  std::vector<InputEvent> presses(ScriptedHost& host) {
    std::vector<InputEvent> found;
    for (const auto& m : host.receivedOfKind(ControlKind::input)) {
      const InputEvent& e = m.get<ControlKind::input>();
      if (e.kind == InputEventKind::mouseDown) found.push_back(e);
    }
    return found;
  }

  std::unique_ptr<testing::DesktopEnvironment> desktop;
  std::unique_ptr<Display, HUDDisplayCloser> x;
  MainQueue mainQueueInstance;
  std::shared_ptr<SerialQueue> mainQueue{&mainQueueInstance, [](SerialQueue*) {}};
  platform::LinuxVideoDecoderFactory decoders;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<HUDHost> hud;
  platform::SDLSessionWindow* window = nullptr;
  std::unique_ptr<platform::SDLEventLoop> loop;
};

TEST_F(ClientHUDLiveTest, StripClicksGoToTheHUDWhileShownAndToThePictureWhenHidden) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(loop->runUntil(
      [&] {
        return session->hudState().phase() == ClientSessionPhase::live() && session->hudState().hudVisible() &&
               hudHitMap(*hud).control("privacy").has_value();
      },
      kHUDLimit));

  // The privacy button of the top bar asks the host to black out its screen.
  const auto privacy = hudHitMap(*hud).control("privacy");
  click(privacy->rect.midX(), privacy->rect.midY());
  ASSERT_TRUE(loop->runUntil([&] { return !host.receivedOfKind(ControlKind::privacyScreen).empty(); }, kHUDLimit));
  EXPECT_TRUE(presses(host).empty());

  // A click in the picture is remote input.
  const int width = window->videoWindow()->drawableWidth();
  const int height = window->videoWindow()->drawableHeight();
  click(width / 2.0, height / 2.0);
  ASSERT_TRUE(loop->runUntil([&] { return presses(host).size() == 1; }, kHUDLimit));

  // Hidden, the strip is picture: a click 60 px from the top (inside the strip, below the edge that
  // reveals the bar) reaches the host.
  session->hudState().hudVisible = false;
  ASSERT_TRUE(loop->runUntil([&] { return !hudHitMap(*hud).control("privacy"); }, kHUDLimit));
  click(width / 2.0, 60);
  ASSERT_TRUE(loop->runUntil([&] { return presses(host).size() == 2; }, kHUDLimit));
  EXPECT_NEAR(*presses(host).back().y, 60.0 / height, 1.5 / height);
  EXPECT_EQ(host.receivedOfKind(ControlKind::privacyScreen).size(), 1u);
}

TEST_F(ClientHUDLiveTest, RetryAfterARefusedCodeAsksForItOverThePictureAndTheTypedCodeGetsIn) {
  ScriptedHost host({.accessCode = "654321"});  // the session's 482913 is refused
  startSession(host);
  ASSERT_TRUE(loop->runUntil([&] { return hudHitMap(*hud).control("重试").has_value(); }, kHUDLimit));
  const auto retry = hudHitMap(*hud).control("重试");
  click(retry->rect.midX(), retry->rect.midY());
  ASSERT_TRUE(loop->runUntil([&] { return hudHitMap(*hud).control("accessCode").has_value(); }, kHUDLimit));
  EXPECT_EQ(host.connectionCount(), 1) << "the refused code went out again";

  // A slip corrected with Backspace, then Return: every tap reaches the sheet, none the host.
  for (const KeySym key : {XK_6, XK_5, XK_9, XK_BackSpace, XK_4, XK_3, XK_2, XK_1}) tap(key);
  tap(XK_Return);
  ASSERT_TRUE(loop->runUntil([&] { return session->hudState().phase() == ClientSessionPhase::live(); }, kHUDLimit))
      << toString(session->hudState().phase());
  EXPECT_EQ(host.connectionCount(), 2);
  EXPECT_EQ(session->options().accessCode, "654321");
  ASSERT_TRUE(loop->runUntil([&] { return !hudHitMap(*hud).control("accessCode"); }, kHUDLimit));
  // The picture has the pointer again; nothing the sheet took went out before that click.
  click(window->videoWindow()->drawableWidth() / 2.0, window->videoWindow()->drawableHeight() / 2.0);
  ASSERT_TRUE(loop->runUntil([&] { return presses(host).size() == 1; }, kHUDLimit));
  for (const auto& m : host.receivedOfKind(ControlKind::input)) {
    const auto kind = m.get<ControlKind::input>().kind;
    EXPECT_TRUE(kind != InputEventKind::keyDown && kind != InputEventKind::keyUp && kind != InputEventKind::flagsChanged);
  }
}

}  // namespace
}  // namespace kelvarin::test
