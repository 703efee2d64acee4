// kelvarin-host against a controller that asks, as fast as the host takes it, for what costs the host real
// work: screenshots, window lists, app lists with the installed apps, app icons at ever other sizes, the
// curtain up and down. Whatever it asked for, the host grows little meanwhile, is idle again within seconds
// of its leaving, writes nothing about it after it left but the count of what was held back, and a SIGTERM
// ends it within seconds, as a normal stop does, whatever was still queued.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/CostlyRequests.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kCostlyCode = "662607";
// How long each flood lasts, whatever the machine manages in that time.
constexpr auto kCostlyFlood = 3s;
// The host is idle again within this long of the flooder's leaving...
constexpr auto kIdleWithin = 5s;
// ...where idle is at most this share of one processor above what the host used before the flood, over a
// look of kIdleLook.
constexpr double kIdleShare = 0.15;
constexpr auto kIdleLook = 500ms;
// SIGTERM ends the host within this long.
constexpr auto kStopWithin = 3s;
// What a flood may grow the host by.
constexpr std::size_t kMostGrowth = 100u * 1024 * 1024;
// The lines a flood's answers may make the host write, whatever it asked for.
constexpr std::size_t kMostLines = 200;

// The share of one processor the process used over `look`.
double processorShare(pid_t pid, std::chrono::milliseconds look) {
  const double before = kelvarin::testing::processorSeconds(pid);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(look);  // the look itself: processor time over a stretch of wall time
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return (kelvarin::testing::processorSeconds(pid) - before) / wall;
}

// How long after `since` the host was first seen using less than `share` of a processor over a look (looking
// until `limit` has passed); none when never. `lastShare` is what the last look saw.
std::optional<std::chrono::milliseconds> quietAfter(pid_t pid, std::chrono::steady_clock::time_point since, double share,
                                                    std::chrono::seconds limit, double& lastShare) {
  while (std::chrono::steady_clock::now() - since < limit) {
    lastShare = processorShare(pid, kIdleLook);
    if (lastShare < share) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    }
  }
  return std::nullopt;
}

// The distinct video frames a viewer got through its connection among what it has received.
std::size_t framesThroughTheConnection(const ScriptedController& viewer) {
  std::set<std::uint32_t> frames;
  for (const auto& message : viewer.messages.values()) {
    if (message.kind() != Kind::mediaTunnel) continue;
    const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
    if (header && !header->isAudio()) frames.insert(header->frameID);
  }
  return frames.size();
}

class FloodingHostCostlyRequestsProgramTest : public ::testing::TestWithParam<CostlyKind> {};

// A full-control controller floods the host with one kind of request beside an owner that stays and watches
// the desktop, then leaves: the host grew little, is idle within seconds, wrote nothing for the flooder after
// it left but the count of what it held back, and a SIGTERM ends it within seconds with the display put back.
TEST_P(FloodingHostCostlyRequestsProgramTest, AFloodsSenderLeavesTheHostIdleSoonAndASigtermEndsIt) {
  const CostlyKind& kind = GetParam();
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  pattern.waitForLine("ready ", kHostLineLimit);
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  // The owner watches the desktop while the other controller floods and leaves; it keeps itself alive.
  ScriptedController owner(ports.control, {.accessCode = kCostlyCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
  ASSERT_TRUE(owner.waitFor(Kind::authResult));
  const PingingWhileAlive ownerAlive(owner);
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(owner.waitFor(Kind::videoConfig));
  const double before = processorShare(host.pid(), 1s);
  const std::size_t baseline = kelvarin::testing::residentBytes(host.pid());
  ASSERT_GT(baseline, 0u);

  Flooded flooded;
  {
    ScriptedController flooder(ports.control, {.accessCode = kCostlyCode, .deviceName = "Flooder"});
    const auto result = flooder.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
    flooded = floodCostly(flooder, kCostlyFlood, [&](std::size_t i) { return kind.request(i, apps); }, true, kind.answer);
  }
  const auto left = std::chrono::steady_clock::now();
  double share = 0;
  const auto idle = quietAfter(host.pid(), left, before + kIdleShare, 20s, share);
  const std::size_t grew = kelvarin::testing::peakResidentBytes(host.pid()) - baseline;

  // What the flooder's leaving was logged after: nothing about what it asked for may follow but a count.
  const auto removed = host.waitForLine(Stream::out, R"(viewer 'Flooder' removed \(.*\); remaining=1; from .+)", kHostLineLimit);
  ASSERT_TRUE(removed) << host.text(Stream::out);
  const std::string out = host.text(Stream::out);
  const std::size_t leaving = out.find("viewer 'Flooder' removed");
  std::size_t lines = 0, linesAfter = 0;
  if (kind.lines) {
    lines = host.countLines(Stream::out, kind.lines);
    const std::string held = std::string("(") + kind.lines + R"() \(\d+ more like this held back\))";
    linesAfter = host.countLines(Stream::out, kind.lines, leaving) - host.countLines(Stream::out, held, leaving);
  }

  host.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = host.waitForExit(30s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);

  std::printf("%s: %zu requests in %lld ms, %zu answered; grew %zu MB; %.0f %% of a core before, idle %s ms after leaving "
              "(last %.0f %%); %zu lines, %zu after leaving; SIGTERM took %lld ms\n",
              kind.name, flooded.sent, static_cast<long long>(std::chrono::milliseconds(kCostlyFlood).count()),
              flooded.answered, grew >> 20,
              before * 100, idle ? std::to_string(idle->count()).c_str() : "never", share * 100, lines, linesAfter,
              static_cast<long long>(stopped.count()));
  RecordProperty("requests", static_cast<int>(flooded.sent));
  RecordProperty("answered", static_cast<int>(flooded.answered));
  RecordProperty("grewMB", static_cast<int>(grew >> 20));
  RecordProperty("idleAfterMillis", idle ? static_cast<int>(idle->count()) : -1);
  RecordProperty("stopMillis", static_cast<int>(stopped.count()));
  EXPECT_GT(flooded.sent, 200u) << "the flood ran";
  EXPECT_GT(flooded.answered, 0u) << "the host did the work asked for";
  EXPECT_LE(grew, kMostGrowth);
  ASSERT_TRUE(idle) << "still " << share * 100 << " % of a core 20 s after the flooder left";
  EXPECT_LE(*idle, kIdleWithin);
  EXPECT_LE(lines, kMostLines);
  EXPECT_EQ(linesAfter, 0u) << out.substr(leaving, 4'000);
  EXPECT_EQ(status, 0) << host.text(Stream::err);
  EXPECT_LE(stopped, kStopWithin);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(shutting down \(signal 15\); restoring display state)", 0ms));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FloodingHostCostlyRequestsProgramTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner watches a moving desktop through its connection (a view-only viewer took the direct path first,
// so every frame of the owner's shares the control connections' queue with what any viewer asks). Another
// viewer, view-only or with control, floods the host with one kind of costly request as fast as its
// connection takes them, and leaves: meanwhile the owner gets at least 80 % of the frames it got while that
// viewer only pinged as fast.
TEST(PacedHostCostlyRequestsBesideTheOwnerProgramTest, TheOwnersPictureKeepsItsPaceWhateverAnotherViewerAsksFor) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                               {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps", "30", "--churn", "320x160"});
  pattern.waitForLine("ready ", kHostLineLimit);
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_FALSE(apps.empty());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController first(ports.control,
                           {.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly, .deviceName = "First"});
  ASSERT_TRUE(first.waitFor(Kind::authResult));
  const PingingWhileAlive firstAlive(first);
  ScriptedController owner(ports.control, {.accessCode = kCostlyCode, .deviceName = "Owner"});
  ASSERT_TRUE(owner.waitFor(Kind::mediaFallback)) << "the owner watches through its connection";
  const PingingWhileAlive ownerAlive(owner);
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(eventually([&] { return framesThroughTheConnection(owner) > 0; }, hostWait));

  // The owner's frames while a viewer with `access` sends `next(i)` for kWatch.
  constexpr auto kWatch = 5s;
  const auto ownerFramesWhile = [&](AccessMode access, const std::function<ControlMessage(std::size_t)>& next) {
    ScriptedController other(ports.control, {.accessCode = kCostlyCode, .requestedAccess = access, .deviceName = "Other"});
    EXPECT_TRUE(other.waitFor(Kind::authResult));
    // What the other viewer gets back it reads behind everything else on this machine, as it would on a
    // machine of its own: the owner's frames show what the host's work costs them, not the test's reading.
    other.connection->queue()->sync([] {
      const auto thread = static_cast<id_t>(::gettid());
      ::setpriority(PRIO_PROCESS, thread, std::min(::getpriority(PRIO_PROCESS, thread) + 10, 19));
    });
    owner.messages.clear();
    const std::size_t sent = floodCostly(other, kWatch, next, /*paced*/ false).sent;
    const std::size_t frames = framesThroughTheConnection(owner);
    owner.messages.clear();
    return std::make_pair(frames, sent);
  };
  const auto [alone, pings] = ownerFramesWhile(AccessMode::viewOnly, [](std::size_t i) {
    return ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = 1});
  });
  std::printf("owner alone: %zu frames in %lld s (%zu pings beside)\n", alone, static_cast<long long>(kWatch.count()), pings);
  ASSERT_GE(alone, 60u) << "the owner's stream was not running";
  RecordProperty("framesAlone", static_cast<int>(alone));

  const struct {
    const char* name;
    AccessMode access;
    std::size_t kind;  // in kKinds
  } cases[] = {{"app lists", AccessMode::viewOnly, 2},
               {"window lists", AccessMode::viewOnly, 1},
               {"app icons", AccessMode::viewOnly, 3},
               {"screenshots", AccessMode::fullControl, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [frames, sent] = ownerFramesWhile(c.access, [&](std::size_t i) { return kKinds[c.kind].request(i, apps); });
    std::printf("%s: owner %zu frames beside %zu requests\n", c.name, frames, sent);
    RecordProperty(std::string("framesBeside_") + kKinds[c.kind].name, static_cast<int>(frames));
    EXPECT_GE(frames * 10, alone * 8) << "frames alone " << alone << ", beside " << sent << " requests " << frames;
  }
}

// One view-only viewer asks for one app icon at a time, each as soon as the one before has come; another,
// from another address, asks for many icons at once, as many requests as the host takes from it. The one
// that keeps asking rests as the other does, however it spaces its requests: over 3 s the requests' thread
// works about a quarter of the time (at most 40 %), and the other gets about as many icons as it (at least
// half as many).
// The host with installed apps, and the share of one processor its requests' thread works.
class PacedHostCostlyRequestsRestProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = installApps(host.home() / "data");
    ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
    ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    const auto thread = kelvarin::testing::threadNamed(host.pid(), "kv.host.asks");
    ASSERT_TRUE(thread) << "the requests' thread";
    asks = *thread;
  }

  // From now on: `busy()` is the share of one processor the requests' thread has worked since, `seconds()`
  // how long that was.
  void beginLook() {
    busyBefore = kelvarin::testing::threadProcessorSeconds(host.pid(), asks);
    lookBegan = std::chrono::steady_clock::now();
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - lookBegan).count();
  }
  double busy() const {
    const double wall = seconds();
    return (kelvarin::testing::threadProcessorSeconds(host.pid(), asks) - busyBefore) / wall;
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display()};
  std::vector<std::string> apps;
  HostPorts ports;
  pid_t asks = 0;
  double busyBefore = 0;
  std::chrono::steady_clock::time_point lookBegan;
};

TEST_F(PacedHostCostlyRequestsRestProgramTest, AViewerAskingOneThingAtATimeRestsAsOneAskingManyAtOnceDoes) {
  ScriptedController eager(ports.control, {.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly,
                                           .deviceName = "Eager", .localAddress = "127.0.0.3"});
  ScriptedController patient(ports.control, {.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly,
                                             .deviceName = "Patient", .localAddress = "127.0.0.4"});
  ASSERT_TRUE(eager.waitFor(Kind::authResult));
  ASSERT_TRUE(patient.waitFor(Kind::authResult));

  // The patient viewer asks for 64 icons a request, at sizes that change each time, as fast as the host deals
  // with its requests; the icons it got so far.
  std::atomic<std::size_t> patientIcons{0};
  std::atomic<bool> done{false};
  std::thread patience([&] {
    const auto icons = kKinds[3];
    floodCostly(
        patient, 60s, [&](std::size_t i) { return icons.request(i, apps); }, /*paced*/ true,
        [&](const ControlMessage& m) {
          if (icons.answer(m)) ++patientIcons;
          return false;
        },
        &done);
  });
  // Each of the eager viewer's requests asks for an icon not made before (another app or size each time).
  std::size_t asked = 0;
  const auto askOne = [&] {
    eager.messages.clear();
    const std::size_t i = asked++;
    eager.send(ControlMessage::requestAppIcons(
        {.appIDs = {Text(apps[i % apps.size()])}, .size = static_cast<std::int64_t>(32 + i % 225)}));
    return eager.messages.waitForCount(1, 10s);
  };
  // A second of asking first: what a source that has been quiet may have at once is behind it.
  bool answered = true;
  for (const auto warm = std::chrono::steady_clock::now() + 1s; answered && std::chrono::steady_clock::now() < warm;) {
    answered = askOne();
  }
  const std::size_t patientBefore = patientIcons;
  beginLook();
  std::size_t eagerIcons = 0;
  while (answered && seconds() < 3) {
    answered = askOne();
    eagerIcons += answered ? 1 : 0;
  }
  const double took = seconds(), busy = this->busy();
  const std::size_t patientGot = patientIcons - patientBefore;
  done = true;
  patience.join();
  std::printf("one icon at a time: %zu icons in %.1f s; beside it %zu of requests of many; the requests' thread %.0f %% "
              "busy (load %s)\n",
              eagerIcons, took, patientGot, busy * 100, loadAverage().c_str());
  RecordProperty("busyPercent", static_cast<int>(busy * 100));
  ASSERT_TRUE(answered) << "each icon asked for one at a time came";
  EXPECT_LE(busy, 0.40);
  EXPECT_GE(patientGot * 2, eagerIcons);
}

// Sixteen view-only viewers, each from an address of its own, ask for one app icon at a time, each as soon as
// the one before has come, every icon one not asked for before: none of them alone keeps the host busy, yet
// together they rest as one viewer that keeps asking does. Over 3 s the requests' thread works at most 40 %
// of the time.
TEST_F(PacedHostCostlyRequestsRestProgramTest, SixteenViewOnlyAddressesAskingOneIconAtATimeRestTogether) {
  constexpr int kViewers = 16;
  const auto viewers = viewOnlyFromAddresses(ports.control, kCostlyCode, kViewers, "127.0.3");
  ASSERT_EQ(viewers.size(), static_cast<std::size_t>(kViewers)) << "every viewer was let in";

  // Each request asks for the next of the installed apps' icons at the next size, counted over all viewers.
  std::atomic<std::size_t> asked{0}, icons{0};
  std::atomic<bool> done{false}, answered{true};
  std::vector<std::thread> askers;
  for (const auto& each : viewers) {
    askers.emplace_back([&, viewer = each.get()] {
      while (!done) {
        viewer->messages.clear();
        const std::size_t i = asked++;
        viewer->send(ControlMessage::requestAppIcons({.appIDs = {Text(apps[i % apps.size()])},
                                                      .size = static_cast<std::int64_t>(32 + i / apps.size() % 225)}));
        if (!viewer->messages.waitForCount(1, 10s)) {
          answered = false;
          return;
        }
        ++icons;
      }
    });
  }
  // A second of asking first: what sources that have been quiet may have at once is behind them.
  eventually([&] { return !answered; }, 1s);
  const std::size_t iconsBefore = icons;
  beginLook();
  eventually([&] { return !answered; }, 3s);
  const double took = seconds(), busy = this->busy();
  const std::size_t got = icons - iconsBefore;
  done = true;
  for (auto& asker : askers) asker.join();
  std::printf("%d view-only addresses, one icon at a time each: %zu icons in %.1f s; the requests' thread %.0f %% busy "
              "(load %s)\n",
              kViewers, got, took, busy * 100, loadAverage().c_str());
  RecordProperty("busyPercent", static_cast<int>(busy * 100));
  ASSERT_TRUE(answered) << "each icon asked for one at a time came";
  EXPECT_GT(got, 0u);
  EXPECT_LE(busy, 0.40);
}

// A SIGTERM in the middle of a flood of every kind at once, with everything it queued still waiting: the
// host ends within seconds, through its normal stop.
TEST(FloodingHostCostlyRequestsStopProgramTest, ASigtermInTheMiddleOfAFloodEndsTheHostWithinSeconds) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display());
  const auto apps = installApps(host.home() / "data");
  ASSERT_FALSE(apps.empty());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController flooder(ports.control, {.accessCode = kCostlyCode, .deviceName = "Flooder"});
  const auto result = flooder.waitFor(Kind::authResult);
  ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
  // A stream runs, so a screenshot is a picture of its display.
  flooder.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(flooder.waitFor(Kind::videoConfig));
  const std::size_t sent = floodCostly(flooder, kCostlyFlood, [&](std::size_t i) {
                            const auto& kind = kKinds[i % std::size(kKinds)];
                            return kind.request(i / std::size(kKinds), apps);
                          }).sent;

  host.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = host.waitForExit(30s);
  const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::printf("every kind: %zu requests; SIGTERM took %lld ms\n", sent, static_cast<long long>(stopped.count()));
  RecordProperty("stopMillis", static_cast<int>(stopped.count()));
  EXPECT_EQ(status, 0) << host.text(Stream::err);
  EXPECT_LE(stopped, kStopWithin);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(shutting down \(signal 15\); restoring display state)", 0ms));
}

class FloodingHostCostlyRequestsBesideAControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pattern.waitForLine("ready ", kHostLineLimit);
    apps = installApps(host.home() / "data");
    ASSERT_EQ(apps.size(), static_cast<std::size_t>(kInstalledApps));
    ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    const auto asks = kelvarin::testing::threadNamed(host.pid(), "kv.host.asks");
    ASSERT_TRUE(asks) << "the requests' thread";
    requestsThread = [pid = host.pid(), thread = *asks] { return kelvarin::testing::threadRunTime(pid, thread); };
    ASSERT_GT(requestsThread().count(), 0) << "the requests' thread's time on a processor can be read";
    owner = std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    ownerAlive = std::make_unique<PingingWhileAlive>(*owner);
    ASSERT_NO_FATAL_FAILURE(askAlone(*owner, "owner", alone, requestsThread));
  }
  void TearDown() override {
    ownerAlive.reset();
    owner.reset();
  }

  // Each of `flooders` floods every kind at the rate the host reads (`behind` everything else on this machine,
  // or not) until the owner, from once the host has taken as many batches as there are flooders, has asked
  // `rounds` times in turn; the owner's answer times, and what the flooders sent and got meanwhile.
  AnswerTimes ownerBeside(const std::vector<std::unique_ptr<ScriptedController>>& flooders, int rounds,
                          Flooded& flooded, bool behind = false) {
    return askInTurnBeside(*owner, rounds, flooders, apps,
                           {.paced = false, .behind = behind, .batchesFirst = flooders.size(), .requestsThread = requestsThread},
                           flooded);
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess pattern =
      desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars"});
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kCostlyCode), desktop.display()};
  std::vector<std::string> apps;
  HostPorts ports;
  std::unique_ptr<ScriptedController> owner;
  std::unique_ptr<PingingWhileAlive> ownerAlive;
  RunTime requestsThread;
  // The owner's answers with nobody else asking: what each kind costs on this machine as it is loaded now.
  AnswerTimes alone;
};

// How much longer than alone the slowest answer took: the time the owner waited for others' work (the
// cost of its own request, which a busy machine stretches, is not waiting).
std::chrono::milliseconds worstWaitBeyond(const AnswerTimes& beside, const AnswerTimes& alone) {
  std::chrono::milliseconds worst{0};
  for (std::size_t i = 0; i < beside.each.size(); ++i) {
    worst = std::max(worst, beside.each[i] - alone.each[i % alone.each.size()]);
  }
  return worst;
}

// One view-only viewer asks for every costly kind as fast as the host reads (icons at sizes that change each
// time): the owner's screenshot, window list and app list each come, during the flood, within 1.5 s of what
// the same request takes alone.
TEST_F(FloodingHostCostlyRequestsBesideAControllerProgramTest, AViewOnlyFloodKeepsTheOwnerWaitingNoMoreThanASecondAndAHalf) {
  std::vector<std::unique_ptr<ScriptedController>> flooders;
  flooders.push_back(std::make_unique<ScriptedController>(
      ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly,
                                                .deviceName = "Flooder", .localAddress = "127.0.0.3"}));
  ASSERT_TRUE(flooders.back()->waitFor(Kind::authResult));
  Flooded flooded;
  const auto times = ownerBeside(flooders, 3, flooded);
  printBeside("owner beside a view-only flood", flooded, times);
  EXPECT_GT(flooded.answered, 0u) << "the flooder was answered too";
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u);
  EXPECT_LE(worstWaitBeyond(times, alone), 1500ms) << listed(times) << " beside, " << listed(alone) << " alone";
}

// The longest of such times.
std::chrono::microseconds longest(const std::vector<std::chrono::microseconds>& work) {
  return work.empty() ? std::chrono::microseconds(0) : *std::max_element(work.begin(), work.end());
}

std::string listedWork(const std::vector<std::chrono::microseconds>& work) {
  std::string text;
  for (const auto& each : work) {
    text += (text.empty() ? "" : " ") + std::to_string(each.count() / 1000) + "." + std::to_string(each.count() / 100 % 10);
  }
  return text + " ms";
}

// What the requests' thread ran for the owner's answers once the host had read each request, beside `times`
// and alone, printed and kept as the test's mostWorkMicros; the text of it.
std::string printWork(const AnswerTimes& times, const AnswerTimes& alone) {
  const std::string work = listedWork(times.workAfterRead) + " once read (" + listedWork(times.work) +
                           " since sent) beside, " + listedWork(alone.work) + " alone";
  std::printf("the requests' thread ran %s (load %s)\n", work.c_str(), loadAverage().c_str());
  ::testing::Test::RecordProperty("mostWorkMicros", static_cast<int>(longest(times.workAfterRead).count()));
  return work;
}

// The sum of such times.
std::chrono::microseconds total(const std::vector<std::chrono::microseconds>& work) {
  return std::accumulate(work.begin(), work.end(), std::chrono::microseconds(0));
}

// Ten connections with full control from one address each ask for every costly kind as fast as the host
// reads: their requests go first as the owner's do, yet the owner, from another address, has each answer
// while they go on, none refused, and none waits its turn behind what they keep waiting. Told in the
// requests' thread's own time on a processor, from when the host has read each request until its answer, the
// owner's answers together take it no more than twice their own work (what they took alone) and a piece in
// hand for each (the costliest of them alone), where a place in line behind what the flooders keep waiting (a
// few of each kind, icons of many pieces) takes it several times that: summed, since one answer's piece in
// hand may be costly and the next's cheap. This holds whatever share of the processors a busy machine leaves
// the host; how soon the answers come in seconds (about two) is a speed, which bench/OwnerAnswersBench
// measures.
TEST_F(FloodingHostCostlyRequestsBesideAControllerProgramTest, TenConnectionsFromOneAddressKeepTheOwnerWaitingOnlySeconds) {
  constexpr int kRounds = 3;
  const auto flooders = admittedInTurn(10, [&](int i) {
    return std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .deviceName = "Flooder " + std::to_string(i),
                                                  .localAddress = "127.0.0.3"});
  });
  ASSERT_EQ(flooders.size(), 10u) << "every flooder was let in";
  Flooded flooded;
  const auto times = ownerBeside(flooders, kRounds, flooded);
  printBeside("owner beside 10 full-control connections from one address", flooded, times);
  const std::string work = printWork(times, alone);
  const auto bound = 2 * (kRounds * total(alone.work) +
                          static_cast<long>(times.workAfterRead.size()) * longest(alone.work));
  std::printf("the requests' thread ran %.1f ms for the owner's answers once read, bound %.1f ms\n",
              static_cast<double>(total(times.workAfterRead).count()) / 1000, static_cast<double>(bound.count()) / 1000);
  RecordProperty("totalWorkMicros", static_cast<int>(total(times.workAfterRead).count()));
  EXPECT_GT(flooded.answered, 0u) << "the flooders were answered too";
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u);
  EXPECT_LE(total(times.workAfterRead), bound) << work;
}

// Sixty-four view-only viewers, each from an address of its own, ask for every costly kind as fast as the host
// reads: together they would keep more waiting than the host takes from all peers. The owner's screenshot,
// window list and app list, asked one at a time, are each answered, none refused, and none waits its turn
// behind the viewers' requests: from when the host has read one until its answer, the requests' thread runs
// no longer than ten of the owner's costliest requests alone took it (the piece in hand, which may be a
// large icon, and the owner's own), where a place in line behind what the viewers keep waiting would be
// hundreds of their pieces. Told in the thread's own time on a processor, this holds whatever share of the
// processors the machine leaves the host; how soon the answers come in seconds is a speed, which
// bench/OwnerAnswersBench measures.
TEST_F(FloodingHostCostlyRequestsBesideAControllerProgramTest, SixtyFourViewOnlyAddressesNeitherRefuseNorHoldUpTheOwner) {
  constexpr int kViewers = 64;
  const auto flooders = viewOnlyFromAddresses(ports.control, kCostlyCode, kViewers, "127.0.1");
  ASSERT_EQ(flooders.size(), static_cast<std::size_t>(kViewers)) << "every viewer was let in";
  Flooded flooded;
  const auto times = ownerBeside(flooders, 3, flooded, /*behind*/ true);
  printBeside("owner beside " + std::to_string(kViewers) + " view-only viewers from as many addresses", flooded, times);
  const std::string work = printWork(times, alone);
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u);
  EXPECT_LE(longest(times.workAfterRead), 10 * longest(alone.work)) << work;
}

// Two view-only viewers from the owner's own address ask for every costly kind as fast as the host reads,
// keeping as many of each kind waiting as the address may have: the owner's icons, asked one at a time, still
// come with their pictures (at least 90 % of them).
TEST_F(FloodingHostCostlyRequestsBesideAControllerProgramTest, ViewOnlyViewersOfTheOwnersAddressLeaveItItsIcons) {
  std::vector<std::unique_ptr<ScriptedController>> flooders = admittedInTurn(2, [&](int i) {
    return std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode, .requestedAccess = AccessMode::viewOnly,
                                                  .deviceName = "Flooder " + std::to_string(i), .localAddress = "127.0.0.2"});
  });
  ASSERT_EQ(flooders.size(), 2u) << "every viewer was let in";
  constexpr int kIcons = 30;
  Flooded flooded;
  const auto times = askBeside([&] { return askIconsInTurn(*owner, kIcons, apps); }, flooders, apps,
                               {.paced = false, .behind = false, .batchesFirst = 2 * flooders.size()}, flooded);
  printBeside("owner's icons beside 2 view-only viewers of its own address", flooded, times);
  EXPECT_GT(flooded.answered, 0u) << "the viewers were answered too";
  EXPECT_EQ(times.missing, 0u);
  EXPECT_GE((kIcons - times.refused) * 10, kIcons * 9u) << times.refused << " of " << kIcons << " came without a picture";
}

// Three hundred controllers, each from an address of its own, keep a window list waiting each, asking the
// next as soon as the one before is answered: together more than the host keeps waiting from all peers. The
// owner's screenshot, window list and app list, asked one at a time, are each answered, none refused.
TEST_F(FloodingHostCostlyRequestsBesideAControllerProgramTest, ThreeHundredControllersKeepingAWindowListWaitingRefuseTheOwnerNothing) {
  constexpr int kControllers = 300;
  const auto controllers = admittedInTurn(kControllers, [&](int i) {
    return std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCostlyCode,
                                                  .deviceName = "Controller " + std::to_string(i),
                                                  .localAddress = "127.1." + std::to_string(i / 200) + "." +
                                                                  std::to_string(i % 200 + 1)});
  });
  ASSERT_EQ(controllers.size(), static_cast<std::size_t>(kControllers)) << "every controller was let in";
  std::atomic<bool> done{false};
  std::atomic<std::size_t> lists{0};
  std::thread keeper([&] {
    runBehindEverything();
    for (const auto& controller : controllers) controller->send(ControlMessage::requestWindowList());
    while (!done) {
      bool any = false;
      for (const auto& controller : controllers) {
        const auto got = controller->messages.take();
        const auto answers = std::count_if(got.begin(), got.end(),
                                           [](const ControlMessage& m) { return m.kind() == Kind::windowList; });
        if (answers == 0) continue;
        lists += static_cast<std::size_t>(answers);
        any = true;
        controller->send(ControlMessage::requestWindowList());
      }
      if (!any) std::this_thread::sleep_for(1ms);
    }
  });
  const bool flowing = eventually([&] { return lists >= 2u * kControllers; }, hostWait);
  const auto times = flowing ? askInTurn(*owner, 5) : AnswerTimes{};
  done = true;
  keeper.join();
  ASSERT_TRUE(flowing) << "the controllers' lists came";
  printBeside("owner beside " + std::to_string(kControllers) + " controllers keeping a window list waiting each",
              {.sent = lists, .answered = lists}, times);
  EXPECT_EQ(times.missing, 0u);
  EXPECT_EQ(times.refused, 0u) << listed(times);
}

}  // namespace
}  // namespace kelvarin::test
