// What happens around a session: UDP blocked on the way (the media falls back to the control channel), a
// second controller joining, a controller that stops answering (removed, then back by itself), the
// host restarting under a controller (told why, then back with a moving picture without help), and a
// controller told to end as its session starts.

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "DesktopWaits.h"
#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

class LifecycleTest : public ProgramPair {};

const std::string kHostSharing = R"(host sharing .+ — 1280x720 @30fps range=sdr8)";

TEST_F(LifecycleTest, BlockedUDPFallsBackToTheControlChannelAndShowsTheBars) {
  showPattern("bars", false, /*moving=*/false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto [proxy, proxyPort] = startProxy(ports.media, {"--drop-all"});
  ASSERT_NE(proxyPort, 0);
  auto client = startClient({ports.control, proxyPort}, code);
  EXPECT_TRUE(client->waitForLine(
      Stream::either, "no UDP media received within 2\\.5s — switching to encrypted TCP media fallback", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(host->waitForLine(Stream::either, "viewer .+ switching media plane to tcpFallback: UDP unreachable", kLineLimit))
      << logs(*host);
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  const auto report = proxyReport(*proxy);
  EXPECT_EQ(reportNumber(report, "toHost.dropped"), reportNumber(report, "toHost.datagrams")) << report;
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(LifecycleTest, ASecondControllerJoinsAndBothWindowsShowTheBars) {
  showPattern("bars", false, /*moving=*/false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto first = startClient(ports, code);
  ASSERT_TRUE(waitForBars().matches) << logs(*first);
  ASSERT_TRUE(first->waitForLine(Stream::out, kHostSharing, kLineLimit)) << logs(*first);

  testing::DesktopEnvironment secondDesktop({.width = 1642, .height = 1000, .windowManager = true});
  testing::XDesktop secondScreen(secondDesktop.display());
  auto second = startClient(ports, code, {}, {}, &secondDesktop);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(direct controller connected from 127\.0\.0\.1:\d+ \(primaryUDP=false\))",
                                kLineLimit))
      << logs(*host);
  const auto secondBars = waitForBars(20s, &secondScreen);
  EXPECT_TRUE(secondBars.matches) << secondBars.description << "\n" << logs(*second);
  // The first controller got the new stream's description too, and still shows the picture.
  EXPECT_TRUE(first->waitForLine(Stream::out, kHostSharing, kLineLimit, 2)) << logs(*first);
  const auto firstBars = waitForBars();
  EXPECT_TRUE(firstBars.matches) << firstBars.description;
  EXPECT_EQ(second->stop(), 0) << logs(*second);
  EXPECT_EQ(first->stop(), 0) << logs(*first);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(LifecycleTest, PacedASilentControllerIsRemovedAndComesBackByItself) {
  showPattern("bars", false, /*moving=*/false);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code);
  ASSERT_TRUE(waitForBars().matches) << logs(*client);
  ASSERT_TRUE(client->waitForLine(Stream::out, kHostSharing, kLineLimit)) << logs(*client);

  client->signal(SIGSTOP);
  const auto removed = host->waitForLine(
      Stream::out,
      std::string("viewer '") + kName + R"(' removed \(heartbeat timeout \(15 s silent\)\); remaining=0; from .+)", 30s);
  client->signal(SIGCONT);
  ASSERT_TRUE(removed) << logs(*host);
  // The host ends the connection in order and reads what the client still sends for a while; a client held
  // stopped longer than that finds its socket reset instead. Either way it has lost the host, and comes back.
  EXPECT_TRUE(client->waitForLine(Stream::either, "control channel (closed|failed)", kLineLimit)) << logs(*client);
  EXPECT_TRUE(client->waitForLine(Stream::out, kHostSharing, 30s, 2)) << logs(*client);
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description;
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(LifecycleTest, AHostRestartIsAnnouncedAndTheControllerComesBackToAMovingPicture) {
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code);
  ASSERT_TRUE(waitForBars().matches) << logs(*client);

  host->signal(SIGTERM);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(shutting down \(signal 15\); restoring display state)", kLineLimit))
      << logs(*host);
  EXPECT_EQ(host->waitForExit(kLineLimit), 0) << logs(*host);
  EXPECT_TRUE(client->waitForLine(Stream::out, "host closed the session: 对方电脑上的 Kelvarin 正在重启", kLineLimit))
      << logs(*client);

  // The same code and ports, the same settings folder.
  auto restarted = startHost({}, ports, host->folder());
  EXPECT_TRUE(restarted->waitForLine(Stream::out,
                                     "listening on 127\\.0\\.0\\.1: control tcp/" + std::to_string(ports.control) +
                                         "  media udp/" + std::to_string(ports.media),
                                     kLineLimit, 2))
      << logs(*restarted);
  EXPECT_TRUE(client->waitForLine(Stream::out, kHostSharing, 40s, 2)) << logs(*client);
  EXPECT_TRUE(waitForBars().matches);
  EXPECT_TRUE(waitForMovingPicture()) << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(restarted->stop(), 0) << logs(*restarted);
}

// When the newest frame in a client's frame trace began to be drawn (steady-clock µs); 0 before any.
std::uint64_t lastDrawStart(const std::filesystem::path& trace) {
  static const std::regex drawn(R"(client frame=\d+ .* drawStart=(\d+) .*)");
  std::uint64_t newest = 0;
  for (const std::string& line : fileLines(trace)) {
    std::smatch match;
    if (std::regex_match(line, match, drawn)) newest = std::max<std::uint64_t>(newest, std::stoull(match[1]));
  }
  return newest;
}

std::uint64_t steadyMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A signal in the first moments of a session, while the window builds its first frames (the picture's shaders
// and the bar's fonts, long on a software renderer): the client begins no draw once the signal has come, and
// ends. What it still waits for is the frame under way when the signal came, which is the processor's work.
TEST_F(LifecycleTest, PacedAControllerSignalledAsItsSessionStartsDrawsNoMoreAndEnds) {
  // A draw begun this long after the signal was begun because of it, not before.
  constexpr std::uint64_t kDrawStartSlackMicros = 50'000;
  // The frame under way, and the close, on a busy two-core machine.
  constexpr auto kExitLimit = 2s;
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  enum class Moment { controlReady, encrypted, firstFrameDrawn };
  for (const Moment moment : {Moment::controlReady, Moment::encrypted, Moment::firstFrameDrawn}) {
    const char* name = moment == Moment::controlReady ? "control channel ready"
                       : moment == Moment::encrypted  ? "E2EE active"
                                                      : "first frame drawn";
    SCOPED_TRACE(name);
    testing::TemporaryFolder folder;
    const auto trace = folder.path() / "frames.txt";
    auto client = startClient(ports, code, {}, {"KELVARIN_FRAME_TRACE=" + trace.string()});
    switch (moment) {
      case Moment::controlReady:
        ASSERT_TRUE(client->waitForLine(Stream::out, "control channel ready .*", kLineLimit)) << logs(*client);
        break;
      case Moment::encrypted:
        ASSERT_TRUE(client->waitForLine(Stream::out, "E2EE active .*", kLineLimit)) << logs(*client);
        break;
      case Moment::firstFrameDrawn:
        ASSERT_TRUE(testing::waitUntil([&] { return lastDrawStart(trace) > 0; }, kLineLimit)) << logs(*client);
        break;
    }
    const std::uint64_t signalled = steadyMicros();
    client->signal(SIGTERM);
    const auto status = client->waitForExit(kExitLimit);
    const double exitMillis = static_cast<double>(steadyMicros() - signalled) / 1000;
    const std::uint64_t drawStart = lastDrawStart(trace);
    std::cout << name << ": ended " << exitMillis << " ms after the signal; the last draw began "
              << (drawStart == 0 ? std::string("never")
                                 : std::to_string((static_cast<double>(drawStart) - static_cast<double>(signalled)) /
                                                  1000) +
                                       " ms after it")
              << std::endl;
    EXPECT_EQ(status, 0) << "not ended " << exitMillis << " ms after the signal\n" << logs(*client);
    EXPECT_LT(drawStart, signalled + kDrawStartSlackMicros)
        << "a draw began " << (drawStart - signalled) / 1000 << " ms after the signal";
    client->stop();
  }
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
TEST_F(LifecycleTest, TheControllerEndsCleanlyWhenItsDisplayGoesAway) {
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto doomed = std::make_unique<testing::DesktopEnvironment>(
      testing::DesktopEnvironment::Options{.width = 1642, .height = 1000});
  auto client = startClient(ports, code, {}, {}, doomed.get());
  ASSERT_TRUE(client->waitForLine(Stream::out, "decoder ready: H264 .+", kLineLimit)) << logs(*client);

  doomed.reset();  // the X server and its window manager end while frames are arriving
  EXPECT_EQ(client->waitForExit(kLineLimit), 1) << logs(*client);
  EXPECT_TRUE(client->waitForLine(Stream::err, "lost the connection to the display; ending", kLineLimit))
      << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace kelvarin::e2e
