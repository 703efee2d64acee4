// kelvarin-host registered at the test relay, beside 2,000 relay sessions without the code, each renewed 2 s
// after it joined (some 1,000 joins a second, as many as its answer window holds): a relay login costs the host
// little and finds room. The host queries the relay's STUN a few times at most, however fast peers join; the
// owner, logged in through the same relay, keeps its pongs; and the owner's logins over a link with a 50 ms
// round trip all get in at the first try, each within 2 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "HostRelayProcess/RelayFloodTools.h"
#include "KelvarinPlatform/Clock.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test::renewed_sessions {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
using Clock = std::chrono::steady_clock;
constexpr const char* kCode = "314159";

TEST(FloodingHostRelayRenewedSessionsProgramTest, ARelayJoinCostsOneSTUNQueryAtMostAndTheOwnerKeepsItsPongsAndLogsIn) {
  constexpr RenewedRelaySessions::Options kFlood{.sessions = 2'000, .renewAfter = 2s, .maxJoins = 12'000};
  constexpr std::size_t kMostSTUNPerSecond = 5;
  constexpr int kOwnerLogins = 10;
  constexpr auto kOwnerPace = 400ms;
  constexpr auto kLoginLimit = 2s;
  constexpr int kPingWindows = 2;  // of 2 s, 10 pings each, while the owner logs in

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  auto options = relayOptions();
  options.recordEnvelopes = false;
  testing::TestRelay relay{options};
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display());
  const std::string deviceID = waitForRelayDeviceID(host);
  ASSERT_FALSE(deviceID.empty());
  const auto throughRelay = [&](const RelayEndpointSpec& endpoint, const std::string& name) {
    auto client = RelayClient::create(endpoint, PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceID, name);
    return std::make_unique<ScriptedController>(std::move(client),
                                                ScriptedController::Answer{.accessCode = kCode, .deviceName = name});
  };

  // The owner, in before the flood; and the owner's slow link to the relay for its logins: 25 ms each way.
  auto owner = throughRelay(relay.endpoint(RelayTransportMode::tls), "Owner");
  const auto in = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(in && in->get<Kind::authResult>().accepted);
  RelayEndpointSpec ownersRelay = relay.endpoint(RelayTransportMode::tls);
  std::unique_ptr<testing::ProgramProcess> link;
  ownersRelay.port = startDelayingLink(link, ownersRelay.port, 25);
  ASSERT_NE(ownersRelay.port, 0);

  const std::size_t residentBefore = kelvarin::testing::residentBytes(host.pid());
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto floodBegan = Clock::now();
  RenewedRelaySessions sessions(relay, deviceID, kFlood);
  ASSERT_TRUE(sessions.connected());
  // Once the first renewals are due, as many sessions wait as the flood keeps.
  ASSERT_TRUE(eventually([&] { return sessions.renewed() >= kFlood.sessions / 10; }, 60s, 20ms))
      << "the flood never got going: " << sessions.joins() << " joins";
  const std::size_t residentFull = kelvarin::testing::residentBytes(host.pid());

  // Meanwhile: the owner pings every 0.2 s, on a thread of its own, and logs in again and again over its link.
  std::vector<Clock::time_point> pongs;
  const auto pingsBegan = Clock::now();
  std::thread pinger([&] {
    std::size_t seen = 0;
    const auto look = [&] {
      const auto messages = owner->messages.values();
      for (; seen < messages.size(); ++seen) {
        if (messages[seen].kind() == Kind::pong) pongs.push_back(Clock::now());
      }
    };
    for (int i = 0; i < kPingWindows * 10; ++i) {
      while (Clock::now() < pingsBegan + i * 200ms) {
        look();
        std::this_thread::sleep_for(2ms);
      }
      owner->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = monotonicMicros()}));
    }
    while (Clock::now() < pingsBegan + kPingWindows * 2s) {
      look();
      std::this_thread::sleep_for(2ms);
    }
  });
  const OwnerLogins logins =
      ownerLogsIn(kOwnerLogins, kOwnerPace, kLoginLimit, 10s, [&] { return throughRelay(ownersRelay, "Owner"); });
  pinger.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - floodBegan).count();
  const double cpu = kelvarin::testing::processorSeconds(host.pid()) - cpuBefore;
  const std::size_t joins = sessions.joins(), renewed = sessions.renewed(), greeted = sessions.greeted(),
                    toldToComeBack = sessions.toldToComeBack();

  // The host's STUN queries: from the port its relay probes come from.
  std::set<std::uint16_t> hostPorts;
  for (const auto& probe : relay.stun()->probes()) {
    if (probe.role == PeerRole::controlled) hostPorts.insert(probe.sourcePort);
  }
  std::vector<Clock::time_point> queries;
  for (const auto& request : relay.stun()->requests()) {
    if (request.at >= floodBegan && hostPorts.contains(request.sourcePort)) queries.push_back(request.at);
  }
  const std::size_t mostSTUN = mostWithin<Clock>(queries, 1s);

  std::string perWindow;
  int fewestPongs = 10;
  for (int window = 0; window < kPingWindows; ++window) {
    const auto from = pingsBegan + window * 2s, to = from + 2s;
    const auto count = std::count_if(pongs.begin(), pongs.end(), [&](Clock::time_point at) { return at >= from && at < to; });
    perWindow += " " + std::to_string(count);
    fewestPongs = std::min(fewestPongs, static_cast<int>(count));
  }
  const double perLoginKiB =
      static_cast<double>(residentFull > residentBefore ? residentFull - residentBefore : 0) / 1024.0 / kFlood.sessions;
  std::printf("relay joins: %zu in %.1f s (%zu renewed, %zu greeted, %zu told to come back); the host sent %zu STUN "
              "queries, at most %zu within 1 s; used %.2f of a core, %.0f us a join; resident %zu MB, %zu MB with the "
              "sessions waiting (%.1f KiB each); owner's pongs per 2 s:%s; owner got in %d of %d times within %lld s,"
              " taking%s (load %s)\n",
              joins, seconds, renewed, greeted, toldToComeBack, queries.size(), mostSTUN, cpu / seconds,
              cpu * 1e6 / static_cast<double>(std::max<std::size_t>(1, joins)),
              residentBefore >> 20, residentFull >> 20, perLoginKiB, perWindow.c_str(), logins.inTime, kOwnerLogins,
              static_cast<long long>(kLoginLimit.count()), describeWaits(logins).c_str(), loadAverage().c_str());
  EXPECT_GT(joins, 2 * kFlood.sessions) << "the flood was too slow to show anything";
  EXPECT_FALSE(hostPorts.empty()) << "the host never probed the relay";
  EXPECT_LE(mostSTUN, kMostSTUNPerSecond);
  EXPECT_GE(fewestPongs, 8) << "pongs per 2 s:" << perWindow;
  EXPECT_EQ(logins.inTime, kOwnerLogins) << "relay owner logins admitted at the first try within " << kLoginLimit.count()
                                         << " s:" << describeWaits(logins);
  EXPECT_EQ(toldToComeBack, 0u) << "renewed sessions were made to give way";
  EXPECT_EQ(host.countLines(Stream::out, R"(relay connection lost .*)"), 0u) << host.text(Stream::out);
  expectPromptEnd(host, "renewed relay sessions");
  sessions.stop();
}

}  // namespace
}  // namespace kelvarin::test::renewed_sessions
