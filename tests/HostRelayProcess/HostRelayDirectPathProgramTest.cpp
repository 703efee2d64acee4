// kelvarin-host registered at the test relay gives its one punched UDP path to a controller that logged in: a
// relay session without the code that joined first and named an address of its choosing gets no datagram
// there, and the owner, logging in after it, is punched and has its media path direct.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "BuildPaths.h"
#include "Core/TransportTestSupport.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test::relay_direct_path {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "577215";
constexpr const char* kStrangersAddress = "127.6.9.9";

// The next envelope the relay sends `socket` that `match` takes, reading past the others; none when the
// connection ends first.
template <class Match>
std::optional<RelayEnvelope> nextEnvelope(const RawSocket& socket, const Match& match) {
  for (;;) {
    const Bytes body = socket.readFrameBody();
    if (body.empty()) return std::nullopt;
    Bytes frame = frameOf(body);
    for (auto& envelope : RelayCodec::drain(frame)) {
      if (match(envelope)) return envelope;
    }
  }
}

TEST(HostRelayDirectPathProgramTest, ASessionWithoutTheCodeThatJoinedFirstGetsNoDatagramAndTheOwnerIsPunched) {
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::TestRelay relay{relayOptions()};
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display());
  const std::string deviceID = waitForRelayDeviceID(host);
  ASSERT_FALSE(deviceID.empty());

  // The stranger joins, and once the host greeted it (so its join is handled), names where to punch it.
  RawSocket stranger(SOCK_STREAM);
  const RawSocket strangersPort(SOCK_DGRAM, kStrangersAddress);
  ASSERT_TRUE(stranger.connect(relay.port(RelayTransportMode::rawTCP)));
  stranger.write(RelayCodec::encode(
      RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Stranger")})));
  const auto joined = nextEnvelope(stranger, [](const RelayEnvelope& e) { return e.kind() == RelayKind::peerJoined; });
  ASSERT_TRUE(joined);
  const Text token = joined->get<relay::PeerJoined>().sessionToken;
  ASSERT_TRUE(nextEnvelope(stranger, [](const RelayEnvelope& e) {
    const auto* data = e.getIf<relay::ControlData>();
    return data && ControlMessage::fromJson(data->payload).kind() == Kind::authChallenge;
  }));
  stranger.write(RelayCodec::encode(RelayEnvelope(relay::PeerCandidate{
      .sessionToken = token, .endpoint = {.host = Text(kStrangersAddress), .port = strangersPort.localPort(), .isReflexive = false}})));

  // The owner logs in after it, through the same relay, and is punched.
  auto client = RelayClient::create(relay.endpoint(RelayTransportMode::tls), PeerRole::controller, std::nullopt, false);
  client->configureAsController(deviceID, "Owner");
  const auto began = Clock::now();
  ScriptedController owner(client, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
  const auto result = owner.waitFor(Kind::authResult);
  ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
  const bool direct = eventually([&] { return client->p2pEstablished(); }, hostWait);
  const double tookSeconds = std::chrono::duration<double>(Clock::now() - began).count();

  // Whatever reached the stranger's address was sent long before the owner's path came up.
  std::size_t strayDatagrams = 0;
  while (strangersPort.receiveDatagram(1)) ++strayDatagrams;
  std::printf("the owner's direct path: %s %.3f s after it began to log in; datagrams to the stranger's address: %zu\n",
              direct ? "up" : "not up", tookSeconds, strayDatagrams);
  EXPECT_TRUE(direct) << "the owner was not punched";
  EXPECT_EQ(strayDatagrams, 0u) << "the host punched an address named by a session without the code";
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

}  // namespace
}  // namespace kelvarin::test::relay_direct_path
