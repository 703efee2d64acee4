// kelvarin-host as a whole program registered at the test relay, while one controller asks the relay
// for a room with it as fast as it is answered and never logs in: the host's log must take a few lines
// per interval for that relay, with the count of what was held back, not one line per join.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BuildPaths.h"
#include "Core/TransportTestSupport.h"
#include "DesktopEnvironment.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
constexpr const char* kCode = "161803";

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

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
    std::size_t answered = 0;
    while (answered < perBatch) {
      const Bytes body = peer.readFrameBody();
      if (body.empty()) break;
      Bytes frame = frameOf(body);
      for (const auto& envelope : RelayCodec::drain(frame)) answered += envelope.kind() == RelayKind::peerJoined ? 1 : 0;
    }
    ASSERT_EQ(answered, perBatch) << "the relay stopped answering after " << joins << " joins";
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

}  // namespace
}  // namespace kelvarin::test
