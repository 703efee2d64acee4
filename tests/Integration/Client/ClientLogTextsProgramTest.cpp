// kelvarin-client's console against a scripted host whose stream cannot be shown: first a configuration
// whose parameter sets cannot configure the decoder, then one that can, followed by key frames whose
// picture data is garbage. What the client says names this system's things; the codec library's complaints
// come as the client's own error lines, a few per interval however long the broken stream goes on.
#include <gtest/gtest.h>


#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "ForeignPlatformWords.h"
#include "LogLines.h"
#include "Integration/Client/CannedVideo.h"
#include "ProgramProcess.h"

namespace kelvarin::test::client_log_texts {
namespace {

using namespace std::chrono_literals;
using Stream = testing::ProgramProcess::Stream;

constexpr int kStreamWidth = 320;
constexpr int kStreamHeight = 180;
constexpr int kBrokenFrames = 60;
constexpr auto kLimit = 30s;
// What a garbled stream may make the client write of the library's lines: a burst per interval for errors
// and one for warnings, and room for a second interval on a slow machine.
constexpr int kMostLibraryLines = 4 * 10;

// The sample with the picture data of every IDR slice overwritten past its first bytes: the NAL units and
// their lengths stay, so the decoder reads the slices and finds garbage in them.
Bytes garbled(Bytes sample) {
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    const std::size_t length = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                               (std::size_t{sample[at + 2]} << 8) | sample[at + 3];
    const std::size_t begin = at + 4;
    if (begin + length > sample.size()) break;
    if (length > 8 && (sample[begin] & 0x1F) == 5) {
      for (std::size_t i = begin + 8; i < begin + length; ++i) sample[i] = static_cast<std::uint8_t>(i * 151 + 7);
    }
    at = begin + length;
  }
  return sample;
}

TEST(ClientLogTextsProgramTest, ABrokenStreamIsToldInThisSystemsWordsAndTheLibrarySpeaksThroughTheClientsLog) {
  testing::DesktopEnvironment desktop(
      testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = true});
  const auto frames = encodePictures({colourBars(kStreamWidth, kStreamHeight)}, 1);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames.front().isKeyframe);
  const VideoConfig decodable = cannedVideoConfig(frames, kStreamWidth, kStreamHeight);
  ASSERT_EQ(decodable.parameterSets.size(), 2u) << "a sequence and a picture parameter set";
  // The picture parameter set alone: nothing says what the pictures are.
  VideoConfig undecodable = decodable;
  undecodable.parameterSets.erase(undecodable.parameterSets.begin());

  StreamInfo info = ScriptedHost::streamInfo();
  info.width = kStreamWidth;
  info.height = kStreamHeight;
  ScriptedHost host(
      {.hostName = "Scripted Host", .platform = "Linux", .streamInfo = info, .videoConfig = undecodable});
  testing::ProgramProcess client(
      KELVARIN_CLIENT_PROGRAM,
      {"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
       std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio", "--fps", "30"},
      {.display = desktop.display(), .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"}});

  const auto refused = client.waitForLine(Stream::err, "decoder configuration failed: (.*)", kLimit);
  ASSERT_TRUE(refused) << client.transcript();
  EXPECT_EQ((*refused)[1], "the stream's parameter sets cannot configure the decoder");

  host.send(ControlMessage::videoConfig(decodable));
  ASSERT_TRUE(client.waitForLine(Stream::out, "decoder ready: .*", kLimit)) << client.transcript();
  ASSERT_TRUE(testing::waitUntil([&] { return host.udpFlowReady(); }, kLimit)) << client.transcript();
  const Bytes broken = garbled(frames.front().data);
  ASSERT_NE(broken, frames.front().data);
  for (int i = 0; i < kBrokenFrames; ++i) host.sendFrameOverUDP(static_cast<std::uint32_t>(i + 1), true, broken);

  // The decoder's complaint, as one of the client's own error lines.
  const std::string libraryLine = R"(\[h264 @ 0x[0-9a-f]+\] .+)";
  EXPECT_TRUE(client.waitForLine(Stream::err, libraryLine, kLimit)) << client.transcript();
  EXPECT_EQ(client.stop(), 0) << client.transcript();

  const std::string out = client.text(Stream::out);
  const std::string err = client.text(Stream::err);
  EXPECT_EQ(testing::linesNotLogged(out), "");
  EXPECT_EQ(testing::linesNotLogged(err), "");
  EXPECT_EQ(testing::linesNamingAnotherSystem(out + err), "");
  const int libraryLines = client.countLines(Stream::out, libraryLine) + client.countLines(Stream::err, libraryLine);
  EXPECT_TRUE(testing::hasLogLine(err, "ERROR", libraryLine)) << err.substr(0, 4000);
  EXPECT_LE(libraryLines, kMostLibraryLines) << err.substr(0, 4000);
  RecordProperty("libraryLines", libraryLines);
}

}  // namespace
}  // namespace kelvarin::test::client_log_texts
