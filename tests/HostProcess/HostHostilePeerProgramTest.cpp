// kelvarin-host as a whole program against what it does not control: pings from peers that never log in
// and never read what they are answered must cost the process a little memory, and give it back; an X
// server that dies or stops answering as the host is told to stop must not keep it from ending.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/RawControlPeer.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kFloodCode = "271828";

TEST(HostHostilePeerProgramTest, PeersThatPingWithoutReadingCostLittleMemoryAndItComesBack) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kFloodCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  const std::size_t baseline = kelvarin::testing::residentBytes(host.pid());
  ASSERT_GT(baseline, 0u);

  // Sixteen connections, each with a 4 KiB receive buffer it never reads, send 200,000 pings apiece
  // (19 MB of answers each) in batches, until the host stops taking them.
  Bytes batch;
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    const Bytes frame = ControlCodec::encode(ControlMessage::ping({.sequence = i, .sentAtMicros = 1'000'000'000}));
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  std::atomic<int> running{16};
  std::atomic<std::size_t> peak{baseline};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 16; ++i) {
    flooders.emplace_back([&] {
      RawControlPeer peer(ports.control, "127.0.0.1", 4'096);
      for (int n = 0; n < 200 && peer.write(batch); ++n) {
      }
      --running;
    });
  }
  while (running > 0) {
    peak = std::max(peak.load(), kelvarin::testing::residentBytes(host.pid()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& flooder : flooders) flooder.join();
  const std::size_t grew = peak - baseline;
  EXPECT_LT(grew, 64u * 1024 * 1024) << "bytes the burst took";

  // With the connections gone, what the burst took is given back.
  std::size_t after = kelvarin::testing::residentBytes(host.pid());
  EXPECT_TRUE(eventually([&] {
    after = kelvarin::testing::residentBytes(host.pid());
    return after < baseline + 16 * 1024 * 1024;
  }, 30s, 50ms)) << "resident " << after << " bytes after, " << baseline << " before";
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

}  // namespace
}  // namespace kelvarin::test

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;

TEST(HostShutdownProgramTest, AHostWhoseXServerDiesAsItIsToldToStopStillEnds) {
  for (const int serverSignal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE("X server signal " + std::to_string(serverSignal));
    kelvarin::testing::DesktopEnvironment desktop{
        kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
    HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments("314159"), desktop.display());
    ASSERT_NE(waitForPorts(host).control, 0);
    ::kill(desktop.serverPID(), serverSignal);
    host.signal(SIGTERM);
    const auto began = std::chrono::steady_clock::now();
    const auto status = host.waitForExit(20s);
    EXPECT_EQ(status, 0) << host.text(HostProgram::Stream::out) << host.text(HostProgram::Stream::err);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

// A stopped server keeps every connection open and answers nothing, so each X call on the way out would
// wait for ever. With a controller admitted (the screen saver is held off), streaming (the capture is
// reading the screen), or with the host's windows (the window library has a connection of its own), the
// host still ends on SIGTERM.
TEST(HostShutdownProgramTest, AHostWhoseXServerStopsAnsweringStillEndsOnSigterm) {
  const struct {
    const char* what;
    bool streaming;
    bool headless;
  } cases[] = {{"admitted", false, true}, {"streaming", true, true}, {"with its windows", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvarin::testing::DesktopEnvironment desktop{
        kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
    auto arguments = headlessHostArguments("314159");
    if (!c.headless) arguments.erase(std::find(arguments.begin(), arguments.end(), "--headless"));
    HostProgram host(KELVARIN_HOST_PROGRAM, arguments, desktop.display());
    const HostPorts ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    ScriptedController controller(ports.control, {.accessCode = "314159", .deviceName = "Stopped Server"});
    const auto result = controller.waitFor(ControlKind::authResult);
    ASSERT_TRUE(result && result->get<ControlKind::authResult>().accepted);
    if (c.streaming) {
      controller.send(ControlMessage::startStream(
          {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .maxBitrate = 0}));
      ASSERT_TRUE(controller.waitFor(ControlKind::videoConfig));
    }

    ASSERT_EQ(::kill(desktop.serverPID(), SIGSTOP), 0);
    // The desktop fixture can only stop a server that runs again.
    struct Resume {
      pid_t server;
      ~Resume() { ::kill(server, SIGCONT); }
    } resume{desktop.serverPID()};
    host.signal(SIGTERM);
    const auto began = std::chrono::steady_clock::now();
    const auto status = host.waitForExit(30s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(status, 0) << host.text(HostProgram::Stream::out) << host.text(HostProgram::Stream::err);
    // On the way out: one round trip left unanswered for the time closing a connection may take (about
    // 1.2 s in all). A clipboard read that was already waiting on the server when the signal came first
    // runs into its own limit (at most 10 s).
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

}  // namespace
}  // namespace kelvarin::test
