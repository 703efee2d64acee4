// The client on a private Xvfb desktop with Mesa's software GL: its real SDL window shows the colour
// bars a scripted host streams as H.264 (libx264) over encrypted UDP, and clicks and keys typed into
// the window through XTest reach the host as input events. The program itself closes on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>

#include "Client/ClientTestSupport.h"
#include "Integration/Client/CannedVideo.h"
#include "Integration/Client/LiveSessionSupport.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "ProgramProcess.h"
#include "StandInProgram.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"

// X11's headers come last: they define macros (CursorShape, …) that clash with our type names.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "BuildPaths.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;

// Two styles of test share these constants. The fixture tests run the client's session inside the
// test process against a scripted host, so a wait has to pump the SDL loop for the session to make
// progress, while a second X connection plays the user. The program tests start the built client
// as a child process and judge it by its output lines and exit status. In the first style the
// order is fixed: desktop and environment, then host, then session, then waiting until it is live
// before frames or input are sent.
constexpr int kStreamWidth = 640;
constexpr int kStreamHeight = 360;
constexpr int kFrames = 8;
// Allowed difference per colour channel, out of 255. H.264 is lossy and the picture is also
// converted and scaled on its way to the window, so exact values can't be expected.
constexpr int kBarTolerance = 24;
constexpr auto kLimit = 30s;

using testing::kBars;

// Lets a unique_ptr own the X connection. unique_ptr skips its deleter when it holds null, so a
// failed XOpenDisplay never reaches XCloseDisplay.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Holds one in-process client and its private desktop. SetUp prepares the desktop, but the session
// starts in startSession, because a test has to script its host first.
class ClientWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = std::make_unique<testing::DesktopEnvironment>(
        testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = true});
    // SDL runs in this process and reads these variables when it starts its video, so they must be
    // set before startSession creates a window. The final 1 overwrites a value left by an earlier
    // test or by the developer's own desktop.
    setenv("DISPLAY", desktop->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // A connection of the test's own, apart from SDL's, used to inject input and to ask where the
    // window is. If it fails, the assertion skips the test body, but TearDown still runs.
    x.reset(XOpenDisplay(desktop->display().c_str()));
    ASSERT_TRUE(x);
  }
  void TearDown() override {
    // The order matters. The session goes first because releasing it needs the loop, and it is
    // null when SetUp failed or a test never started one. The X connection closes before the
    // desktop goes, since XCloseDisplay still talks to the server.
    if (session) releaseLiveSession(session, *loop);
    loop.reset();
    x.reset();
    desktop.reset();
  }

  void startSession(ScriptedHost& host) {
    session = makeLiveSession(host, mainQueue, decoders);
    // The cast is unchecked: it relies on makeLiveSession giving the session an SDLSessionWindow.
    // The pointer is borrowed from the session and must not be used after the session is released.
    window = &static_cast<platform::SDLSessionWindow&>(session->window());
    // Set before the first frame can arrive, because the colour check reads the pixels back
    // through presentedPixels().
    window->videoWindow()->setKeepsPresentedPixels(true);
    // The loop is built on the same queue the session received through mainQueue, which is how
    // pumping it in runUntil lets the session's queued work run on the test's thread.
    loop = std::make_unique<platform::SDLEventLoop>(mainQueueInstance);
    session->window().show();
    session->connect();
  }

  // Where the window's content area is on the root window.
  std::pair<int, int> contentOrigin() {
    SDL_SysWMinfo info;
    // SDL requires the caller's version in the struct before the call, and SDL_GetWindowWMInfo
    // fails without it.
    SDL_VERSION(&info.version);
    EXPECT_EQ(SDL_GetWindowWMInfo(window->videoWindow()->window(), &info), SDL_TRUE);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    // Translates the window's own (0, 0) into root coordinates. The window manager may place and
    // decorate the window, so its position can't be assumed. The child result is unused, but Xlib
    // needs somewhere to write it.
    XTranslateCoordinates(x.get(), info.info.x11.window, DefaultRootWindow(x.get()), 0, 0, &rootX, &rootY, &child);
    return {rootX, rootY};
  }
  ::Window xWindow() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_GetWindowWMInfo(window->videoWindow()->window(), &info);
    return info.info.x11.window;
  }
  // Presses the modifiers in order, taps the key, then releases the modifiers in reverse, as a
  // hand would. Shift with b gives Shift down, b down, b up, Shift up, which is the order the
  // expected events below rely on.
  void tapKey(KeySym keysym, std::vector<KeySym> modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), m), True, CurrentTime);
    XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), keysym), True, CurrentTime);
    XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), keysym), False, CurrentTime);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
      XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), *m), False, CurrentTime);
    }
    // Sends the buffered requests and waits until the server has processed them. False keeps any
    // queued events.
    XSync(x.get(), False);
  }
  // Filters everything the host has received so far, in arrival order, and builds a new list on
  // each call, so a wait can poll it. With keys false it returns every other input event, pointer
  // motion included, not just clicks.
  std::vector<InputEvent> inputs(ScriptedHost& host, bool keys) {
    std::vector<InputEvent> found;
    for (const auto& m : host.receivedOfKind(ControlKind::input)) {
      const InputEvent& e = m.get<ControlKind::input>();
      const bool isKey = e.kind == InputEventKind::keyDown || e.kind == InputEventKind::keyUp ||
                         e.kind == InputEventKind::flagsChanged;
      if (isKey == keys) found.push_back(e);
    }
    return found;
  }

  std::unique_ptr<testing::DesktopEnvironment> desktop;
  std::unique_ptr<Display, DisplayCloser> x;
  MainQueue mainQueueInstance;
  // The session wants a shared_ptr, but the queue is a plain member, so the deleter does nothing.
  // The queue must stay declared before this pointer, and copies of the pointer must not outlive
  // the fixture.
  std::shared_ptr<SerialQueue> mainQueue{&mainQueueInstance, [](SerialQueue*) {}};
  platform::LinuxVideoDecoderFactory decoders;
  std::shared_ptr<ClientSession> session;
  platform::SDLSessionWindow* window = nullptr;
  std::unique_ptr<platform::SDLEventLoop> loop;
};

TEST_F(ClientWindowTest, ShowsTheHostsColourBarsAndSendsClicksAndKeys) {
  const auto frames = encodePictures({colourBars(kStreamWidth, kStreamHeight)}, kFrames);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  // A decoder can't start without a keyframe and its parameter sets, and the config announced to
  // the host's client is built from these frames.
  ASSERT_TRUE(frames.front().isKeyframe && frames.front().parameterSets);
  const VideoConfig config = cannedVideoConfig(frames, kStreamWidth, kStreamHeight);
  StreamInfo info = ScriptedHost::streamInfo();
  info.width = kStreamWidth;
  info.height = kStreamHeight;

  ScriptedHost host({.streamInfo = info, .videoConfig = config});
  startSession(host);
  // Live, the UDP flow proven, and the window at the stream's shape (0.78 of a 1024-wide desktop).
  ASSERT_TRUE(loop->runUntil(
      [&] {
        // The width test shows that the window has left its initial size: 0.78 × 1024 is about
        // 799, below 900. Frames sent before the UDP flow and the decoder are ready could be lost.
        return session->hudState().phase() == ClientSessionPhase::live() && host.udpFlowReady() &&
               session->isDecoderConfigured() && window->videoWindow()->drawableWidth() < 900;
      },
      kLimit));
  // Read once and used for the pixel offsets and click positions below, so the window must keep
  // this size for the rest of the test.
  const int width = window->videoWindow()->drawableWidth();
  const int height = window->videoWindow()->drawableHeight();
  EXPECT_NEAR(static_cast<double>(width) / height, 16.0 / 9.0, 0.02);

  for (std::size_t i = 0; i < frames.size(); ++i) {
    host.sendFrameOverUDP(static_cast<std::uint32_t>(i + 1), frames[i].isKeyframe, frames[i].data);
  }
  ASSERT_TRUE(loop->runUntil(
      [&] {
        // Four bytes per pixel. The exact size also guards the indexing below, which would read
        // the wrong pixels if the buffer had other dimensions.
        return session->renderer()->displayedFrames() >= 1 &&
               window->videoWindow()->presentedPixels().size() == static_cast<std::size_t>(width) * height * 4;
      },
      kLimit));
  // The condition is never true, so this pumps the loop for the whole 300 ms, and the result is
  // ignored on purpose.
  loop->runUntil([] { return false; }, 300ms);  // the remaining frames land
  const auto& pixels = window->videoWindow()->presentedPixels();
  for (std::size_t bar = 0; bar < std::size(kBars); ++bar) {
    // The centre of each bar, an eighth of the width apart: at a width of 800, bar 0 is sampled at
    // 50 and bar 7 at 750. The fixed 8 must match the number of entries in kBars.
    const int cx = static_cast<int>((bar + 0.5) * width / 8);
    const int cy = height / 2;
    std::array<long, 3> sum{};
    // Sums a 16 by 16 block, from -8 to 7 each way, which is why the sums are divided by 256
    // below. Averaging evens out coding noise, and staying near the centre avoids blurred bar
    // edges.
    for (int dy = -8; dy < 8; ++dy) {
      for (int dx = -8; dx < 8; ++dx) {
        const std::size_t index = (static_cast<std::size_t>(cy + dy) * width + (cx + dx)) * 4;
        for (int c = 0; c < 3; ++c) sum[c] += pixels[index + c];
      }
    }
    EXPECT_NEAR(sum[0] / 256, kBars[bar].r, kBarTolerance) << "bar " << bar;
    EXPECT_NEAR(sum[1] / 256, kBars[bar].g, kBarTolerance) << "bar " << bar;
    EXPECT_NEAR(sum[2] / 256, kBars[bar].b, kBarTolerance) << "bar " << bar;
  }

  // A click at the centre of the window.
  const auto [originX, originY] = contentOrigin();
  XTestFakeMotionEvent(x.get(), -1, originX + width / 2, originY + height / 2, CurrentTime);
  XSync(x.get(), False);
  // Waits for the motion to reach the host before pressing, so the click is known to land with the
  // pointer already over the window.
  ASSERT_TRUE(loop->runUntil([&] { return !inputs(host, false).empty(); }, kLimit));
  XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  XTestFakeButtonEvent(x.get(), 4, True, CurrentTime);  // one wheel notch away from the user
  XTestFakeButtonEvent(x.get(), 4, False, CurrentTime);
  XSync(x.get(), False);
  const auto has = [&](InputEventKind kind) {
    const auto events = inputs(host, false);
    return std::any_of(events.begin(), events.end(), [&](const InputEvent& e) { return e.kind == kind; });
  };
  ASSERT_TRUE(loop->runUntil([&] { return has(InputEventKind::mouseUp) && has(InputEventKind::scroll); }, kLimit));
  for (const InputEvent& e : inputs(host, false)) {
    if (e.kind == InputEventKind::mouseDown || e.kind == InputEventKind::mouseUp) {
      // Positions travel as fractions of the picture, so the centre is 0.5 whatever the window's
      // size. The tolerance is one and a half pixels, about 0.0019 at a width of 800.
      EXPECT_NEAR(*e.x, 0.5, 1.5 / width);
      EXPECT_NEAR(*e.y, 0.5, 1.5 / height);
      EXPECT_EQ(e.button, 0);
      EXPECT_EQ(e.screenID, 7u);
    }
    if (e.kind == InputEventKind::scroll) {
      EXPECT_EQ(e.scrollY, 10.0);
      EXPECT_EQ(e.scrollX, 0.0);
    }
  }

  // Keys, once the window has the keyboard.
  XSetInputFocus(x.get(), xWindow(), RevertToParent, CurrentTime);
  XSync(x.get(), False);
  // XTest keys go to whichever window has the focus, so typing before the client has noticed its
  // focus could lose the first keys.
  ASSERT_TRUE(loop->runUntil([&] { return window->hasKeyboardFocus(); }, kLimit));
  tapKey(XK_a);
  tapKey(XK_b, {XK_Shift_L});
  tapKey(XK_c, {XK_Control_L});
  tapKey(XK_Return);
  const auto key = [](InputEventKind kind, std::uint32_t code, std::uint64_t flags, std::optional<Text> text = {}) {
    return InputEvent{.kind = kind, .keyCode = code, .flags = flags, .text = text, .screenID = 7};
  };
  using K = InputEventKind;
  // Twelve events: two for a, four each for Shift+b and Control+c, two for Return. The codes are
  // the host's, not X's: a is 0, b is 11, c is 8, Return is 36, Shift is 56 and Control is 59.
  // Text comes with a plain or shifted key press, so b carries "B", while Control+c, Return and
  // the releases carry none.
  const std::vector<InputEvent> expected = {
      key(K::keyDown, 0, 0, Text("a")), key(K::keyUp, 0, 0),
      key(K::flagsChanged, 56, 0x20000), key(K::keyDown, 11, 0x20000, Text("B")), key(K::keyUp, 11, 0x20000),
      key(K::flagsChanged, 56, 0),
      key(K::flagsChanged, 59, 0x40000), key(K::keyDown, 8, 0x40000), key(K::keyUp, 8, 0x40000),
      key(K::flagsChanged, 59, 0),
      key(K::keyDown, 36, 0), key(K::keyUp, 36, 0)};
  ASSERT_TRUE(loop->runUntil([&] { return inputs(host, true).size() >= expected.size(); }, kLimit));
  EXPECT_EQ(inputs(host, true), expected);
}

TEST_F(ClientWindowTest, TheFolderOpenerItStartsGetsNoneOfItsDescriptors) {
  // A stand-in for the desktop's opener, found first on PATH.
  const testing::TemporaryFolder scratch;
  testing::StandInProgram opener(scratch.path(), "xdg-open");
  // Copied into a string before setenv, which may invalidate the pointer getenv returned. The copy
  // also restores PATH afterwards.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (scratch.path().string() + ":" + path).c_str(), 1);

  // The session's sockets are open, and so is a file opened without close-on-exec, as a library might.
  ScriptedHost host;
  startSession(host);
  ASSERT_TRUE(loop->runUntil([&] { return session->hudState().phase() == ClientSessionPhase::live() && host.udpFlowReady(); },
                             kLimit));
  // Without O_CLOEXEC this descriptor survives an exec, so it would show up in the opener unless
  // the client keeps it from being passed on.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);

  window->openFolder(scratch.path().string());
  // Kept in a variable rather than asserted here, because a failed ASSERT returns at once and
  // would leave the descriptor open and PATH changed for later tests.
  const bool started = opener.waitUntilRunning(kLimit);
  ::close(inheritable);
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_EQ(opener.describeBeyondStandardStreams(), "") << "descriptors the opener was given";
}

TEST(ClientProgramTest, SignalClosesTheWindowAndExitsZero) {
  testing::DesktopEnvironment desktop(
      testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = true});
  ScriptedHost host;
  auto client = testing::spawnProcess(
      KELVARIN_CLIENT_PROGRAM,
      {"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
       std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio", "--fps", "30"},
      desktop.display(), true, {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"});
  // Log lines start with the time: look past it.
  const auto waitFor = [&](const std::string& text) {
    // One deadline covers the whole search. Each pass waits only for the time that remains, so a
    // steady flow of unrelated log lines can't extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (client.waitForLine("[", left).find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor("INFO  control channel ready (127.0.0.1:" + std::to_string(host.controlPort()) + ")"));
  ASSERT_TRUE(waitFor("INFO  E2EE active (access=fullControl, session="));
  ASSERT_TRUE(waitFor("INFO  host sharing Built-in Display — 1280x720 @30fps range=sdr8"));
  const auto status = client.signalAndWait(SIGTERM, 15s);
  ASSERT_TRUE(status) << "the client did not end";
  // Tells a normal exit from death by the signal: a client that didn't handle SIGTERM would be
  // killed by it, and WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ClientProgramTest, CommandLineModesThatOpenNoWindow) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::optional<std::string> firstLine;
  };
  // Help wins over the other arguments and exits with 0, while the remaining cases are mistakes
  // and exit with 1. A case without a first line checks the exit code alone.
  const std::vector<Case> cases = {
      {{"--help", "--wol", "AA:BB:CC:DD:EE:FF"}, 0, "kelvarin-client — securely view and control a remote computer (v7.1.0)"},
      {{}, 1, "kelvarin-client — securely view and control a remote computer (v7.1.0)"},
      {{"--relay", "relay.example.com"}, 1, "kelvarin-client — securely view and control a remote computer (v7.1.0)"},
      {{"--wol", "not-a-mac", "somehost"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto process = testing::spawnProcess(KELVARIN_CLIENT_PROGRAM, c.arguments, "", true);
    if (c.firstLine) {
      EXPECT_EQ(process.waitForLine("kelvarin-client", 10s), *c.firstLine);
    }
    // Signal 0 delivers nothing, so this just waits for the program to end by itself.
    const auto status = process.signalAndWait(0, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.exitCode) << c.arguments.size();
  }
}

TEST(ClientProgramTest, WakeOnLanWithoutItsAddressEndsWithAnErrorInsteadOfOpeningAWindow) {
  // On a desktop, where the launcher could open: a missing value is a mistake, said and ended on.
  testing::DesktopEnvironment desktop({.width = 1024, .height = 640});
  // The first --wol is complete and the last one lacks its value, so the test also shows that one
  // bad option stops the good one from being carried out.
  testing::ProgramProcess client(KELVARIN_CLIENT_PROGRAM, {"--wol", "AA:BB:CC:DD:EE:FF", "--wol"},
                                 {.display = desktop.display(), .environment = {"SDL_VIDEODRIVER=x11", "LIBGL_ALWAYS_SOFTWARE=1"}});
  EXPECT_EQ(client.waitForExit(20s), 1) << client.transcript();
  // The program has already ended, so a zero wait is enough: the line is either in its output or
  // never will be.
  EXPECT_TRUE(client.waitForLine(testing::ProgramProcess::Stream::err, "kelvarin-client: --wol needs a MAC address", 0s))
      << client.transcript();
  EXPECT_EQ(client.text(testing::ProgramProcess::Stream::out).find("Sent Wake-on-LAN"), std::string::npos);
}

// One host serves both cases, so the connection count at the end covers both runs.
TEST(ClientProgramTest, AHostButNoDisplayIsToldAndEndsTheProgram) {
  // No DISPLAY at all, and one that no X server answers (SDL would draw off screen instead).
  ScriptedHost host;
  for (const std::string display : {"", ":98765"}) {
    SCOPED_TRACE("DISPLAY '" + display + "'");
    testing::ProgramProcess client(KELVARIN_CLIENT_PROGRAM,
                                   {"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
                                    std::to_string(host.mediaPort()), "--access-code", "482913"},
                                   {.display = display});
    EXPECT_EQ(client.waitForExit(10s), 1) << client.transcript();
    EXPECT_TRUE(client.waitForLine(testing::ProgramProcess::Stream::err,
                                   "no X display: set DISPLAY, or run under a desktop session", 0s))
        << client.transcript();
  }
  // Nothing reached the host: no session ran unseen.
  EXPECT_EQ(host.connectionCount(), 0);
}

}  // namespace
}  // namespace kelvarin::test
