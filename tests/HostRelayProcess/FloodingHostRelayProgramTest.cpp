// kelvarin-host registered at the test relay while relay sessions flood it: sessions that never log in,
// pinging as fast as the relay takes their frames (some never reading either), and view-only sessions that
// logged in, sending tiny messages as fast as they can. The owner, through the same relay, keeps its pongs,
// logs in within moments and has its keys carried out promptly; the host's relay link is never lost; and the
// test relay keeps to a bounded queue without taking a whole core.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostRelayProcess/RelayFloodTools.h"
#include "KelvarinPlatform/Clock.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kFloodingCode = "662607";
constexpr const char* kRelayLinkLost = R"(relay connection lost .*)";

class FloodingHostRelayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = relayOptions();
    options.recordEnvelopes = false;
    relay = std::make_unique<testing::TestRelay>(options);
    host.emplace(KELVARIN_HOST_PROGRAM,
                 headlessHostArguments(kFloodingCode, {"--relay", relay->endpoint(RelayTransportMode::tls).urlString()}),
                 desktop.display());
    deviceCode = waitForRelayDeviceID(*host);
    ASSERT_FALSE(deviceCode.empty());
  }
  void TearDown() override {
    if (host) EXPECT_EQ(host->countLines(Stream::out, kRelayLinkLost), 0u) << "the relay link was lost";
  }

  // A controller through the relay (on TLS, as the owner's client would come).
  std::unique_ptr<ScriptedController> throughRelay(const std::string& name, AccessMode access = AccessMode::fullControl) {
    auto client = RelayClient::create(relay->endpoint(RelayTransportMode::tls), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceCode, name);
    return std::make_unique<ScriptedController>(
        std::move(client), ScriptedController::Answer{.accessCode = kFloodingCode, .requestedAccess = access, .deviceName = name});
  }
  // Logs in through the relay; how long the accepting result took, or none when it did not come.
  std::optional<std::chrono::milliseconds> timedLogin(const std::string& name) {
    const auto began = Clock::now();
    auto owner = throughRelay(name);
    const auto result = owner->waitFor(Kind::authResult);
    if (!result || !result->get<Kind::authResult>().accepted) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  }
  std::uint16_t relayTCPPort() const { return relay->port(RelayTransportMode::rawTCP); }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::unique_ptr<testing::TestRelay> relay;
  std::optional<HostProgram> host;
  std::string deviceCode;
};

// Pongs as they arrive at a controller, with their arrival times, taken from what it recorded.
class PongArrivals {
 public:
  explicit PongArrivals(ScriptedController& controller) : controller_(controller) {}
  // Looks at what came in since the last look.
  void look() {
    const auto messages = controller_.messages.values();
    for (; seen_ < messages.size(); ++seen_) {
      if (messages[seen_].kind() == Kind::pong) arrivals.push_back(Clock::now());
    }
  }
  std::vector<Clock::time_point> arrivals;

 private:
  ScriptedController& controller_;
  std::size_t seen_ = 0;
};

// One session pinging before a login as fast as the relay takes its frames, while the owner, logged in through
// the same relay, pings every 0.2 s for 6 s: at least 8 of the owner's 10 pongs come back in every 2 s.
TEST_F(FloodingHostRelayProgramTest, APingingSessionBeforeItsLoginLeavesTheOwnerItsPongsAndTheLink) {
  auto owner = throughRelay("Owner");
  const auto in = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(in && in->get<Kind::authResult>().accepted);

  RelayPingFlooder flooder(relayTCPPort(), deviceCode, "Pinger");
  ASSERT_TRUE(flooder.joined());
  ASSERT_TRUE(eventually([&] { return flooder.sent() >= 20'000; }, hostWait)) << "the flood never got going";

  const std::size_t residentBefore = residentBytes();
  const double relayCPUBefore = testRelayCPUSeconds();
  const std::uint64_t sentBefore = flooder.sent();
  PongArrivals pongs(*owner);
  constexpr int kPings = 30;
  const auto start = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    const auto due = start + i * 200ms;  // the owner's own pace
    while (Clock::now() < due) {
      pongs.look();
      std::this_thread::sleep_for(2ms);
    }
    owner->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = monotonicMicros()}));
  }
  const auto end = start + kPings * 200ms;
  while (Clock::now() < end) {
    pongs.look();
    std::this_thread::sleep_for(2ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double relayCPU = testRelayCPUSeconds() - relayCPUBefore;
  const std::uint64_t flooded = flooder.sent() - sentBefore;
  const std::size_t residentAfter = residentBytes();
  const auto backlog = relay->backlog();
  flooder.stop();

  std::string perWindow;
  int fewest = 10;
  for (int window = 0; window < kPings / 10; ++window) {
    const auto from = start + window * 2s, to = from + 2s;
    const auto count = std::count_if(pongs.arrivals.begin(), pongs.arrivals.end(),
                                     [&](Clock::time_point at) { return at >= from && at < to; });
    perWindow += " " + std::to_string(count);
    fewest = std::min(fewest, static_cast<int>(count));
  }
  std::printf("owner's pongs per 2 s:%s; flood %llu pings in %.1f s; test relay %.2f of a core, %zu kB queued, %zu "
              "connections held, process resident %zu MB (was %zu MB); load %s\n",
              perWindow.c_str(), static_cast<unsigned long long>(flooded), wall, relayCPU / wall, backlog.queuedBytes >> 10,
              backlog.heldConnections, residentAfter >> 20, residentBefore >> 20, machineLoad().c_str());
  EXPECT_GE(fewest, 8) << "pongs per 2 s:" << perWindow;
  // The relay holds back a session it cannot forward instead of queueing for it: its memory stays put.
  EXPECT_LT(residentAfter, residentBefore + (256u << 20));
  // A relay that keeps up spends a few microseconds on each frame it passes on, whatever the machine gives it;
  // one whose cost grew with what it queued spent hundreds while the host sat idle.
  const double relayMicrosPerPing = flooded == 0 ? 1e9 : relayCPU * 1e6 / static_cast<double>(flooded);
  std::printf("test relay: %.2f us of its thread per ping passed on\n", relayMicrosPerPing);
  EXPECT_LT(relayMicrosPerPing, 20.0) << "the test relay's cost per frame";
  EXPECT_EQ(host->countLines(Stream::out, kRelayLinkLost), 0u) << host->text(Stream::out);
}

// Eight sessions that never read, pinging before a login: the owner logs in through the same relay within
// moments, each time another 200,000 pings have been offered, and after.
TEST_F(FloodingHostRelayProgramTest, SessionsThatPingAndNeverReadLeaveTheOwnerLoggingIn) {
  constexpr std::uint64_t kPingsBetweenLogins = 200'000;
  std::vector<std::unique_ptr<RelayPingFlooder>> flooders;
  for (int i = 0; i < 8; ++i) {
    flooders.push_back(std::make_unique<RelayPingFlooder>(relayTCPPort(), deviceCode, "Pinger " + std::to_string(i)));
    ASSERT_TRUE(flooders.back()->joined()) << i;
  }
  const auto offered = [&] {
    std::uint64_t sent = 0;
    for (const auto& flooder : flooders) sent += flooder->sent();
    return sent;
  };
  const auto start = Clock::now();
  const std::size_t residentBefore = residentBytes();
  std::vector<std::optional<std::chrono::milliseconds>> during, after;
  for (std::uint64_t milestone = kPingsBetweenLogins; milestone <= 3 * kPingsBetweenLogins; milestone += kPingsBetweenLogins) {
    // The flood's own work, not a wait for the host.
    ASSERT_TRUE(eventually([&] { return offered() >= milestone; }, 60s, 5ms)) << "the flood stalled at " << offered();
    during.push_back(timedLogin("Owner"));
  }
  const std::uint64_t flooded = offered();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t residentAtEnd = residentBytes();
  flooders.clear();
  for (int i = 0; i < 2; ++i) after.push_back(timedLogin("Owner"));

  const auto describe = [](const std::vector<std::optional<std::chrono::milliseconds>>& logins) {
    std::string text;
    for (const auto& login : logins) text += login ? " " + std::to_string(login->count()) + " ms" : " never";
    return text;
  };
  std::printf("owner's logins during the flood:%s; after:%s; flood %llu pings in %.1f s; process resident %zu MB (was "
              "%zu MB); load %s\n",
              describe(during).c_str(), describe(after).c_str(), static_cast<unsigned long long>(flooded), seconds,
              residentAtEnd >> 20, residentBefore >> 20, machineLoad().c_str());
  for (const auto& login : during) EXPECT_TRUE(login && *login < 6s) << describe(during);
  for (const auto& login : after) EXPECT_TRUE(login && *login < 6s) << describe(after);
  EXPECT_LT(residentAtEnd, residentBefore + (256u << 20));
}

// Seven view-only sessions, logged in through the relay, send tiny messages as fast as they can while the owner
// types a key every 150 ms: the host carries out the owner's keys promptly (timed by a ping right behind each
// key, which the host answers in the same order with its own clock).
TEST_F(FloodingHostRelayProgramTest, ViewOnlySessionsSendingTinyMessagesLeaveTheOwnersKeysPrompt) {
  auto owner = throughRelay("Owner");
  const auto in = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(in && in->get<Kind::authResult>().accepted);

  constexpr int kFlooders = 7;
  std::vector<std::unique_ptr<ScriptedController>> watchers;
  for (int i = 0; i < kFlooders; ++i) {
    watchers.push_back(throughRelay("Watcher" + std::to_string(i), AccessMode::viewOnly));
    const auto result = watchers.back()->waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted) << i;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::vector<std::thread> floods;
  for (auto& watcher : watchers) {
    floods.emplace_back([&, client = watcher->relayClient] {
      std::uint32_t sequence = 0;
      while (!stop) {
        for (int i = 0; i < 64; ++i) client->send(ControlMessage::ping({.sequence = ++sequence, .sentAtMicros = 1}));
        flooded += 64;
        // As fast as its own client takes them: a client never lets more than this wait for the relay.
        while (!stop && client->queuedSendBytes() > 256 * 1024) std::this_thread::sleep_for(1ms);
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return flooded.load() >= 50'000; }, hostWait)) << "the flood never got going";

  constexpr int kKeys = 24;
  constexpr std::uint32_t kFirstProbe = 1'000'000;
  const auto start = Clock::now();
  for (int i = 0; i < kKeys; ++i) {
    std::this_thread::sleep_until(start + i * 150ms);  // the owner's own pace
    owner->send(ControlMessage::input({.kind = InputEvent::Kind::keyDown, .keyCode = 12}));
    owner->send(ControlMessage::input({.kind = InputEvent::Kind::keyUp, .keyCode = 12}));
    owner->send(ControlMessage::ping({.sequence = kFirstProbe + i, .sentAtMicros = monotonicMicros()}));
  }
  const auto answered = [&] {
    std::vector<double> delays;
    for (const auto& message : owner->messages.values()) {
      if (message.kind() != Kind::pong) continue;
      const auto& pong = message.get<Kind::pong>();
      if (pong.sequence < kFirstProbe || !pong.echoedAtMicros) continue;
      delays.push_back(static_cast<double>(*pong.echoedAtMicros - pong.sentAtMicros) / 1000.0);
    }
    return delays;
  };
  EXPECT_TRUE(eventually([&] { return answered().size() >= static_cast<std::size_t>(kKeys); }, hostWait));
  const std::uint64_t total = flooded.load();
  stop = true;
  for (auto& flood : floods) flood.join();

  const auto delays = answered();
  const double p50 = percentile(delays, 0.5), p90 = percentile(delays, 0.9), worst = percentile(delays, 1.0);
  const std::size_t removed = host->countLines(Stream::out, R"(viewer 'Watcher\d' removed \(.*)");
  std::printf("owner's keys carried out after p50 %.1f ms, p90 %.1f ms, worst %.1f ms (%zu of %d); %d view-only "
              "sessions sent %llu tiny messages, %zu of them ended by the host; load %s\n",
              p50, p90, worst, delays.size(), kKeys, kFlooders, static_cast<unsigned long long>(total), removed,
              machineLoad().c_str());
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kKeys));
  EXPECT_LE(p90, 300.0);
}

}  // namespace
}  // namespace kelvarin::test
