// The test relay keeps up with a flood as a relay must, so that what the tests measure through it is the host:
// a session that sends faster than its host takes in is held back (its reads wait) instead of queued without
// end, and nothing of it is lost; a controller that never reads is ended past a bound, and its host hears that
// it left.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using test::ClientEvents;
using test::longWait;
using test::RawRelayController;
using testing::TestRelay;

class TestRelayBounds : public ::testing::Test {
 protected:
  explicit TestRelayBounds(bool pace = true)
      : relay([pace] {
          auto options = test::relayOptions();
          options.recordEnvelopes = false;
          options.pace = pace;
          return options;
        }()) {}
  void SetUp() override {
    relay.stun()->setAnswering(false);
    host->start();
    ASSERT_TRUE(events->registered.waitForCount(1, longWait));
  }
  void TearDown() override { host->close(); }

  TestRelay relay;
  std::shared_ptr<ClientEvents> events = std::make_shared<ClientEvents>();
  std::shared_ptr<RelayClient> host = test::makeHost(relay.endpoint(RelayTransportMode::rawTCP), *events);
};

class UnpacedTestRelay : public TestRelayBounds {
 protected:
  UnpacedTestRelay() : TestRelayBounds(false) {}
};

// A host on a raw socket that reads nothing until the test says (a small receive buffer, so what the kernel
// holds stays small beside what the relay would queue), and a session of its that sends it 40 MB in frames of
// 1 kB as fast as the relay takes them.
struct SessionFlood {
  static constexpr std::size_t kFrames = 40'000;
  static constexpr std::size_t kBytes = kFrames * 1'000;

  explicit SessionFlood(const TestRelay& relay) {
    const int receiveBuffer = 16 * 1024;
    ::setsockopt(rawHost.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!rawHost.connect(relay.port(RelayTransportMode::rawTCP))) return;
    rawHost.write(RelayCodec::encode(RelayEnvelope(relay::RegisterHost{.deviceName = Text("Raw Host")})));
    Bytes frame = test::frameOf(rawHost.readFrameBody());
    const auto registered = RelayCodec::drain(frame);
    if (registered.size() != 1 || !registered[0].getIf<relay::Registered>()) return;
    flooder.emplace(relay, registered[0].get<relay::Registered>().deviceID.str());
    if (flooder->token.empty()) return;
    Bytes batch;
    for (int i = 0; i < 100; ++i) {
      const Bytes one = flooder->controlFrame(700);
      batch.insert(batch.end(), one.begin(), one.end());
    }
    writer = std::thread([this, batch] {
      for (std::size_t i = 0; i < kFrames / 100; ++i) flooder->socket.write(batch);
      written = true;
    });
  }
  ~SessionFlood() {
    if (flooder) ::shutdown(flooder->socket.fd(), SHUT_RDWR);
    if (writer.joinable()) writer.join();
  }
  bool started() const { return writer.joinable(); }

  // The host reads: the session's control frames it takes, until all came or the relay sends nothing for 5 s.
  std::size_t hostReads() {
    std::size_t controlFrames = 0;
    FrameReader reader;
    std::array<std::uint8_t, 65'536> buffer{};
    const timeval limit{5, 0};
    ::setsockopt(rawHost.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (controlFrames < kFrames) {
      const ssize_t n = ::recv(rawHost.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      reader.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
      while (auto body = reader.next()) {
        controlFrames += RelayEnvelope::fromJson(ByteView(*body)).kind() == RelayKind::controlData ? 1 : 0;
      }
    }
    return controlFrames;
  }

  test::RawSocket rawHost{SOCK_STREAM};
  std::optional<RawRelayController> flooder;
  std::thread writer;
  std::atomic<bool> written{false};
};

TEST_F(TestRelayBounds, ASessionFasterThanItsHostIsHeldBackAndLosesNothing) {
  SessionFlood flood(relay);
  ASSERT_TRUE(flood.started());

  // The host takes nothing now: the relay stops reading the session instead of queueing what it sends.
  EXPECT_TRUE(test::eventually([&] { return relay.backlog().heldConnections == 1; }, longWait));
  const auto held = relay.backlog();
  std::printf("held: %zu kB queued at the relay\n", held.queuedBytes >> 10);
  EXPECT_LT(held.queuedBytes, 1024u * 1024);
  EXPECT_FALSE(flood.written);

  // The host reads: every frame of the session arrives (after its join), in order.
  EXPECT_EQ(flood.hostReads(), SessionFlood::kFrames);
  EXPECT_EQ(relay.backlog().heldConnections, 0u);
}

TEST_F(UnpacedTestRelay, ASessionFasterThanItsHostIsReadAtOnceAndWaitsAtTheHost) {
  SessionFlood flood(relay);
  ASSERT_TRUE(flood.started());

  // The host takes nothing, and the relay reads all the session sends all the same: it waits for the host there.
  ASSERT_TRUE(test::eventually([&] { return flood.written.load(); }, longWait));
  EXPECT_TRUE(test::eventually([&] { return relay.backlog().queuedBytes > SessionFlood::kBytes / 2; }, longWait));
  const auto queued = relay.backlog();
  std::printf("not paced: %zu kB queued at the relay, %zu connections held\n", queued.queuedBytes >> 10,
              queued.heldConnections);
  EXPECT_EQ(queued.heldConnections, 0u);

  EXPECT_EQ(flood.hostReads(), SessionFlood::kFrames);
}

TEST_F(TestRelayBounds, AControllerThatNeverReadsIsEndedAndItsHostHearsItLeft) {
  // A small receive buffer, never read after the join.
  RawRelayController stuck(relay, events->registered.values()[0], 16 * 1024);
  ASSERT_FALSE(stuck.token.empty());
  ASSERT_TRUE(events->joined.waitForCount(1, longWait));

  // The host sends it up to 40 MB, as fast as the relay takes them from it (so that the host's own bound for
  // what waits for a session is never what ends it); the relay holds at most its bound for it, then ends it.
  std::size_t mostQueued = 0;
  for (int i = 0; i < 400 && events->left.size() == 0; ++i) {
    ASSERT_TRUE(test::eventually([&] { return host->queuedSendBytes(stuck.token) < 1'000'000; }, longWait));
    host->sendControlRaw(Bytes(100'000, 0x42), stuck.token);
    if (i % 20 == 0) mostQueued = std::max(mostQueued, relay.backlog().queuedBytes);
  }
  ASSERT_TRUE(events->leftWithReason.waitForCount(1, longWait));
  EXPECT_EQ(events->leftWithReason.values()[0], (std::pair<std::string, std::string>{stuck.token, "controller left"}));
  EXPECT_TRUE(relay.rooms().empty());
  std::printf("most queued for the controller that never reads: %zu kB\n", mostQueued >> 10);
  EXPECT_LE(mostQueued, 4u * 1024 * 1024 + 256 * 1024);
}

// MARK: Joins by the thousand

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " " + five;
}

// A connection that asks for rooms, on a raw socket. A reader thread counts what comes back (the relay's
// answers and what the host greets each room with) until the connection ends.
struct Joiner {
  Joiner(const TestRelay& relay, const std::string& deviceID)
      : ask(RelayCodec::encode(
            RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Joiner")}))) {
    connected = socket.connect(relay.port(RelayTransportMode::rawTCP));
  }
  ~Joiner() { stopReading(); }

  void askFor(std::size_t count) {
    Bytes batch;
    for (std::size_t i = 0; i < count; ++i) batch.insert(batch.end(), ask.begin(), ask.end());
    socket.write(batch);
  }
  void startReading() {
    reader = std::thread([this] {
      FrameReader frames;
      std::array<std::uint8_t, 65'536> buffer{};
      for (;;) {
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n < 0) continue;
        frames.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        while (auto body = frames.next()) {
          const RelayKind kind = RelayEnvelope::fromJson(ByteView(*body)).kind();
          if (kind == RelayKind::peerJoined) ++joined;
          if (kind == RelayKind::controlData) ++greeted;
        }
      }
    });
  }
  // Ends the connection as a controller that goes away does.
  void stopReading() {
    ::shutdown(socket.fd(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  // Asks for one room and reads until the relay's answer: how long it took, or none when it never came.
  std::optional<std::chrono::microseconds> timedJoin() {
    const auto began = std::chrono::steady_clock::now();
    socket.write(ask);
    for (;;) {
      const Bytes body = socket.readFrameBody();
      if (body.empty()) return std::nullopt;
      if (RelayEnvelope::fromJson(ByteView(body)).kind() == RelayKind::peerJoined) {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
      }
    }
  }

  const Bytes ask;
  test::RawSocket socket{SOCK_STREAM};
  bool connected = false;
  std::thread reader;
  std::atomic<std::size_t> joined{0};
  std::atomic<std::size_t> greeted{0};
};

struct Waits {
  std::vector<std::chrono::microseconds> answered;
  std::size_t unanswered = 0;

  void add(const std::optional<std::chrono::microseconds>& wait) {
    if (wait) {
      answered.push_back(*wait);
    } else {
      ++unanswered;
    }
  }
  std::chrono::microseconds percentile(double p) const {
    if (answered.empty()) return std::chrono::microseconds::max();
    auto sorted = answered;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  std::string describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%zu answered, median %.1f ms, p90 %.1f ms, slowest %.1f ms, %zu unanswered",
                  answered.size(), percentile(0.5).count() / 1000.0, percentile(0.9).count() / 1000.0,
                  percentile(1.0).count() / 1000.0, unanswered);
    return text;
  }
};

// A thousand joins a second from one connection to a host that greets every room, then that connection ends
// with all its rooms: the relay's work for a join and for a room's end does not grow with the rooms it holds,
// so it answers another controller's joins promptly throughout and reads every connection.
TEST(TestRelayJoinFlood, PacedBesideAThousandJoinsASecondItAnswersJoinsPromptlyAndReadsEveryConnection) {
  TestRelay relay{[] {
    auto options = test::relayOptions();
    options.recordEnvelopes = false;
    return options;
  }()};
  relay.stun()->setAnswering(false);
  auto events = std::make_shared<ClientEvents>();
  auto host = test::makeHost(relay.endpoint(RelayTransportMode::rawTCP), *events);
  std::atomic<std::size_t> hostJoins{0}, hostLeaves{0};
  host->onMultiPeerJoined = [&hostJoins, weak = std::weak_ptr<RelayClient>(host)](const std::string& token,
                                                                                 const std::string&) {
    ++hostJoins;
    if (auto self = weak.lock()) self->sendControlRaw(Bytes(300, 0x47), token);  // as a host greets a newcomer
  };
  host->onMultiPeerDisconnected = [&hostLeaves](const std::string&, const std::string&) { ++hostLeaves; };
  host->start();
  ASSERT_TRUE(events->registered.waitForCount(1, longWait));
  const std::string deviceID = events->registered.values()[0];

  Joiner probe(relay, deviceID);
  Joiner flood(relay, deviceID);
  ASSERT_TRUE(probe.connected && flood.connected);
  flood.startReading();

  constexpr std::size_t kJoins = 6'000;
  constexpr std::size_t kPerTick = 20;
  constexpr auto kTick = 20ms;  // 1,000 joins a second
  // The relay's processor time as the first thousand joins begin and end, and as the last thousand begin.
  std::array<double, 3> cpuAt{};
  std::thread asking([&] {
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t sent = 0, tick = 0; sent < kJoins; sent += kPerTick, ++tick) {
      std::this_thread::sleep_until(began + tick * kTick);
      if (sent == 0) cpuAt[0] = relay.backlog().cpuSeconds;
      if (sent == 1'000) cpuAt[1] = relay.backlog().cpuSeconds;
      if (sent == kJoins - 1'000) cpuAt[2] = relay.backlog().cpuSeconds;
      flood.askFor(kPerTick);
    }
  });
  Waits during;
  const auto floodBegan = std::chrono::steady_clock::now();
  while (flood.joined < kJoins && std::chrono::steady_clock::now() - floodBegan < longWait) {
    during.add(probe.timedJoin());
    std::this_thread::sleep_for(50ms);
  }
  asking.join();
  const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
  const std::size_t probeRooms = during.answered.size();

  // Every room answered, and every greeting of the host read and passed on.
  ASSERT_TRUE(test::eventually([&] { return flood.greeted == kJoins; }, longWait))
      << flood.joined << " joins answered, " << flood.greeted << " greetings passed on";
  EXPECT_TRUE(test::eventually([&] { return hostJoins == kJoins + probeRooms; }, longWait)) << hostJoins;

  // The flood's connection ends with all its rooms, and the probe asks again meanwhile.
  const double cpuBefore = relay.backlog().cpuSeconds;
  const double microsPerJoin = (cpuBefore - cpuAt[0]) * 1e6 / static_cast<double>(kJoins + probeRooms);
  // The last thousand joins find five thousand rooms more than the first thousand did.
  const double firstThousand = (cpuAt[1] - cpuAt[0]) * 1e3, lastThousand = (cpuBefore - cpuAt[2]) * 1e3;
  const auto endBegan = std::chrono::steady_clock::now();
  flood.stopReading();
  flood.socket.close();
  Waits ending;
  while (hostLeaves < kJoins && std::chrono::steady_clock::now() - endBegan < longWait) {
    ending.add(probe.timedJoin());
    std::this_thread::sleep_for(20ms);
  }
  const double endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - endBegan).count();
  EXPECT_EQ(hostLeaves, kJoins);
  const auto after = relay.backlog();
  const double microsPerRoom = (after.cpuSeconds - cpuBefore) * 1e6 / static_cast<double>(kJoins);

  std::printf("%zu joins in %.1f s, %.1f us of the relay's thread per join (%.0f ms for the first thousand, %.0f ms for "
              "the last); the probe's joins beside them: %s\n",
              kJoins, floodSeconds, microsPerJoin, firstThousand, lastThousand, during.describe().c_str());
  std::printf("their end took %.2f s, %.1f us of the relay's thread per room; the probe's joins meanwhile: %s; "
              "%zu kB queued, %zu connections held (load %s)\n",
              endSeconds, microsPerRoom, ending.describe().c_str(), after.queuedBytes >> 10, after.heldConnections,
              loadAverage().c_str());
  EXPECT_EQ(during.unanswered + ending.unanswered, 0u);
  EXPECT_LE(during.percentile(0.9), 100ms) << during.describe();
  EXPECT_LE(ending.percentile(0.9), 100ms) << ending.describe();
  EXPECT_EQ(after.heldConnections, 0u);
  // A join costs the same however many rooms there are: a walk over every room (which took some 300 us a join at
  // this size) made the last thousand cost six times the first. A room's end does less than a join (one notice
  // to encode and queue); a walk over every room made it cost five times as much.
  EXPECT_LT(lastThousand, 2.5 * firstThousand);
  EXPECT_LT(microsPerRoom, microsPerJoin);
  host->close();
}

}  // namespace
}  // namespace kelvarin
