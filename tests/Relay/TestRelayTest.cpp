// The test relay keeps up with a flood as a relay must, so that what the tests measure through it is the host:
// a session that sends faster than its host takes in is held back (its reads wait) instead of queued without
// end, and nothing of it is lost; a controller that never reads is ended past a bound, and its host hears that
// it left.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using test::ClientEvents;
using test::longWait;
using testing::TestRelay;

// A controller speaking to the relay on a raw socket: it joins the device's room, then writes or reads only
// when the test says.
struct RawController {
  RawController(const TestRelay& relay, const std::string& deviceID, int receiveBuffer = 0) {
    if (receiveBuffer > 0) ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!socket.connect(relay.port(RelayTransportMode::rawTCP))) return;
    socket.write(RelayCodec::encode(
        RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Raw")})));
    Bytes frame = test::frameOf(socket.readFrameBody());
    for (const auto& envelope : RelayCodec::drain(frame)) {
      if (const auto* joined = envelope.getIf<relay::PeerJoined>()) token = joined->sessionToken.str();
    }
  }
  Bytes controlFrame(std::size_t payloadBytes) const {
    return RelayCodec::encode(
        RelayEnvelope(relay::ControlData{.sessionToken = Text(token), .payload = Bytes(payloadBytes, 0x41)}));
  }

  test::RawSocket socket{SOCK_STREAM};
  std::string token;
};

class TestRelayBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.stun()->setAnswering(false);
    host->start();
    ASSERT_TRUE(events->registered.waitForCount(1, longWait));
  }
  void TearDown() override { host->close(); }

  TestRelay relay{[] {
    auto options = test::relayOptions();
    options.recordEnvelopes = false;
    return options;
  }()};
  std::shared_ptr<ClientEvents> events = std::make_shared<ClientEvents>();
  std::shared_ptr<RelayClient> host = test::makeHost(relay.endpoint(RelayTransportMode::rawTCP), *events);
};

TEST_F(TestRelayBounds, ASessionFasterThanItsHostIsHeldBackAndLosesNothing) {
  // A host on a raw socket that reads nothing until the test says: a small receive buffer, so what the kernel
  // holds stays small beside what the relay would queue.
  test::RawSocket rawHost(SOCK_STREAM);
  const int receiveBuffer = 16 * 1024;
  ::setsockopt(rawHost.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  ASSERT_TRUE(rawHost.connect(relay.port(RelayTransportMode::rawTCP)));
  rawHost.write(RelayCodec::encode(RelayEnvelope(relay::RegisterHost{.deviceName = Text("Raw Host")})));
  Bytes frame = test::frameOf(rawHost.readFrameBody());
  const auto registered = RelayCodec::drain(frame);
  ASSERT_EQ(registered.size(), 1u);
  RawController flooder(relay, registered[0].get<relay::Registered>().deviceID.str());
  ASSERT_FALSE(flooder.token.empty());

  // 40 MB in frames of 1 kB, written as fast as the relay takes them.
  constexpr std::size_t kFrames = 40'000;
  Bytes batch;
  for (int i = 0; i < 100; ++i) {
    const Bytes one = flooder.controlFrame(700);
    batch.insert(batch.end(), one.begin(), one.end());
  }
  std::thread writer([&] {
    for (std::size_t i = 0; i < kFrames / 100; ++i) flooder.socket.write(batch);
  });

  // The host takes nothing now: the relay stops reading the session instead of queueing what it sends.
  EXPECT_TRUE(test::eventually([&] { return relay.backlog().heldConnections == 1; }, longWait));
  const auto held = relay.backlog();
  std::printf("held: %zu kB queued at the relay\n", held.queuedBytes >> 10);
  EXPECT_LT(held.queuedBytes, 1024u * 1024);

  // The host reads: every frame of the session arrives (after its join), in order.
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
  writer.join();
  EXPECT_EQ(controlFrames, kFrames);
  EXPECT_EQ(relay.backlog().heldConnections, 0u);
}

TEST_F(TestRelayBounds, AControllerThatNeverReadsIsEndedAndItsHostHearsItLeft) {
  // A small receive buffer, never read after the join.
  RawController stuck(relay, events->registered.values()[0], 16 * 1024);
  ASSERT_FALSE(stuck.token.empty());
  ASSERT_TRUE(events->joined.waitForCount(1, longWait));

  // The host sends it 40 MB; the relay holds at most its bound for it, then ends it.
  std::size_t mostQueued = 0;
  for (int i = 0; i < 400 && events->left.size() == 0; ++i) {
    host->sendControlRaw(Bytes(100'000, 0x42), stuck.token);
    if (i % 20 == 0) mostQueued = std::max(mostQueued, relay.backlog().queuedBytes);
  }
  ASSERT_TRUE(events->left.waitForCount(1, longWait));
  EXPECT_EQ(events->left.values()[0], stuck.token);
  EXPECT_TRUE(relay.rooms().empty());
  std::printf("most queued for the controller that never reads: %zu kB\n", mostQueued >> 10);
  EXPECT_LE(mostQueued, 4u * 1024 * 1024 + 256 * 1024);
}

}  // namespace
}  // namespace kelvarin
