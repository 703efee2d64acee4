// kelvarin-host moving its stream when the desktop's displays change under a controller: the pointer held
// at the edge of one monitor carries the stream onto the monitor beside it (two-monitor Xvfb), and a
// display mode matched to the controller makes the capture take the display's new size (dummy Xorg).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using kelvarin::testing::DesktopEnvironment;
using namespace std::chrono_literals;
constexpr const char* kFollowCode = "161803";

// Returns the ID of the first display in the list whose name matches exactly, or nothing when none
// does. `list` must be a displayList message, as its content is read without checking the kind.
std::optional<std::uint32_t> displayNamed(const ControlMessage& list, const std::string& name) {
  for (const auto& display : list.get<Kind::displayList>().displays) {
    if (display.name.str() == name) return display.displayID;
  }
  return std::nullopt;
}

// The newest stream description the controller has, once one says `condition`.
std::optional<StreamInfo> streamInfoWhere(ScriptedController& controller, const std::function<bool(const StreamInfo&)>& condition,
                                          const std::function<void()>& meanwhile = [] {}) {
  // Stays empty unless a poll finds a match, so a timeout reaches the caller as an empty result to
  // assert on.
  std::optional<StreamInfo> found;
  eventually(
      [&] {
        // Runs before the messages are looked at, so it happens at least once, even when a
        // matching description has already come.
        meanwhile();
        // Each poll goes through everything received so far, not just what is new, so a
        // description that came before this call can match too. To wait for a change, `condition`
        // must reject the earlier descriptions.
        for (const auto& message : controller.messages.values()) {
          if (message.kind() == Kind::streamInfo && condition(message.get<Kind::streamInfo>())) {
            found = message.get<Kind::streamInfo>();
            return true;
          }
        }
        return false;
      },
      hostWait);
  return found;
}

TEST(HostDisplayFollowingProgramTest, ThePointerHeldAtAnEdgeMovesTheStreamToTheMonitorBeyondIt) {
  DesktopEnvironment desktop({.width = 1600, .height = 600});
  // The two monitors split the 1600-pixel desktop: LEFT covers x 0 to 799 and RIGHT begins at 800,
  // so they touch with no gap. The final flag makes LEFT the main one.
  desktop.setMonitors({{"LEFT", 0, 0, 800, 600, true}, {"RIGHT", 800, 0, 800, 600, false}});
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kFollowCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kFollowCode, .deviceName = "Edge"});
  ASSERT_TRUE(controller.waitFor(Kind::authResult));
  const auto list = controller.waitFor(Kind::displayList);
  ASSERT_TRUE(list);
  const auto left = displayNamed(*list, "LEFT"), right = displayNamed(*list, "RIGHT");
  ASSERT_TRUE(left && right);

  controller.send(ControlMessage::startStream({.maxWidth = 800, .maxHeight = 600, .maxFrameRate = 30, .maxBitrate = 0}));
  const auto first = streamInfoWhere(controller, [](const StreamInfo&) { return true; });
  ASSERT_TRUE(first) << host.text(Stream::out);
  EXPECT_EQ(first->displayID, *left) << "the stream starts on the main monitor";

  // The controller keeps its pointer on the right edge of the picture, as a user pushing against it does.
  const auto pushRight = [&] {
    // 0.999 of an 800-pixel-wide picture is about 799.2, within its last column and still on LEFT.
    controller.send(ControlMessage::input({.kind = InputEvent::Kind::mouseMove, .x = 0.999, .y = 0.5}));
    // Spaces the moves out, since this runs again at every poll until the stream has moved.
    std::this_thread::sleep_for(40ms);
  };
  // The description of LEFT is still among the messages, so the condition asks for RIGHT's ID;
  // accepting any would return the old one.
  const auto moved = streamInfoWhere(controller, [&](const StreamInfo& info) { return info.displayID == *right; }, pushRight);
  ASSERT_TRUE(moved) << host.text(Stream::out);
  EXPECT_TRUE(host.waitForLine(Stream::out, "switching capture to display " + std::to_string(*right), kHostLineLimit));
  // Both monitors are 800 wide, so this checks the new picture's size; only the ID above tells
  // them apart.
  EXPECT_EQ(moved->width, 800);
}

TEST(HostDisplayFollowingProgramTest, AMatchedDisplayModeRestartsTheCaptureAtTheNewSize) {
  DesktopEnvironment desktop({.windowManager = false, .server = DesktopEnvironment::Server::dummyXorg});
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kFollowCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kFollowCode, .deviceName = "Laptop"});
  ASSERT_TRUE(controller.waitFor(Kind::authResult));
  // These limits stay the same throughout the test, so a later width of 1280 comes from the
  // display's mode and not from a smaller request.
  controller.send(ControlMessage::startStream({.maxWidth = 1920, .maxHeight = 1080, .maxFrameRate = 30, .maxBitrate = 0}));
  const auto first = streamInfoWhere(controller, [](const StreamInfo&) { return true; });
  ASSERT_TRUE(first) << host.text(Stream::out);
  // Starting at 1920 matters for the wait below: had the stream begun at 1280, its first
  // description would already satisfy it.
  ASSERT_EQ(first->width, 1920);

  controller.send(ControlMessage::resolutionChange({.targetWidth = 1280, .targetHeight = 720}));
  const auto status = controller.waitFor(Kind::resolutionStatus);
  ASSERT_TRUE(status) << host.text(Stream::out) << host.text(Stream::err);
  // Without an applied mode no new size can follow, so the test ends here with the host's own
  // message.
  ASSERT_TRUE(status->get<Kind::resolutionStatus>().applied) << status->get<Kind::resolutionStatus>().message.str();
  const auto resized = streamInfoWhere(controller, [](const StreamInfo& info) { return info.width == 1280; });
  ASSERT_TRUE(resized) << host.text(Stream::out);
  EXPECT_EQ(resized->height, 720);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(streaming H264 yuv420 sdr8 1280x720 @30fps .*)", kHostLineLimit));
}

}  // namespace
}  // namespace kelvarin::test
