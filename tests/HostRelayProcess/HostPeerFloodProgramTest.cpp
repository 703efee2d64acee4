// kelvarin-host as a whole program beside a full-control owner, flooded with view-only logins from
// ever new places it can only reach in a network namespace of its own: addresses of one IPv6 /64 (a
// prefix routed to loopback, so any address of it can be bound), and sessions of the test relay. What
// the host writes stays within what all peers together may have written, every refusal is written or
// counted, and a login that takes control meanwhile has its own line. A /64 is one peer for the
// wrong-code lock, too.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "NetworkNamespace.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kFloodCode = "141421";
// Routed to loopback: every address in it is this machine's.
constexpr const char* kLocalPrefix = "fd4b:7::/48";

class HostPeerFloodProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::NetworkNamespace::ip({"-6", "route", "replace", "local", kLocalPrefix, "dev", "lo"}); }

  // A host on every address of the namespace (only loopback is there), and its control port.
  std::uint16_t startHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--headless", "--bind", "::", "--control-port", "0", "--media-port", "0",
                                       "--access-code", kFloodCode, "--no-audio", "--fps", "30"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    host.emplace(KELVARIN_HOST_PROGRAM, arguments, desktop.display());
    const auto listening = host->waitForLine(Stream::out, R"(listening on ::: control tcp/(\d+)  media udp/\d+)", kHostLineLimit);
    EXPECT_TRUE(listening) << host->text(Stream::out) << host->text(Stream::err);
    return listening ? static_cast<std::uint16_t>(std::stoi((*listening)[1])) : 0;
  }
  // The owner, in full control on the direct path, watching the stream.
  void ownerLogsIn(std::uint16_t port) {
    owner.emplace(port, ScriptedController::Answer{.accessCode = kFloodCode, .deviceName = "Owner"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    owner->send(ControlMessage::startStream({.maxWidth = 1280, .maxHeight = 720, .maxFrameRate = 30}));
    ASSERT_TRUE(owner->waitFor(Kind::streamInfo)) << host->text(Stream::out) << host->text(Stream::err);
  }
  void ping(std::size_t i) { owner->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = 1})); }
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  std::optional<HostProgram> host;
  std::optional<ScriptedController> owner;
  std::mt19937_64 random{std::random_device{}()};
};

// Another address of fd4b:7:0:1::/64 each time.
std::string addressOfOneNetwork(std::mt19937_64& random) {
  const std::uint64_t low = random();
  char text[64];
  std::snprintf(text, sizeof text, "fd4b:7:0:1:%x:%x:%x:%x", static_cast<unsigned>(low >> 48) & 0xFFFF,
                static_cast<unsigned>(low >> 32) & 0xFFFF, static_cast<unsigned>(low >> 16) & 0xFFFF,
                static_cast<unsigned>(low) & 0xFFFF);
  return text;
}

TEST_F(HostPeerFloodProgramTest, LoginsFromEverNewAddressesOfOneIPv6NetworkAreOnePeer) {
  const std::uint16_t port = startHost();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(ownerLogsIn(port));
  const std::size_t outBefore = host->text(Stream::out).size();

  constexpr std::size_t kLogins = 150, kTimes = 12;
  std::optional<ScriptedController> boss;
  const FloodFigures figures = flood(
      *host, kLogins, kTimes,
      [&](std::size_t i) {
        return std::make_unique<ScriptedController>(
            port, ScriptedController::Answer{.accessCode = kFloodCode,
                                             .requestedAccess = AccessMode::viewOnly,
                                             .deviceName = floodName("v", i),
                                             .localAddress = addressOfOneNetwork(random)});
      },
      [&](std::size_t i) {
        ping(i);
        // From the same network: its admission is not held back with theirs.
        if (i == kLogins / 2) {
          boss.emplace(port, ScriptedController::Answer{.accessCode = kFloodCode, .deviceName = "Boss",
                                                        .localAddress = addressOfOneNetwork(random)});
        }
      });
  ASSERT_GE(figures.logins, kLogins);
  expectBoundedAndWhole(*host, figures, "logins from addresses of one /64", outBefore, kTimes);
  // One peer: its connections told as one, a few a time with the count of the others.
  EXPECT_TRUE(host->waitForLine(
      Stream::out, R"(direct controller connected from \[fd4b:7:0:1:[0-9a-f:]+\]:\d+ \(primaryUDP=false\) \(\d+ more like this held back\))",
      kHostLineLimit));
}

TEST_F(HostPeerFloodProgramTest, WrongCodesFromAddressesOfOneIPv6NetworkLockThatNetwork) {
  const std::uint16_t port = startHost();
  ASSERT_NE(port, 0);
  const auto login = [&](const std::string& code, const std::string& address) {
    ScriptedController controller(port, {.accessCode = code, .deviceName = "Guesser", .localAddress = address});
    const auto result = controller.waitFor(Kind::authResult);
    return result ? std::optional(result->get<Kind::authResult>()) : std::nullopt;
  };
  for (int i = 0; i < 5; ++i) {
    const auto result = login("000000", addressOfOneNetwork(random));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->accepted);
  }
  // The right code from yet another address of that network waits out the lock; another network does not.
  const auto locked = login(kFloodCode, addressOfOneNetwork(random));
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->accepted);
  EXPECT_EQ(locked->reason, std::optional<Text>(Text("访问码错误次数过多，请 10 分钟后再试")));
  EXPECT_TRUE(host->waitForLine(
      Stream::out, R"(rejected controller 'Guesser' from \[fd4b:7:0:1::\]/64: too many wrong access codes \(600 s left\))",
      kHostLineLimit));
  const auto elsewhere = login(kFloodCode, "fd4b:7:0:2::1");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->accepted);
}

TEST_F(HostPeerFloodProgramTest, ViewOnlyLoginsThroughTheRelayNeitherFillTheLogNorHideALoginThatTakesControl) {
  auto options = relayOptions();
  options.recordEnvelopes = false;
  testing::TestRelay relay{options};
  const std::uint16_t port = startHost({"--relay", relay.endpoint(RelayTransportMode::tls).urlString()});
  ASSERT_NE(port, 0);
  const std::string deviceID = waitForRelayDeviceID(*host);
  ASSERT_FALSE(deviceID.empty());
  ASSERT_NO_FATAL_FAILURE(ownerLogsIn(port));
  const std::size_t outBefore = host->text(Stream::out).size();

  const auto throughRelay = [&](ScriptedController::Answer answer) {
    auto client = RelayClient::create(relay.endpoint(RelayTransportMode::tls), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceID, answer.deviceName);
    return std::make_unique<ScriptedController>(std::move(client), std::move(answer));
  };
  constexpr std::size_t kLogins = 100, kTimes = 12;
  std::unique_ptr<ScriptedController> boss;
  const FloodFigures figures = flood(
      *host, kLogins, kTimes,
      [&](std::size_t i) {
        return throughRelay(
            {.accessCode = kFloodCode, .requestedAccess = AccessMode::viewOnly, .deviceName = floodName("v", i)});
      },
      [&](std::size_t i) {
        ping(i);
        if (i == kLogins / 2) boss = throughRelay({.accessCode = kFloodCode, .deviceName = "Boss"});
      });
  ASSERT_GE(figures.logins, kLogins);
  expectBoundedAndWhole(*host, figures, "logins through the relay", outBefore, kTimes);
  boss.reset();
}

}  // namespace
}  // namespace kelvarin::test
