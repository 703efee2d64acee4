// The HUD over a live session on a private Xvfb desktop: a real click (XTest) on a control in the top strip
// fires its action at the host, a click in the picture reaches the host as input, and with the HUD hidden
// the strip belongs to the picture.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"
#include "Integration/Client/CannedVideo.h"
#include "Integration/Client/LiveSessionSupport.h"
#include "DesktopEnvironment.h"
#include "PrivateInputMethod.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/FilePicker.h"
#include "KelvarinClient/HUDWiring.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"

#include <algorithm>
#include <fstream>
#include <regex>

// X11 last: its macros would clash with the names above.
#include "HUDPointer.h"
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
    desktop = openLiveDesktop(1400, 900);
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

  void startSession(ScriptedHost& host, std::shared_ptr<FilePicker> picker = nullptr) {
    sessionsStarted() += 1;
    session = makeLiveSession(host, mainQueue, decoders, picker);
    hud = wireHUD(session, mainQueue, picker);
    window = &static_cast<platform::SDLSessionWindow&>(session->window());
    loop = std::make_unique<platform::SDLEventLoop>(mainQueueInstance);
    session->window().show();
    session->connect();
  }

  // The pointer on the window: each motion, press and release handled by SDL and drawn by the HUD when done.
  testing::HUDPointer pointer() {
    return testing::HUDPointer(x.get(), window->videoWindow()->window(), *loop, *hud, kHUDLimit);
  }
  // Puts the pointer at a point of the window and lets the loop handle the motion.
  void moveTo(double windowX, double windowY) {
    ASSERT_TRUE(pointer().moveTo(windowX, windowY)) << "the motion to " << windowX << ", " << windowY;
  }
  void button(bool down) { ASSERT_TRUE(pointer().button(down)) << (down ? "the press" : "the release"); }
  // The control `id` once the HUD shows it where it stays (nothing of the HUD is sliding or fading in).
  std::optional<ui::HitMap::Entry> settledControl(const std::string& id) {
    std::optional<ui::HitMap::Entry> found;
    pointer().settle([&] { return (found = hudHitMap(*hud).control(id)).has_value(); }, "the control " + id);
    return found;
  }
  void click(double windowX, double windowY) {
    ASSERT_TRUE(pointer().click(windowX, windowY)) << "the click at " << windowX << ", " << windowY;
  }

  // A quick press and release, as a keyboard sends them.
  void tap(KeySym key) {
    const KeyCode code = XKeysymToKeycode(x.get(), key);
    XTestFakeKeyEvent(x.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(x.get(), code, False, CurrentTime);
    XSync(x.get(), False);
    loop->runUntil([] { return false; }, 50ms);
  }

  std::vector<InputEvent> inputsOfKind(ScriptedHost& host, InputEventKind kind) {
    std::vector<InputEvent> found;
    for (const auto& m : host.receivedOfKind(ControlKind::input)) {
      if (m.get<ControlKind::input>().kind == kind) found.push_back(m.get<ControlKind::input>());
    }
    return found;
  }
  // Live, with the bar drawn where it stays (slid in) and its figures measured.
  bool waitUntilLiveWithBar() {
    return pointer().settle([&] {
      return session->hudState().phase() == ClientSessionPhase::live() && session->hudState().hudVisible() &&
             session->hudState().fps().has_value() && hudHitMap(*hud).control("privacy").has_value();
    });
  }

  std::vector<InputEvent> presses(ScriptedHost& host) { return inputsOfKind(host, InputEventKind::mouseDown); }
  // The bar's statistics line as last drawn; empty while it is not drawn.
  std::string statisticsLine() {
    for (const auto& entry : hudHitMap(*hud).entries()) {
      if (entry.label.find(" fps · RTT ") != std::string::npos) return entry.label;
    }
    return {};
  }
  // Sessions (and so SDL's video) started in this process so far.
  static int& sessionsStarted() {
    static int count = 0;
    return count;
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
  ASSERT_TRUE(waitUntilLiveWithBar());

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

TEST_F(ClientHUDLiveTest, ADragFromThePictureEndsAtTheHostWhereverItIsReleased) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(waitUntilLiveWithBar());
  const int width = window->videoWindow()->drawableWidth();
  const int height = window->videoWindow()->drawableHeight();
  struct Case {
    const char* what;
    bool barShown;
    double endX, endY;
  };
  // Dragging a remote window to the top edge: with the bar hidden (the top edge must not bring it up under
  // the drag), and with the bar already shown; and a drag that ends over the open file drawer.
  for (const Case& c : {Case{"to the top edge, bar hidden", false, width / 2.0, 2},
                        Case{"onto the shown bar", true, width / 2.0, 20},
                        Case{"onto the open drawer", false, width - 100.0, height - 100.0}}) {
    const std::size_t ups = inputsOfKind(host, InputEventKind::mouseUp).size();
    session->hudState().hudVisible = c.barShown;
    session->hudState().showFileDrawer = std::string(c.what).find("drawer") != std::string::npos;
    moveTo(width / 2.0, height / 2.0);
    button(true);
    for (int step = 1; step <= 8; ++step) {
      moveTo(width / 2.0 + (c.endX - width / 2.0) * step / 8, height / 2.0 + (c.endY - height / 2.0) * step / 8);
    }
    button(false);
    ASSERT_TRUE(loop->runUntil([&] { return inputsOfKind(host, InputEventKind::mouseUp).size() == ups + 1; }, kHUDLimit))
        << c.what;
    const InputEvent up = inputsOfKind(host, InputEventKind::mouseUp).back();
    EXPECT_NEAR(*up.x, c.endX / width, 2.0 / width) << c.what;
    EXPECT_NEAR(*up.y, c.endY / height, 2.0 / height) << c.what;
    if (!c.barShown) {
      EXPECT_FALSE(session->hudState().hudVisible()) << c.what << ": the drag revealed the bar";
    }
  }
  EXPECT_EQ(presses(host).size(), 3u);
  EXPECT_GE(inputsOfKind(host, InputEventKind::mouseDrag).size(), 3u * 8);
}

TEST_F(ClientHUDLiveTest, AnOpenMenuKeepsTheBarAndItsItemActs) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(waitUntilLiveWithBar());
  const auto menu = hudHitMap(*hud).control("display");
  ASSERT_TRUE(menu);
  click(menu->rect.midX(), menu->rect.midY());
  ASSERT_TRUE(settledControl("刷新远端窗口列表"));
  // Well past the time after which an unused bar hides.
  loop->runUntil([] { return false; }, 6s);
  EXPECT_TRUE(session->hudState().hudVisible());
  const auto item = settledControl("刷新远端窗口列表");
  ASSERT_TRUE(item);
  click(item->rect.midX(), item->rect.midY());
  ASSERT_TRUE(loop->runUntil([&] { return host.countOf(ControlKind::requestWindowList) == 1; }, kHUDLimit));
  EXPECT_TRUE(presses(host).empty());
  EXPECT_TRUE(inputsOfKind(host, InputEventKind::mouseUp).empty());
}

TEST_F(ClientHUDLiveTest, TenQuickClicksActTenTimes) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(waitUntilLiveWithBar());
  const auto privacy = hudHitMap(*hud).control("privacy");
  ASSERT_TRUE(privacy);
  moveTo(privacy->rect.midX(), privacy->rect.midY());
  // Ten presses and releases in one burst, as a quick finger on a touchpad gives them.
  for (int i = 0; i < 10; ++i) {
    XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  }
  XSync(x.get(), False);
  EXPECT_TRUE(loop->runUntil([&] { return host.countOf(ControlKind::privacyScreen) == 10; }, kHUDLimit))
      << host.countOf(ControlKind::privacyScreen);
  EXPECT_TRUE(presses(host).empty());
}

TEST_F(ClientHUDLiveTest, ClicksAtOnePlaceKeepSwitchingTheCurtainAsItsBadgeComesAndGoes) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(waitUntilLiveWithBar());
  const auto privacy = hudHitMap(*hud).control("privacy");
  ASSERT_TRUE(privacy);
  const float atX = privacy->rect.midX();
  const float atY = privacy->rect.midY();
  // The host confirms each switch, so the bar shows the curtain's badge, then not, then again.
  constexpr int kClicks = 7;
  for (int i = 1; i <= kClicks; ++i) {
    click(atX, atY);
    ASSERT_TRUE(loop->runUntil([&] { return host.countOf(ControlKind::privacyScreen) == static_cast<std::size_t>(i); },
                               kHUDLimit))
        << "click " << i << " switched the curtain " << host.countOf(ControlKind::privacyScreen) << " times"
        << (session->hudState().relativePointerMode() ? ", and the relative pointer came on" : "");
    const bool up = host.receivedOfKind(ControlKind::privacyScreen).back().get<ControlKind::privacyScreen>().enabled;
    EXPECT_EQ(up, i % 2 == 1) << "click " << i;
    host.send(ControlMessage::privacyScreen(PrivacyScreenState{.enabled = up}));
    ASSERT_TRUE(pointer().settle(
        [&] { return session->hudState().privacyScreenEnabled() == up && hudHitMap(*hud).find("防窥中").has_value() == up; },
        "the curtain's badge"));
  }
  EXPECT_FALSE(session->hudState().relativePointerMode());
  EXPECT_TRUE(presses(host).empty());
}

TEST_F(ClientHUDLiveTest, EachIconShowsItsOwnHelpAndLosesItWhenThePointerLeaves) {
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host);
  ASSERT_TRUE(waitUntilLiveWithBar());
  const auto tooltip = [&]() -> std::optional<ui::HitMap::Entry> {
    for (const auto& e : hudHitMap(*hud).entries()) {
      if (e.id == "tooltip") return e;
    }
    return std::nullopt;
  };
  const auto shown = [&] { return tooltip() ? tooltip()->label : std::string(); };
  struct Case {
    const char* control;
    const char* help;
  };
  // From the display menu onto the eye next to it, and on along the bar: each help hangs below its own
  // icon, over none of the others, and goes as soon as the pointer moves on.
  std::string previous;
  for (const Case& c : {Case{"display", "显示器、虚拟屏、120Hz、HDR10 与 4:4:4"},
                        Case{"privacy", "开启远端防窥黑屏（物理屏变黑，本机仍可见）"},
                        Case{"diagnostics", "全链路延迟与画质诊断面板 (p50/p90/p99)"},
                        Case{"disconnect", "断开会话"}}) {
    const auto control = hudHitMap(*hud).control(c.control);
    ASSERT_TRUE(control) << c.control;
    moveTo(control->rect.midX(), control->rect.midY());
    if (!previous.empty()) {
      EXPECT_NE(shown(), previous) << "the help of the last icon stayed on " << c.control;
    }
    EXPECT_TRUE(loop->runUntil([&] { return shown() == c.help; }, 10s)) << c.control << " shows '" << shown() << "'";
    ASSERT_TRUE(tooltip());
    EXPECT_GE(tooltip()->rect.y, control->rect.maxY()) << c.control;
    previous = c.help;
  }
  // Resting there past the time an unused bar hides: the bar and the help stay.
  loop->runUntil([] { return false; }, 4s);
  EXPECT_TRUE(session->hudState().hudVisible());
  EXPECT_EQ(shown(), "断开会话");
  // Out of the window altogether: the help goes with the pointer.
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window->videoWindow()->window(), &info), SDL_TRUE);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.get(), info.info.x11.window, &attributes);
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(x.get(), info.info.x11.window, DefaultRootWindow(x.get()), attributes.width + 20, 40, &rootX,
                        &rootY, &child);
  XTestFakeMotionEvent(x.get(), -1, rootX, rootY, CurrentTime);
  XSync(x.get(), False);
  EXPECT_TRUE(loop->runUntil([&] { return !tooltip(); }, 10s)) << shown();
}

TEST_F(ClientHUDLiveTest, ReturnConfirmsTheFileChooser) {
  const auto folder = std::filesystem::temp_directory_path() / ("kelvarin-chooser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "picked.txt") << "x";
  auto picker = std::make_shared<FilePicker>(folder);
  ScriptedHost host({.streamInfo = ScriptedHost::streamInfo()});
  startSession(host, picker);
  ASSERT_TRUE(waitUntilLiveWithBar());
  session->hudState().onPickFilesToSend();
  const auto entry = settledControl("entry.picked.txt");
  ASSERT_TRUE(entry);
  click(entry->rect.midX(), entry->rect.midY());
  ASSERT_TRUE(loop->runUntil([&] { return picker->canConfirm(); }, kHUDLimit));

  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window->videoWindow()->window(), &info), SDL_TRUE);
  XSetInputFocus(x.get(), info.info.x11.window, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), XK_Return), True, CurrentTime);
  XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), XK_Return), False, CurrentTime);
  XSync(x.get(), False);
  EXPECT_TRUE(loop->runUntil(
      [&] {
        return !picker->isOpen() && session->hudState().statusToast() == "已加入加密传输队列（1 项，支持断点续传）";
      },
      kHUDLimit));
  // The key was the chooser's, its release too: the host heard neither. A click in the picture after them
  // reaches the host behind anything the window sent before it.
  click(window->videoWindow()->drawableWidth() / 2.0, window->videoWindow()->drawableHeight() / 2.0);
  ASSERT_TRUE(loop->runUntil([&] { return presses(host).size() == 1; }, kHUDLimit));
  for (const auto& m : host.receivedOfKind(ControlKind::input)) {
    EXPECT_NE(m.get<ControlKind::input>().kind, InputEventKind::keyDown);
    EXPECT_NE(m.get<ControlKind::input>().kind, InputEventKind::keyUp);
  }
  std::filesystem::remove_all(folder);
}

TEST_F(ClientHUDLiveTest, RetryAfterARefusedCodeAsksForItOverThePictureAndTheTypedCodeGetsIn) {
  ScriptedHost host({.accessCode = "654321"});  // the session's 482913 is refused
  startSession(host);
  const auto retry = settledControl("重试");
  ASSERT_TRUE(retry);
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

TEST_F(ClientHUDLiveTest, PacedTheCodeSheetTypesThroughTheLocalInputMethodAndThePictureGetsTheKeys) {
  // SDL looks for an input method once in a process, when its video starts first.
  if (sessionsStarted() > 0) GTEST_SKIP() << "needs a process of its own (ctest runs each test in one)";
  testing::PrivateInputMethod inputMethod(desktop->display(), "libpinyin");
  if (!inputMethod.running()) GTEST_SKIP() << "no input method to type through: " << inputMethod.failure();
  for (const std::string& entry : inputMethod.environment()) {
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ScriptedHost host({.accessCode = "654321", .streamInfo = ScriptedHost::streamInfo()});  // 482913 is refused
  startSession(host);
  // What the input method is composing, as SDL reports it to the window with the keyboard (an empty text:
  // the composition dropped).
  std::vector<std::string> composing;
  const SDL_EventFilter watch = [](void* seen, SDL_Event* event) {
    if (event->type == SDL_TEXTEDITING) static_cast<std::vector<std::string>*>(seen)->push_back(event->edit.text);
    return 0;
  };
  const auto composed = [&] {
    return std::any_of(composing.begin(), composing.end(), [](const std::string& text) { return !text.empty(); });
  };
  SDL_AddEventWatch(watch, &composing);
  const auto retry = settledControl("重试");
  ASSERT_TRUE(retry);
  click(retry->rect.midX(), retry->rect.midY());
  ASSERT_TRUE(loop->runUntil([&] { return hudHitMap(*hud).control("accessCode").has_value(); }, kHUDLimit));

  // The sheet's field has the keyboard: pinyin composes there as in any text field (Escape drops it).
  for (const KeySym key : {XK_n, XK_i}) tap(key);
  ASSERT_TRUE(loop->runUntil(composed, kHUDLimit)) << "nothing composed in the sheet";
  tap(XK_Escape);
  // The input method answers each key in its own time: a digit it took while "ni" was still composing
  // would pick a candidate instead of going into the field.
  ASSERT_TRUE(loop->runUntil([&] { return composing.back().empty(); }, kHUDLimit)) << composing.back();
  for (const KeySym key : {XK_6, XK_5, XK_4, XK_3, XK_2, XK_1, XK_Return}) tap(key);
  ASSERT_TRUE(loop->runUntil([&] { return session->hudState().phase() == ClientSessionPhase::live(); }, kHUDLimit))
      << toString(session->hudState().phase());
  ASSERT_TRUE(loop->runUntil([&] { return !hudHitMap(*hud).control("accessCode"); }, kHUDLimit));

  // The picture has the keyboard: the keys go to the host as they are, pinyin composes nothing.
  composing.clear();
  for (const KeySym key : {XK_n, XK_i, XK_space}) tap(key);
  ASSERT_TRUE(loop->runUntil([&] { return inputsOfKind(host, InputEventKind::keyDown).size() >= 3; }, kHUDLimit));
  SDL_DelEventWatch(watch, &composing);
  const auto keys = inputsOfKind(host, InputEventKind::keyDown);
  ASSERT_EQ(keys.size(), 3u);
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {{45, "n"}, {34, "i"}, {49, " "}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].keyCode, expected[i].first);
    EXPECT_EQ(keys[i].text, Text(expected[i].second));
  }
  EXPECT_TRUE(inputsOfKind(host, InputEventKind::text).empty());
  EXPECT_FALSE(composed()) << composing.back();
}

TEST_F(ClientHUDLiveTest, TheBarShowsOnlyFiguresOfRecentFrames) {
  constexpr int kWidth = 320, kHeight = 180;
  const auto frames = encodePictures({colourBars(kWidth, kHeight)}, 8);
  ASSERT_EQ(frames.size(), 8u);
  StreamInfo info = ScriptedHost::streamInfo();
  info.width = kWidth;
  info.height = kHeight;
  ScriptedHost host({.streamInfo = info, .videoConfig = cannedVideoConfig(frames, kWidth, kHeight)});
  startSession(host);
  ASSERT_TRUE(loop->runUntil(
      [&] {
        return session->hudState().phase() == ClientSessionPhase::live() && host.udpFlowReady() &&
               session->isDecoderConfigured();
      },
      kHUDLimit));
  // The diagnostics panel open keeps the bar on screen.
  session->hudState().showDiagnostics = true;

  // Frames, a burst every half second until the bar has shown a second with their delay.
  std::uint32_t nextFrame = 1;
  auto sentAt = std::chrono::steady_clock::time_point{};
  const std::regex measured(R"(H264 · \d+ fps · RTT \d+ms · E2E \d+ms · \d+\.\d Mbps · 丢包 \d+\.\d%)");
  ASSERT_TRUE(loop->runUntil(
      [&] {
        if (std::chrono::steady_clock::now() - sentAt >= 500ms) {
          for (const auto& frame : frames) host.sendFrameOverUDP(nextFrame++, frame.isKeyframe, frame.data);
          sentAt = std::chrono::steady_clock::now();
        }
        return std::regex_match(statisticsLine(), measured);
      },
      kHUDLimit))
      << statisticsLine();

  // Then the picture stays still: within a couple of seconds the delay reads as not measured, not as the burst's.
  const std::regex still(R"(H264 · 0 fps · RTT \d+ms · E2E — · 0\.0 Mbps · 丢包 0\.0%)");
  EXPECT_TRUE(loop->runUntil([&] { return std::regex_match(statisticsLine(), still); }, kHUDLimit))
      << statisticsLine();

  // The host goes away: while the client tries to reconnect, nothing is measured. (It stays away, so the
  // client is still reconnecting when a busy window thread gets to draw, however long that takes.)
  host.goAway();
  EXPECT_TRUE(loop->runUntil(
      [&] {
        return session->hudState().phase().kind == ClientSessionPhase::Case::reconnecting &&
               statisticsLine() == "H264 · — fps · RTT — · E2E — · — Mbps · 丢包 —";
      },
      kHUDLimit))
      << statisticsLine();
}

}  // namespace
}  // namespace kelvarin::test
