// How soon the owner's own requests are answered while other viewers flood the host program with what costs
// it real work. The host runs on a private desktop with installed apps of large icons; the owner asks for a
// screenshot, the window list and the app list in turn, each once the one before was answered, first with
// nobody else asking and then while others ask for every costly kind as fast as the host reads: view-only
// viewers, each from an address of its own (sending and reading behind everything else on this machine, as
// they would from machines of their own), or connections with full control all from one address.
//
// One iteration each. The figures are the owner's slowest and median answer beside the flood and its slowest
// alone, in milliseconds, and how many of its answers were refused or never came. They are speeds of this
// machine as it is loaded: run it with nothing else busy. The tests bound what does not depend on that.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/CostlyRequests.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"

namespace {

using namespace kelvarin;
using namespace kelvarin::test;
constexpr const char* kCode = "318309";
// The owner's screenshot, window list and app list asked this many times over.
constexpr int kRounds = 5;

double milliseconds(std::chrono::milliseconds each) { return static_cast<double>(each.count()); }

double median(std::vector<std::chrono::milliseconds> each) {
  if (each.empty()) return 0;
  std::sort(each.begin(), each.end());
  return milliseconds(each[each.size() / 2]);
}

// How the i-th flooder logs in.
using Flooder = std::function<ScriptedController::Answer(int i)>;

// One iteration: the owner's answers alone, then beside `state.range(0)` flooders logging in as `flooder`
// says, one at a time, which send and read `behind` everything else on this machine or not; `who` names them
// in the line printed.
void ownerAnswersBeside(benchmark::State& state, const Flooder& flooder, bool behind, const std::string& who) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    kelvarin::testing::DesktopEnvironment desktop{
        kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
    auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
    pattern.waitForLine("ready ", kHostLineLimit);
    HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCode), desktop.display());
    const auto apps = installApps(host.home() / "data");
    const HostPorts ports = waitForPorts(host);
    if (apps.size() != static_cast<std::size_t>(kInstalledApps) || ports.control == 0) {
      state.SkipWithError("the host did not start with its apps installed");
      return;
    }
    ScriptedController owner(ports.control, {.accessCode = kCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
    const auto admitted = owner.waitFor(ControlKind::authResult);
    if (!admitted || !admitted->get<ControlKind::authResult>().accepted) {
      state.SkipWithError("the owner was not let in");
      return;
    }
    PingingWhileAlive ownerAlive(owner);
    owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
    if (!owner.waitFor(ControlKind::videoConfig)) {
      state.SkipWithError("the owner's stream did not start");
      return;
    }
    const AnswerTimes alone = askInTurn(owner, kRounds);

    const auto flooding = admittedInTurn(
        count, [&](int i) { return std::make_unique<ScriptedController>(ports.control, flooder(i)); });
    if (flooding.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("a flooder was not let in");
      return;
    }
    Flooded flooded;
    const AnswerTimes beside = askInTurnBeside(
        owner, kRounds, flooding, apps, {.behind = behind, .batchesFirst = flooding.size()}, flooded);

    state.counters["alone_worst_ms"] = milliseconds(alone.worst);
    state.counters["beside_worst_ms"] = milliseconds(beside.worst);
    state.counters["beside_median_ms"] = median(beside.each);
    state.counters["refused"] = static_cast<double>(beside.refused);
    state.counters["missing"] = static_cast<double>(beside.missing);
    std::fprintf(stderr, "owner alone: %s; beside %d %s (%zu requests, %zu answers): %s (load %s)\n",
                 listed(alone).c_str(), count, who.c_str(), flooded.sent, flooded.answered, listed(beside).c_str(),
                 loadAverage().c_str());
  }
}

// View-only viewers, each from an address of its own, standing for as many machines.
void BM_OwnerAnswersBesideViewOnlyAddresses(benchmark::State& state) {
  ownerAnswersBeside(
      state,
      [](int i) {
        return ScriptedController::Answer{.accessCode = kCode,
                                          .requestedAccess = AccessMode::viewOnly,
                                          .deviceName = "Viewer " + std::to_string(i),
                                          .localAddress = "127.0.1." + std::to_string(i + 1)};
      },
      /*behind*/ true, "view-only addresses");
}

// Connections with full control, all from one address: one machine, which floods from this one as the test
// of the same case does.
void BM_OwnerAnswersBesideControllersOfOneAddress(benchmark::State& state) {
  ownerAnswersBeside(
      state,
      [](int i) {
        return ScriptedController::Answer{
            .accessCode = kCode, .deviceName = "Flooder " + std::to_string(i), .localAddress = "127.0.0.3"};
      },
      /*behind*/ false, "full-control connections from one address");
}

}  // namespace

BENCHMARK(BM_OwnerAnswersBesideViewOnlyAddresses)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_OwnerAnswersBesideControllersOfOneAddress)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
