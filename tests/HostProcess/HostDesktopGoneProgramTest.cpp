// kelvarin-host whose X server goes away under it (the user's session ended) while a controller is there and
// goes on asking: a termination signal still ends it at once.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kGoneCode = "662607";
// As long as a host with work under way may take to end on a termination signal.
constexpr auto kPromptExit = 3s;

TEST(PacedHostDesktopGoneProgramTest, AHostWhoseDesktopWentAwayEndsAtOnceOnASignal) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kGoneCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  const auto controller = admitController(host, ports.control, {.accessCode = kGoneCode, .deviceName = "Left Behind"});
  ASSERT_TRUE(controller);

  ASSERT_EQ(::kill(desktop.serverPID(), SIGKILL), 0);
  // The controller goes on: asks for the picture, moves, types.
  controller->send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  controller->send(ControlMessage::input({.kind = InputEvent::Kind::mouseMove, .x = 0.5, .y = 0.5}));
  controller->send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text("天地玄黄")}));
  controller->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(controller->waitFor(Kind::pong)) << host.text(Stream::out) << host.text(Stream::err);

  host.signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  const auto status = host.waitForExit(kHostLineLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(status, 0) << host.text(Stream::out) << host.text(Stream::err);
  EXPECT_LE(took, kPromptExit) << host.text(Stream::out);
}

}  // namespace
}  // namespace kelvarin::test
