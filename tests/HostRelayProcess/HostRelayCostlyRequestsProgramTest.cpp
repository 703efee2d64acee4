// kelvarin-host registered at the test relay, whose owner comes through the relay too, beside view-only
// viewers through the same relay that ask for everything that costs the host real work, as fast as the host
// deals with it: the relay is one source, which they would fill, yet the owner's own requests are answered,
// none refused, within seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/CostlyRequests.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kRelayCostlyCode = "161803";

TEST(FloodingHostRelayCostlyRequestsProgramTest, ViewOnlyRelaySessionsNeitherRefuseNorHoldUpAnOwnerThroughTheSameRelay) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  pattern.waitForLine("ready ", kHostLineLimit);
  auto options = relayOptions();
  options.recordEnvelopes = false;
  testing::TestRelay relay{options};
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kRelayCostlyCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
  const std::string deviceID = waitForRelayDeviceID(host);
  ASSERT_FALSE(deviceID.empty());
  const auto throughRelay = [&](ScriptedController::Answer answer) {
    auto client = RelayClient::create(relay.endpoint(RelayTransportMode::tls), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceID, answer.deviceName);
    return std::make_unique<ScriptedController>(std::move(client), std::move(answer));
  };

  auto owner = throughRelay({.accessCode = kRelayCostlyCode, .deviceName = "Owner"});
  const auto admitted = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(admitted && admitted->get<Kind::authResult>().accepted);
  const PingingWhileAlive ownerAlive(*owner);
  AnswerTimes alone;
  ASSERT_NO_FATAL_FAILURE(askAlone(*owner, "owner through the relay", alone));

  // Five view-only sessions of the same relay, each asking for every kind, each batch once the host has
  // dealt with the one before, until the owner has its answers, asked from once the host has dealt with twice
  // as many batches as there are sessions.
  constexpr int kViewers = 5;
  const auto viewers = admittedInTurn(kViewers, [&](int i) {
    return throughRelay({.accessCode = kRelayCostlyCode,
                         .requestedAccess = AccessMode::viewOnly,
                         .deviceName = "Viewer " + std::to_string(i)});
  });
  ASSERT_EQ(viewers.size(), static_cast<std::size_t>(kViewers)) << "every viewer was let in";
  Flooded flooded;
  const AnswerTimes times = askInTurnBeside(
      *owner, 3, viewers, apps, {.paced = true, .behind = true, .batchesFirst = 2 * viewers.size()}, flooded);
  printBeside("owner through the relay beside " + std::to_string(kViewers) + " view-only relay sessions", flooded,
              times);
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u);
  EXPECT_LE(times.worst, 2000ms) << listed(times);
}

}  // namespace
}  // namespace kelvarin::test
