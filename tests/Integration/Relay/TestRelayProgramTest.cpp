// The test relay as a program, as the end-to-end runs of the two programs start it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "DesktopEnvironment.h"
#include "Relay/RelayTestSupport.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using test::ClientEvents;
using test::longWait;

// Starts the relay executable, reads its five ports from the line it prints, then drives real
// clients through it. The host registers over wss, and the id it receives is what each controller
// then uses to reach it over raw TCP, TLS and WebSocket in turn, so the four stream transports all
// meet in one relay. Host and controllers present the secret the relay was started with.
TEST(TestRelayProgram, ServesEveryTransportOnThePortsItPrints) {
  const auto& pki = test::RelayTestEnvironment::pki();
  auto relay = testing::spawnProcess(KELVARIN_TEST_RELAY_PROGRAM,
                                     {"--cert", pki.certificateFile(), "--key", pki.keyFile(), "--secret", "s3cret"}, "");
  const std::string line = relay.waitForLine("test relay listening on ", longWait);
  // "... tcp/<p> tls/<p> ws/<p> wss/<p> udp/<p>", in the order of the transport modes.
  std::array<unsigned, 5> ports{};
  ASSERT_EQ(std::sscanf(line.substr(line.find("tcp/")).c_str(), "tcp/%u tls/%u ws/%u wss/%u udp/%u", &ports[0], &ports[1],
                        &ports[2], &ports[3], &ports[4]),
            5)
      << line;
  EXPECT_EQ(ports[4], 9503u);
  // The mode's numeric value indexes `ports`, so the enum order has to match the order in the
  // sscanf format above.
  const auto spec = [&](RelayTransportMode mode) {
    return RelayEndpointSpec{.host = "127.0.0.1", .port = static_cast<std::uint16_t>(ports[static_cast<std::size_t>(mode)]),
                             .mode = mode};
  };

  auto hostEvents = std::make_shared<ClientEvents>();
  auto host = test::makeHost(spec(RelayTransportMode::wss), *hostEvents, {}, std::string("s3cret"));
  host->start();
  ASSERT_TRUE(hostEvents->registered.waitForCount(1, longWait));
  // The host has to report the same UDP port as the relay printed.
  EXPECT_EQ(host->udpRelayPort(), 9503);
  for (const auto mode : {RelayTransportMode::rawTCP, RelayTransportMode::tls, RelayTransportMode::ws}) {
    auto events = std::make_shared<ClientEvents>();
    auto controller = test::makeController(spec(mode), *events, hostEvents->registered.values()[0], {},
                                           std::string("s3cret"));
    controller->start();
    EXPECT_TRUE(events->saw("ready")) << toString(mode);
    controller->close();
  }
  host->close();
  relay.stop();
}

}  // namespace
}  // namespace kelvarin
