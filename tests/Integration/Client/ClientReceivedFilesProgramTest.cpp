// kelvarin-client against a host that pushes files nobody asked for and leaves each one unfinished: the
// partial files it leaves on the controller's disk stay within a bound, and offers beyond it are refused.

#include <gtest/gtest.h>

#include <filesystem>

#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "ProgramProcess.h"
#include "UnfinishedFiles.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;

TEST(ClientReceivedFilesProgramTest, AHostLeavingFilesUnfinishedFillsNoMoreThanItsShareOfTheDisk) {
  testing::DesktopEnvironment desktop(
      testing::DesktopEnvironment::Options{.width = 1024, .height = 640, .windowManager = true});
  ScriptedHost host;
  testing::ProgramProcess client(KELVARIN_CLIENT_PROGRAM,
                                 {"127.0.0.1", "--control-port", std::to_string(host.controlPort()), "--media-port",
                                  std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio", "--fps",
                                  "30"},
                                 {.display = desktop.display(),
                                  .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"}});
  // Admitted: the client asks for the stream under the session's keys.
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) > 0; }, 30s)) << client.transcript();

  // Two hundred files of 100 kB, each ended a byte short: without a bound every one leaves a partial file
  // and its metadata (400 files, 20 MB).
  const auto outcome = leaveFilesUnfinished([&](const ControlMessage& message) { host.send(message); },
                                            [&] { return host.received.values(); }, 200, 100'000);
  EXPECT_EQ(outcome.unanswered, 0) << client.transcript();
  const auto left = partialFilesUnder(client.folder() / "Downloads" / "Kelvarin");
  EXPECT_LE(left.files, 2 * 64) << "partial files and their metadata";
  EXPECT_LE(left.bytes, 64u * 100'000 + 64u * 4'096) << "bytes they hold";
  EXPECT_LE(outcome.accepted, 64);
  EXPECT_GE(outcome.refused, 200 - 64);
  for (const auto& reason : outcome.refusals) EXPECT_EQ(reason, FileTransferManager::partialFilesFullReason);
  EXPECT_EQ(client.waitForExit(0ms), std::nullopt) << "the client is still running";
}

}  // namespace
}  // namespace kelvarin::test
