#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinCore/MediaSender.h"
#include "KelvarinCore/MediaServer.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "TransportTestSupport.h"

namespace kelvarin {
namespace {

using test::bytesOf;
using test::eventually;
using test::RawSocket;
using test::Recorder;
using boost::asio::ip::udp;

Bytes mediaPacket(std::uint32_t frameID, std::uint32_t sessionID, std::uint8_t version = VideoPacketHeader::v2Version,
                  std::size_t payloadBytes = 64) {
  VideoPacketHeader header;
  header.flags = VideoPacketHeader::Flags(VideoPacketHeader::Flags::keyframe | VideoPacketHeader::Flags::endOfFrame);
  header.frameID = frameID;
  header.chunkCount = 1;
  header.timestampMicros = 1234;
  header.packetSequence = frameID;
  header.sessionID = sessionID;
  header.headerVersion = version;
  Bytes packet = header.encoded();
  for (std::size_t i = 0; i < payloadBytes; ++i) packet.push_back(static_cast<std::uint8_t>(frameID + i));
  return packet;
}

bool isSealed(const Bytes& datagram) {
  const auto header = VideoPacketHeader::decode(datagram);
  return header && header->isEncrypted();
}

Bytes helloFor(std::uint32_t sessionID) { return bytesOf("KELVARIN-HELLO|" + std::to_string(sessionID)); }

udp::endpoint loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  return {boost::asio::ip::make_address(address), port};
}

// A media server on loopback that records every datagram it passes on.
class MediaServerTest : public ::testing::Test {
 protected:
  void startServer(const Clock& clock = MonotonicClock::shared()) {
    server = MediaServer::create(0, "127.0.0.1", clock);
    server->onDatagram = [add = datagrams.adder()](ByteView datagram) { add(Bytes(datagram.begin(), datagram.end())); };
    server->onReady = readyPorts.adder();
    server->start();
    ASSERT_TRUE(readyPorts.waitForCount(1));
    port = readyPorts.values()[0];
  }
  void SetUp() override { startServer(); }

  // Sends `datagram` from `from` and waits until the server has passed on a marker sent after it, so
  // the datagram has been handled (UDP on loopback keeps one sender's order).
  void sendAndSettle(const RawSocket& from, ByteView datagram) {
    const std::size_t before = datagrams.size();
    from.sendTo(datagram, port);
    from.sendTo(bytesOf("marker"), port);
    ASSERT_TRUE(eventually([&] {
      const auto all = datagrams.values();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i] == bytesOf("marker")) return true;
      }
      return false;
    }));
  }
  bool delivered(const Bytes& datagram) const {
    for (const auto& entry : datagrams.values()) {
      if (entry == datagram) return true;
    }
    return false;
  }
  std::optional<udp::endpoint> currentPeer() const { return server->sender()->peer(); }

  test::SessionPair keys;
  std::shared_ptr<MediaServer> server;
  std::uint16_t port = 0;
  Recorder<Bytes> datagrams;
  Recorder<std::uint16_t> readyPorts;
};

TEST_F(MediaServerTest, ViewerHelloMovesTheStreamThereAndMediaIsSealed) {
  EXPECT_FALSE(server->sender()->isReady());
  EXPECT_EQ(currentPeer(), std::nullopt);
  server->sender()->send(mediaPacket(1, keys.sessionID));  // placeholder: dropped

  server->setCryptoSession(keys.host, "127.0.0.1");
  RawSocket viewer(SOCK_DGRAM);
  sendAndSettle(viewer, helloFor(keys.sessionID));
  ASSERT_EQ(currentPeer(), loopback(viewer.localPort()));
  EXPECT_TRUE(server->sender()->isReady());
  EXPECT_TRUE(delivered(helloFor(keys.sessionID)));  // not media: passed on as received

  const Bytes v2 = mediaPacket(2, keys.sessionID);
  server->sender()->send(v2);
  const auto sealed = viewer.receiveDatagram();
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(isSealed(*sealed));
  EXPECT_EQ(sealed->size(), v2.size() + CryptoSession::mediaOverheadByteCount);
  EXPECT_EQ(keys.client->decryptMedia(*sealed), v2);

  // Version-1 packets and other bytes are never sealed.
  const Bytes v1 = mediaPacket(3, 0, VideoPacketHeader::v1Version);
  server->sender()->send(v1);
  EXPECT_EQ(viewer.receiveDatagram(), v1);
  server->sender()->sendRaw(v2);
  EXPECT_EQ(viewer.receiveDatagram(), v2);

  // Without a session the same sender sends in clear again.
  server->setCryptoSession(nullptr);
  server->sender()->send(v2);
  EXPECT_EQ(viewer.receiveDatagram(), v2);
}

TEST_F(MediaServerTest, ASecondViewerFlowTakesTheStreamWhileTheFirstStillReachesUs) {
  server->setCryptoSession(keys.host, "127.0.0.1");
  RawSocket first(SOCK_DGRAM);
  sendAndSettle(first, helloFor(keys.sessionID));
  ASSERT_EQ(currentPeer(), loopback(first.localPort()));
  RawSocket second(SOCK_DGRAM);
  sendAndSettle(second, helloFor(keys.sessionID));
  ASSERT_EQ(currentPeer(), loopback(second.localPort()));

  server->sender()->send(mediaPacket(1, keys.sessionID));
  EXPECT_TRUE(second.receiveDatagram());
  EXPECT_FALSE(first.receiveDatagram(50));

  sendAndSettle(first, bytesOf("from the first flow"));
  EXPECT_TRUE(delivered(bytesOf("from the first flow")));
}

// Only the viewer's own address may move the stream, with its hello or with a sealed packet newer than
// all it sent before: a session ID travels in clear and sealed packets can be captured and sent again.
TEST_F(MediaServerTest, UnprovenSourcesAndReplaysNeverReceiveTheStream) {
  test::SessionPair strangers;
  server->setCryptoSession(keys.host, "127.0.0.1");
  RawSocket viewer(SOCK_DGRAM);
  sendAndSettle(viewer, helloFor(keys.sessionID));
  const Bytes captured = keys.client->encryptMedia(mediaPacket(10, 0));  // a microphone packet
  sendAndSettle(viewer, captured);
  sendAndSettle(viewer, keys.client->encryptMedia(mediaPacket(11, 0)));
  ASSERT_EQ(currentPeer(), loopback(viewer.localPort()));

  struct Attempt {
    const char* name;
    const char* address;
    Bytes datagram;
  };
  const std::vector<Attempt> attempts{
      {"right hello from another address", "127.0.0.2", helloFor(keys.sessionID)},
      {"wrong session ID from the viewer's address", "127.0.0.1", helloFor(keys.sessionID + 1)},
      {"hello with trailing bytes", "127.0.0.1", bytesOf("KELVARIN-HELLO|" + std::to_string(keys.sessionID) + "x")},
      {"sealed with another session's key", "127.0.0.1", strangers.client->encryptMedia(mediaPacket(5, 0))},
      {"unsealed media", "127.0.0.1", mediaPacket(6, keys.sessionID)},
      {"replayed from another address", "127.0.0.2", captured},
      {"replayed from the viewer's address, another port", "127.0.0.1", captured},
      {"newest packet, but from another address", "127.0.0.2", keys.client->encryptMedia(mediaPacket(12, 0))},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    RawSocket intruder(SOCK_DGRAM, attempt.address);
    sendAndSettle(intruder, attempt.datagram);
    EXPECT_EQ(currentPeer(), loopback(viewer.localPort()));
    server->sender()->send(mediaPacket(1, keys.sessionID));
    EXPECT_FALSE(intruder.receiveDatagram(50));
  }
  // The viewer itself on a new port proves itself with its next sealed packet, hello or not.
  RawSocket moved(SOCK_DGRAM);
  sendAndSettle(moved, keys.client->encryptMedia(mediaPacket(13, 0)));
  EXPECT_EQ(currentPeer(), loopback(moved.localPort()));
}

TEST_F(MediaServerTest, AHelloThatCameBeforeTheSessionIsHonouredWhenItArrives) {
  RawSocket viewer(SOCK_DGRAM);
  sendAndSettle(viewer, helloFor(keys.sessionID));
  EXPECT_EQ(currentPeer(), std::nullopt);  // no session: nobody is proven
  server->setCryptoSession(keys.host, "127.0.0.1");
  EXPECT_TRUE(eventually([&] { return currentPeer() == loopback(viewer.localPort()); }));
}

TEST_F(MediaServerTest, UnsealedMediaIsDroppedOnceKeysAreAgreed) {
  RawSocket viewer(SOCK_DGRAM);
  const Bytes clearBefore = mediaPacket(1, 0);
  sendAndSettle(viewer, clearBefore);
  EXPECT_TRUE(delivered(clearBefore));

  server->setCryptoSession(keys.host, "127.0.0.1");
  const Bytes clearAfter = mediaPacket(2, keys.sessionID);
  sendAndSettle(viewer, clearAfter);
  EXPECT_FALSE(delivered(clearAfter));
  const Bytes sealed = keys.client->encryptMedia(mediaPacket(3, 0));
  sendAndSettle(viewer, sealed);
  EXPECT_TRUE(delivered(sealed));  // passed on as received; the owner opens it
}

TEST(MediaServerFlowTest, TheFlowTableIsCappedAndForgetsIdleFlows) {
  ManualClock clock;
  test::SessionPair keys;
  auto server = MediaServer::create(0, "127.0.0.1", clock);
  Recorder<Bytes> datagrams;
  server->onDatagram = [add = datagrams.adder()](ByteView datagram) { add(Bytes(datagram.begin(), datagram.end())); };
  server->start();
  const std::uint16_t port = *server->port();
  server->setCryptoSession(keys.host, "127.0.0.1");
  RawSocket viewer(SOCK_DGRAM);
  viewer.sendTo(helloFor(keys.sessionID), port);
  ASSERT_TRUE(datagrams.waitForCount(1));

  constexpr std::size_t sourceCount = MediaServer::maxFlows + 10;
  std::vector<std::unique_ptr<RawSocket>> sources;
  for (std::size_t i = 0; i < sourceCount; ++i) {
    sources.push_back(std::make_unique<RawSocket>(SOCK_DGRAM));
    sources.back()->sendTo(bytesOf("noise"), port);
    clock.advance(1);
  }
  ASSERT_TRUE(datagrams.waitForCount(1 + sourceCount));
  EXPECT_EQ(server->flowCount(), MediaServer::maxFlows);
  EXPECT_EQ(server->sender()->peer(), loopback(viewer.localPort()));  // the viewer's flow is kept

  clock.advance(MediaServer::flowIdleTimeoutMicros + 1);
  RawSocket late(SOCK_DGRAM);
  late.sendTo(bytesOf("late"), port);
  ASSERT_TRUE(datagrams.waitForCount(2 + sourceCount));
  EXPECT_EQ(server->flowCount(), 1u);
  server->stop();
}

TEST(MediaSenderTest, OwnSocketSealsOnlyOnceTheSessionIsEstablished) {
  RawSocket viewer(SOCK_DGRAM);
  auto sender = MediaSender::connectedTo("127.0.0.1", viewer.localPort());
  const Bytes packet = mediaPacket(1, 0);
  sender->send(packet);  // not ready yet: dropped, not queued
  sender->startDirect();
  ASSERT_TRUE(eventually([&] { return sender->isReady(); }));
  EXPECT_FALSE(viewer.receiveDatagram(20));

  sender->setCryptoSession(std::make_shared<CryptoSession>(PeerRole::controlled));  // keys not agreed yet
  sender->send(packet);
  EXPECT_EQ(viewer.receiveDatagram(), packet);

  test::SessionPair keys;
  sender->setCryptoSession(keys.host);
  sender->send(packet);
  const auto sealed = viewer.receiveDatagram();
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(isSealed(*sealed));

  sender->stop();
  EXPECT_FALSE(sender->isReady());
  sender->send(packet);
  EXPECT_FALSE(viewer.receiveDatagram(20));
}

// A receiver connected to a raw "host" socket.
class MediaReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = MediaReceiver::create("127.0.0.1", host.localPort());
    receiver->onDatagram = [add = datagrams.adder()](ByteView datagram) { add(Bytes(datagram.begin(), datagram.end())); };
    receiver->onReady = [add = ready.adder()] { add(true); };
    receiver->start();
    ASSERT_TRUE(ready.waitForCount(1));
    receiverPort = *receiver->localPort();
  }
  void TearDown() override { receiver->stop(); }

  // Sends `datagram` and a marker after it; returns whether the datagram was passed on before the marker.
  std::optional<Bytes> deliver(ByteView datagram) {
    const std::size_t before = datagrams.size();
    host.sendTo(datagram, receiverPort);
    host.sendTo(bytesOf("marker"), receiverPort);
    const auto markers = [&] {
      const auto all = datagrams.values();
      return std::count(all.begin(), all.end(), bytesOf("marker"));
    };
    ++markersSent;
    EXPECT_TRUE(eventually([&] { return markers() == markersSent; }));
    const auto all = datagrams.values();
    if (all.size() == before + 2) return all[before];
    return std::nullopt;
  }

  RawSocket host{SOCK_DGRAM};
  std::shared_ptr<MediaReceiver> receiver;
  std::uint16_t receiverPort = 0;
  std::ptrdiff_t markersSent = 0;
  Recorder<Bytes> datagrams;
  Recorder<bool> ready;
};

TEST_F(MediaReceiverTest, OpensSealedPacketsAndDropsUnsealedMediaOnceKeysAreAgreed) {
  test::SessionPair keys;
  const Bytes clear = mediaPacket(1, keys.sessionID);
  const Bytes sealed = keys.host->encryptMedia(clear);
  const Bytes other = bytesOf("not a media packet");

  // No session yet: clear media passes, sealed media cannot be opened and vanishes.
  EXPECT_EQ(deliver(clear), clear);
  EXPECT_EQ(deliver(sealed), std::nullopt);
  EXPECT_EQ(deliver(other), other);

  receiver->setCryptoSession(keys.client);
  EXPECT_EQ(deliver(sealed), clear);
  EXPECT_EQ(deliver(clear), std::nullopt);
  Bytes damaged = sealed;
  damaged.back() ^= 0x01;
  EXPECT_EQ(deliver(damaged), std::nullopt);
  EXPECT_EQ(deliver(other), other);

  // The receiver sends bytes unchanged.
  receiver->send(clear);
  EXPECT_EQ(host.receiveDatagram(), clear);
}

TEST(MediaReceiverIcmpTest, KeepsReceivingAfterThePortWasUnreachable) {
  std::uint16_t closedPort = 0;
  {
    RawSocket probe(SOCK_DGRAM);
    closedPort = probe.localPort();
  }
  auto receiver = MediaReceiver::create("127.0.0.1", closedPort);
  Recorder<Bytes> datagrams;
  Recorder<bool> ready;
  receiver->onDatagram = [add = datagrams.adder()](ByteView datagram) { add(Bytes(datagram.begin(), datagram.end())); };
  receiver->onReady = [add = ready.adder()] { add(true); };
  receiver->start();
  ASSERT_TRUE(ready.waitForCount(1));
  // Nothing listens yet: the kernel answers with "port unreachable", which the connected socket reports
  // as ECONNREFUSED to its pending receive.
  receiver->send(bytesOf("KELVARIN-HELLO|1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  RawSocket host(SOCK_DGRAM, "127.0.0.1", closedPort);
  host.sendTo(bytesOf("media at last"), *receiver->localPort());
  ASSERT_TRUE(datagrams.waitForCount(1));
  EXPECT_EQ(datagrams.values()[0], bytesOf("media at last"));
  receiver->stop();
}

// A session lets go of its receiver whenever it ends, often while the receiver is still connecting: the
// receiver, its socket and its queue's thread go once that work returns, however often it happens (a
// sanitizer build also finds nothing of the resolver's left over).
TEST(MediaReceiverLifetimeTest, ReceiversLetGoOfWhileConnectingLeaveNothingBehind) {
  RawSocket host(SOCK_DGRAM);
  std::vector<std::weak_ptr<MediaReceiver>> receivers;
  for (int i = 0; i < 200; ++i) {
    auto receiver = MediaReceiver::create("127.0.0.1", host.localPort());
    receiver->onReady = [] {};
    receiver->start();
    if (i % 2 == 0) receiver->stop();
    receivers.push_back(receiver);
  }
  EXPECT_TRUE(DispatchQueue::settleAll(std::chrono::seconds(20))) << "a receiver's queue is still busy";
  EXPECT_TRUE(std::all_of(receivers.begin(), receivers.end(), [](const auto& r) { return r.expired(); }))
      << std::count_if(receivers.begin(), receivers.end(), [](const auto& r) { return !r.expired(); })
      << " receivers still held";
}

}  // namespace
}  // namespace kelvarin
