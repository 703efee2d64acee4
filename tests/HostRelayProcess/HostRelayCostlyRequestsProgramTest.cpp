// kelvarin-host registered at the test relay, whose owner comes through the relay too, beside view-only
// viewers through the same relay that ask for everything that costs the host real work, as fast as the host
// deals with it: the relay is one source, which they would fill, yet the owner's own requests are answered,
// none refused, within seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

TEST(HostRelayCostlyRequestsProgramTest, ViewOnlyRelaySessionsNeitherRefuseNorHoldUpAnOwnerThroughTheSameRelay) {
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
  const auto registered = host.waitForLine(Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via .+\))", kHostLineLimit);
  ASSERT_TRUE(registered) << host.text(Stream::out) << host.text(Stream::err);
  const std::string deviceID = (*registered)[1];
  const auto throughRelay = [&](ScriptedController::Answer answer) {
    auto client = RelayClient::create(relay.endpoint(RelayTransportMode::tls), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceID, answer.deviceName);
    return std::make_unique<ScriptedController>(std::move(client), std::move(answer));
  };

  auto owner = throughRelay({.accessCode = kRelayCostlyCode, .deviceName = "Owner"});
  const auto admitted = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(admitted && admitted->get<Kind::authResult>().accepted);
  const PingingWhileAlive ownerAlive(*owner);
  // A stream runs, so a screenshot is a picture of its display.
  owner->send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(owner->waitFor(Kind::videoConfig));
  const AnswerTimes alone = askInTurn(*owner, 1);
  std::printf("owner through the relay alone: %s\n", listed(alone).c_str());
  ASSERT_EQ(alone.missing, 0u);
  ASSERT_EQ(alone.refused, 0u) << "the owner's answers hold what it asked for (the desktop has a window)";

  // Five view-only sessions of the same relay, each asking for every kind, each batch once the host has
  // dealt with the one before, until the owner has its answers.
  constexpr int kViewers = 5;
  std::vector<std::unique_ptr<ScriptedController>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    // One at a time: the host lets a source have only a few logins under way at once.
    viewers.push_back(throughRelay(
        {.accessCode = kRelayCostlyCode, .requestedAccess = AccessMode::viewOnly, .deviceName = "Viewer " + std::to_string(i)}));
    const auto result = viewers.back()->waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
  }
  std::atomic<bool> done{false};
  std::atomic<std::size_t> batches{0};
  std::mutex mutex;
  Flooded flooded;
  std::vector<std::thread> threads;
  for (const auto& viewer : viewers) {
    threads.emplace_back([&, viewer = viewer.get()] {
      runBehindEverything();
      const auto answers = [](const ControlMessage& m) {
        return m.kind() == Kind::screenshot || m.kind() == Kind::windowList || m.kind() == Kind::appList ||
               m.kind() == Kind::appIcon;
      };
      const Flooded one = floodCostly(
          *viewer, 60s, [&](std::size_t i) { return everyKind(i, apps); }, /*paced*/ true, answers, &done, &batches);
      std::lock_guard guard(mutex);
      flooded.sent += one.sent;
      flooded.answered += one.answered;
    });
  }
  // The flood is under way: the host has dealt with what each sent first.
  eventually([&] { return batches >= 2 * viewers.size(); }, hostWait);
  const AnswerTimes times = askInTurn(*owner, 3);
  done = true;
  for (auto& thread : threads) thread.join();

  std::printf("owner through the relay beside %d view-only relay sessions (%zu requests, %zu answers): %s, worst %lld ms, "
              "%zu refused, %zu missing (load %s)\n",
              kViewers, flooded.sent, flooded.answered, listed(times).c_str(), static_cast<long long>(times.worst.count()),
              times.refused, times.missing, loadAverage().c_str());
  RecordProperty("worstMillis", static_cast<int>(times.worst.count()));
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u);
  EXPECT_LE(times.worst, 2000ms) << listed(times);
}

}  // namespace
}  // namespace kelvarin::test
