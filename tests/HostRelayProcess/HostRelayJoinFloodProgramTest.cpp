// kelvarin-host as a whole program registered at the test relay, while one controller asks the relay for a
// room with it as fast as it is answered and never logs in, and the relay's UDP does not answer: the host's
// log takes a few lines per interval for that relay, with the count of what was held back, not one line per
// join; its system log stays within what all peers together may write there; and it asks the relay's STUN a
// few times, not once per join.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "Core/TransportTestSupport.h"
#include "DesktopEnvironment.h"
#include "HostProcess/GrowthWatch.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "HostRelayProcess/RelayFloodTools.h"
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

TEST(HostRelayJoinFloodProgramTest, FloodingJoinsThatNeverLogInCostAFewLogLinesAndNoSTUNQueryEach) {
  constexpr std::size_t kJoins = 2'048, kPerBatch = 64;
  constexpr std::size_t kMostSTUNPerSecond = 5;
  const kelvarin::testing::TemporaryFolder folder;
  const auto systemLog = folder.path() / "syslog.txt";
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  auto options = relayOptions();
  options.recordEnvelopes = false;
  testing::TestRelay relay{options};
  relay.stun()->setAnswering(false);
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display(), kelvarin::testing::syslogCaptureTo(systemLog));
  const std::string deviceID = waitForRelayDeviceID(host);
  ASSERT_FALSE(deviceID.empty());
  const std::size_t outBefore = host.text(Stream::out).size();
  const std::size_t errBefore = host.text(Stream::err).size();
  const auto systemLogBytes = [&] {
    std::error_code absent;
    const auto size = std::filesystem::file_size(systemLog, absent);
    return absent ? std::uintmax_t{0} : size;
  };
  GrowthWatch growth(systemLogBytes);

  // One connection to the relay asks for a room again and again, each time under a long name; the relay's
  // answer to each batch paces the next, and what the host greets each room with is read away.
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(relay.port(RelayTransportMode::rawTCP)));
  const Bytes ask = RelayCodec::encode(RelayEnvelope(
      relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text(std::string(200, 'j'))}));
  Bytes batch;
  for (std::size_t i = 0; i < kPerBatch; ++i) batch.insert(batch.end(), ask.begin(), ask.end());
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t joins = 0; joins < kJoins; joins += kPerBatch) {
    peer.write(batch);
    ASSERT_EQ(joinsAnswered(peer, kPerBatch), kPerBatch) << "the relay stopped answering after " << joins << " joins";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // The joins' line says how many were held back once its interval is over.
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(relay controller 'j+' joined room [0-9a-f]{6} \(\d+ more like this held back\))",
                               15s));
  const double cpu = kelvarin::testing::processorSeconds(host.pid()) - cpuBefore;
  const std::string out = host.text(Stream::out).substr(outBefore);
  const std::string err = host.text(Stream::err).substr(errBefore);
  const std::size_t lines = lineCount(out) + lineCount(err);
  const std::uintmax_t mostSystemLog = growth.mostWithin(10s);
  const std::string system = kelvarin::testing::readWholeFile(systemLog);
  std::vector<std::chrono::steady_clock::time_point> queries;
  for (const auto& request : relay.stun()->requests()) {
    if (request.at >= began) queries.push_back(request.at);  // the host is the relay's only peer with a UDP socket
  }
  const std::size_t mostSTUN = mostWithin<std::chrono::steady_clock>(queries, 1s);
  std::printf("relay joins: %zu in %.1f s with the relay's UDP unanswered; host wrote %zu lines, %zu bytes, its system "
              "log %zu bytes in %zu lines (at most %ju within 10 s); %zu STUN queries, at most %zu within 1 s; the host "
              "used %.0f us a join (load %s)\n",
              kJoins, seconds, lines, out.size() + err.size(), system.size(), lineCount(system), mostSystemLog,
              queries.size(), mostSTUN, cpu * 1e6 / kJoins, loadAverage().c_str());
  EXPECT_LT(lines, 200u) << out.substr(0, 4'000);
  EXPECT_LT(out.size() + err.size(), 200'000u);
  EXPECT_LE(mostSystemLog, 100'000u) << system.substr(0, 4'000);
  EXPECT_LE(mostSTUN, kMostSTUNPerSecond);
  expectPromptEnd(host, "relay joins");
}

}  // namespace
}  // namespace kelvarin::test
