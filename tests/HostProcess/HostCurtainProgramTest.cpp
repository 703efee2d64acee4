// kelvarin-host with the privacy curtain on its private X desktop: raised when a controller is admitted
// with --privacy-screen, the local screen black while the controller streams, lowered at the controller's
// request and when it leaves, each change told to the controller; and what the controller and the log hear
// when another program holds the local key that lifts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "BuildPaths.h"

// After the test framework: X defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kCurtainCode = "161803";

// The brightest luma of the local screen.
double brightest(const std::string& display) {
  const auto luma = screenLuma(display, kWidth, kHeight);
  if (!luma || luma->empty()) return -1;
  return *std::max_element(luma->begin(), luma->end());
}

// The brightest luma once it passes `test` (an uncovered window repaints in its own time), or the last seen.
template <class Test>
double settledBrightest(const std::string& display, Test test) {
  const auto deadline = std::chrono::steady_clock::now() + kHostLineLimit;
  double seen = brightest(display);
  while (!test(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    seen = brightest(display);
  }
  return seen;
}
const auto kLit = [](double luma) { return luma > 200; };
const auto kDark = [](double luma) { return luma < 60; };

TEST(HostCurtainProgramTest, TheCurtainFollowsAdmissionTheControllersSwitchAndItsLeaving) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  pattern.waitForLine("ready ", kHostLineLimit);
  ASSERT_GT(brightest(desktop.display()), 200);

  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCurtainCode, {"--privacy-screen"}), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  {
    ScriptedController controller(ports.control,
                                  {.accessCode = kCurtainCode, .deviceName = "Curtained"});
    ASSERT_TRUE(controller.waitFor(Kind::authResult));
    const auto raised = controller.waitFor(Kind::privacyScreen);
    ASSERT_TRUE(raised) << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(raised->get<Kind::privacyScreen>().enabled);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(privacy screen enabled across 1 display\(s\))", kHostLineLimit));
    EXPECT_LT(settledBrightest(desktop.display(), kDark), 60) << "the local screen still shows the desktop";

    controller.send(ControlMessage::startStream(
        {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .maxBitrate = 0}));
    const auto info = controller.waitFor(Kind::streamInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get<Kind::streamInfo>().privacyScreenEnabled, true);

    controller.send(ControlMessage::privacyScreen({.enabled = false}));
    const auto lowered = controller.waitFor(Kind::privacyScreen, 1);
    ASSERT_TRUE(lowered);
    EXPECT_FALSE(lowered->get<Kind::privacyScreen>().enabled);
    EXPECT_GT(settledBrightest(desktop.display(), kLit), 200);

    controller.send(ControlMessage::privacyScreen({.enabled = true}));
    ASSERT_TRUE(controller.waitFor(Kind::privacyScreen, 2));
    EXPECT_LT(settledBrightest(desktop.display(), kDark), 60);
  }
  // The last controller leaving takes the curtain down (the second time it is lowered).
  const auto lowerings = [&] {
    const std::string out = host.text(Stream::out);
    std::size_t count = 0;
    for (auto at = out.find("privacy screen disabled"); at != std::string::npos;
         at = out.find("privacy screen disabled", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + kHostLineLimit;
  while (lowerings() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lowerings(), 2u) << host.text(Stream::out);
  EXPECT_GT(settledBrightest(desktop.display(), kLit), 200);
}

TEST(HostCurtainProgramTest, AnEscapeKeyHeldByAnotherProgramIsLoggedAndToldAtEachRaisingAfterThePicture) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  // Another X client took Control+Alt+Escape before the host started.
  Display* holder = XOpenDisplay(desktop.display().c_str());
  ASSERT_NE(holder, nullptr);
  XGrabKey(holder, XKeysymToKeycode(holder, XK_Escape), ControlMask | Mod1Mask, DefaultRootWindow(holder), True,
           GrabModeAsync, GrabModeAsync);
  XSync(holder, False);

  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCurtainCode, {"--privacy-screen"}), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  // Where a kind of message first came among everything a controller received.
  const auto position = [](const ScriptedController& controller, Kind kind) {
    const auto messages = controller.messages.values();
    const auto found = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.kind() == kind; });
    return static_cast<std::size_t>(found - messages.begin());
  };
  const ControlMessage startStream = ControlMessage::startStream(
      {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .maxBitrate = 0});
  {
    ScriptedController controller(ports.control, {.accessCode = kCurtainCode, .deviceName = "Curtained"});
    ASSERT_TRUE(controller.waitFor(Kind::authResult));
    const auto raised = controller.waitFor(Kind::privacyScreen);
    ASSERT_TRUE(raised) << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(raised->get<Kind::privacyScreen>().enabled);
    EXPECT_LT(settledBrightest(desktop.display(), kDark), 60);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(privacy screen: Ctrl\+Alt\+Esc is held by another X client.*)",
                                 kHostLineLimit))
        << host.text(Stream::out);

    // The controller hears that only it can lift the curtain now, once it has its picture: before that a
    // message of this kind reads as a stream that could not start.
    controller.send(startStream);
    const auto notice = controller.waitFor(Kind::error);
    ASSERT_TRUE(notice) << host.text(Stream::out);
    const std::string text = notice->get<Kind::error>().str();
    EXPECT_NE(text.find("Ctrl+Alt+Esc"), std::string::npos) << text;
    EXPECT_NE(text.find("控制端"), std::string::npos) << text;
    EXPECT_LT(position(controller, Kind::streamInfo), position(controller, Kind::error));

    // A second controller admitted while the first one watches: the curtain is raised again, and the second
    // one hears of the key after its own picture; the first one has heard it already.
    ScriptedController second(ports.control, {.accessCode = kCurtainCode, .deviceName = "Second"});
    ASSERT_TRUE(second.waitFor(Kind::authResult));
    second.send(startStream);
    ASSERT_TRUE(second.waitFor(Kind::error)) << host.text(Stream::out);
    EXPECT_LT(position(second, Kind::streamInfo), position(second, Kind::error));

    // Lowered and raised again at the first controller's request: a new raising, and each is told once.
    controller.send(ControlMessage::privacyScreen({.enabled = false}));
    ASSERT_TRUE(second.waitFor(Kind::privacyScreen, 1));
    controller.send(ControlMessage::privacyScreen({.enabled = true}));
    ASSERT_TRUE(controller.waitFor(Kind::error, 1));
    ASSERT_TRUE(second.waitFor(Kind::error, 1));
    // What was sent before the curtain's last change has come by the time that change has.
    controller.send(ControlMessage::privacyScreen({.enabled = false}));
    ASSERT_TRUE(second.waitFor(Kind::privacyScreen, 3));
    ASSERT_TRUE(controller.waitFor(Kind::privacyScreen, 4));
    EXPECT_EQ(controller.count(Kind::error), 2u) << "the first controller, told again when the second one came";
    EXPECT_EQ(second.count(Kind::error), 2u);
  }
  XCloseDisplay(holder);
}

}  // namespace
}  // namespace kelvarin::test
