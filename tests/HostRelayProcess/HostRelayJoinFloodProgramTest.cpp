// kelvarin-host as a whole program registered at the test relay, while one controller asks the relay
// for a room with it as fast as it is answered and never logs in: the host's log must take a few lines
// per interval for that relay, with the count of what was held back, not one line per join.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "BuildPaths.h"
#include "Core/TransportTestSupport.h"
#include "DesktopEnvironment.h"
#include "HostProcess/GrowthWatch.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
constexpr const char* kCode = "161803";

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Reads the relay's answers to `asked` joins from `peer` (what the host greets each room with among them):
// how many said a room was joined, fewer when the relay stopped answering.
std::size_t joinsAnswered(const RawSocket& peer, std::size_t asked) {
  std::size_t answered = 0;
  while (answered < asked) {
    const Bytes body = peer.readFrameBody();
    if (body.empty()) break;
    Bytes frame = frameOf(body);
    for (const auto& envelope : RelayCodec::drain(frame)) answered += envelope.kind() == RelayKind::peerJoined ? 1 : 0;
  }
  return answered;
}

TEST(HostRelayJoinFloodProgramTest, JoinsThatNeverLogInFillAFewLinesPerIntervalWithTheCountHeldBack) {
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::TestRelay relay{relayOptions()};
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display());
  const auto registered = host.waitForLine(Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via .+\))", kHostLineLimit);
  ASSERT_TRUE(registered) << host.text(Stream::out) << host.text(Stream::err);
  const std::string deviceID = (*registered)[1];
  const std::size_t outBefore = host.text(Stream::out).size();
  const std::size_t errBefore = host.text(Stream::err).size();

  // One connection to the relay asks for a room again and again, each time under a long name; the
  // relay's answer to each batch paces the next, and what the host greets each room with is read away.
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(relay.port(RelayTransportMode::rawTCP)));
  const Bytes ask = RelayCodec::encode(RelayEnvelope(
      relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text(std::string(200, 'j'))}));
  Bytes batch;
  constexpr std::size_t perBatch = 64;
  for (std::size_t i = 0; i < perBatch; ++i) batch.insert(batch.end(), ask.begin(), ask.end());
  std::size_t joins = 0;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 11s) {
    peer.write(batch);
    ASSERT_EQ(joinsAnswered(peer, perBatch), perBatch) << "the relay stopped answering after " << joins << " joins";
    joins += perBatch;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // The joins' line says how many were held back, within an interval of the flood's end.
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(relay controller 'j+' joined room [0-9a-f]{6} \(\d+ more like this held back\))",
                               15s));
  const std::string out = host.text(Stream::out).substr(outBefore);
  const std::string err = host.text(Stream::err).substr(errBefore);
  const std::size_t lines = lineCount(out) + lineCount(err);
  std::printf("relay joins: %zu in %.1f s; host wrote %zu lines, %zu bytes\n", joins, seconds, lines,
              out.size() + err.size());
  EXPECT_GT(joins, 1'000u) << "the flood was too slow to show anything";
  EXPECT_LT(lines, 200u) << out.substr(0, 4'000);
  EXPECT_LT(out.size() + err.size(), 200'000u);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// 200 joins a second through the relay while the relay's UDP does not answer, so each join's reachability
// check ends with no UDP path: the host says how its relay path stands when that changes, not once per join,
// and its system log stays within what all peers together may write there.
TEST(HostRelayJoinFloodProgramTest, FloodingJoinsWhileTheRelaysUDPDoesNotAnswerKeepTheSystemLogWithinItsBound) {
  const kelvarin::testing::TemporaryFolder folder;
  const auto systemLog = folder.path() / "syslog.txt";
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::TestRelay relay{relayOptions()};
  relay.stun()->setAnswering(false);
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display(), kelvarin::testing::syslogCaptureTo(systemLog));
  const auto registered = host.waitForLine(Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via .+\))", kHostLineLimit);
  ASSERT_TRUE(registered) << host.text(Stream::out) << host.text(Stream::err);
  const auto systemLogBytes = [&] {
    std::error_code absent;
    const auto size = std::filesystem::file_size(systemLog, absent);
    return absent ? std::uintmax_t{0} : size;
  };
  GrowthWatch growth(systemLogBytes);

  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(relay.port(RelayTransportMode::rawTCP)));
  const Bytes ask = RelayCodec::encode(
      RelayEnvelope(relay::ConnectToDevice{.deviceID = Text((*registered)[1]), .controllerName = Text("joiner")}));
  constexpr std::size_t perTick = 10;
  constexpr auto tick = 50ms;  // 200 joins a second
  Bytes batch;
  for (std::size_t i = 0; i < perTick; ++i) batch.insert(batch.end(), ask.begin(), ask.end());
  std::size_t joins = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int t = 0; std::chrono::steady_clock::now() - began < 12s; ++t) {
    std::this_thread::sleep_until(began + t * tick);
    peer.write(batch);
    ASSERT_EQ(joinsAnswered(peer, perTick), perTick) << "the relay stopped answering after " << joins << " joins";
    joins += perTick;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The last joins' checks end a second after them.
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(relay controller 'joiner' joined room [0-9a-f]{6} \(\d+ more like this held back\))",
                               15s));
  const std::uintmax_t most = growth.mostWithin(10s);
  const std::string text = kelvarin::testing::readWholeFile(systemLog);
  const std::size_t classified = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::printf("relay joins: %zu in %.1f s with the relay's UDP unanswered; system log %zu bytes in %zu lines, at most "
              "%ju within 10 s (load %s)\n",
              joins, seconds, text.size(), classified, most, loadAverage().c_str());
  EXPECT_GT(joins, 1'500u) << "the flood was too slow to show anything";
  EXPECT_LE(most, 100'000u) << text.substr(0, 4'000);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

}  // namespace
}  // namespace kelvarin::test
