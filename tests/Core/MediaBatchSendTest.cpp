// A pacer tick's packets leave together: sealed one by one into the sender's buffer, then handed to the
// system in batches, in order, each still one datagram.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/MediaSender.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin::test {
namespace {

TEST(MediaBatchSendTest, EveryPacketOfABatchArrivesWholeSealedAndInOrder) {
  RawSocket receiver(SOCK_DGRAM);
  const int buffer = 8 * 1024 * 1024;
  ::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  SessionPair keys;
  auto sender = MediaSender::connectedTo("127.0.0.1", receiver.localPort());
  sender->setCryptoSession(keys.host);
  sender->startDirect();
  ASSERT_TRUE(eventually([&] { return sender->isReady(); }));

  // More packets than one system call takes, and a short last chunk.
  Bytes frame(150 * 1160 + 7);
  std::iota(frame.begin(), frame.end(), std::uint8_t{1});
  const MediaPacketBlock block = VideoPacketizer().packetizeBlock(frame, 42, true, 1000, 500, 0, false, 2);
  ASSERT_GT(block.size(), MediaSocket::maxBatch * 2);
  std::vector<ByteView> views;
  for (std::size_t i = 0; i < block.size(); ++i) views.push_back(block[i]);
  sender->send(views);

  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto datagram = receiver.receiveDatagram();
    ASSERT_TRUE(datagram) << "packet " << i << " of " << block.size();
    const auto header = VideoPacketHeader::decode(*datagram);
    ASSERT_TRUE(header && header->isEncrypted());
    EXPECT_EQ(header->sessionID, keys.sessionID);
    const Bytes opened = keys.client->decryptMedia(*datagram);
    EXPECT_TRUE(std::equal(opened.begin() + VideoPacketHeader::byteCount, opened.end(),
                           block[i].begin() + VideoPacketHeader::byteCount, block[i].end()))
        << "packet " << i;
    EXPECT_EQ(VideoPacketHeader::decode(opened)->packetSequence, 500 + i);
  }
}

}  // namespace
}  // namespace kelvarin::test
