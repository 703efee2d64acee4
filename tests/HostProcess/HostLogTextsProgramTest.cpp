// kelvarin-host's console as the person at the host reads it: on a desktop whose X server lacks XTEST it
// says so in this system's words and admits controllers to watch only; while it streams picture and sound,
// and as its encoders close, the codec libraries speak only through the host's own log lines (warnings and
// errors, nothing chattier), never in raw lines of their own.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "ForeignPlatformWords.h"
#include "LogLines.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"

namespace kelvarin::test::host_log_texts {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kCode = "161803";
constexpr int kFramesStreamed = 30;

TEST(HostLogTextsProgramTest, WithoutXTestItWatchesOnlyAndTheCodecLibrariesSpeakOnlyThroughItsLog) {
  kelvarin::testing::PulseAudioServer sound;
  kelvarin::testing::TonePlayer tone(sound.server(), 440, 0.3f);
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight, .xtest = false}};
  // Something moving, so pictures keep coming.
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                               {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps", "30"});
  pattern.waitForLine("ready ", 10s);

  auto arguments = headlessHostArguments(kCode);
  arguments.erase(std::find(arguments.begin(), arguments.end(), "--no-audio"));
  HostProgram host(KELVARIN_HOST_PROGRAM, arguments, desktop.display(), sound.environment());
  EXPECT_TRUE(host.waitForLine(Stream::out, "XTEST extension missing — continuing in view-only mode\\.", kHostLineLimit))
      << host.text(Stream::out) << host.text(Stream::err);
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  {
    ScriptedController controller(ports.control, {.accessCode = kCode, .deviceName = "Watcher"});
    const auto result = controller.waitFor(Kind::authResult);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->get<Kind::authResult>().accepted);
    EXPECT_EQ(result->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly) << "nothing can post input";

    MediaClient media(controller, ports.media, false);
    controller.send(ControlMessage::startStream(
        {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .enableAudio = true}));
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(streaming H264 .* audio=true from display \d+)", kHostLineLimit))
        << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(controller.waitFor(Kind::audioConfig)) << "the sound encoder runs";
    for (int i = 0; i < kFramesStreamed; ++i) ASSERT_TRUE(media.nextFrame()) << "frame " << i;
  }
  // The controller left; ending the host closes whatever encoder is still open.
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(kHostLineLimit), 0);

  const std::string out = host.text(Stream::out);
  const std::string err = host.text(Stream::err);
  EXPECT_EQ(kelvarin::testing::linesNotLogged(out), "");
  EXPECT_EQ(kelvarin::testing::linesNotLogged(err), "");
  EXPECT_EQ(kelvarin::testing::linesNamingAnotherSystem(out + err), "");
  // The AAC encoder's statistics are below a warning; what it warns of as it closes is a host warning.
  EXPECT_EQ((out + err).find("Qavg"), std::string::npos);
  EXPECT_TRUE(kelvarin::testing::hasLogLine(out, "WARN ", R"(\[aac @ 0x[0-9a-f]+\] \d+ frames left in the queue on closing)"))
      << out;
}

}  // namespace
}  // namespace kelvarin::test::host_log_texts
