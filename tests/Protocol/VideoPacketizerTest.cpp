/*
 * Cuts frames into packets and checks the headers, payloads and parity that come out. Data packets
 * come first, each with up to one payload size of the frame, and parity packets follow with
 * continuing chunk indices and sequence numbers. A parity payload covers the chunks as
 * length-prefixed shards, so it is two bytes longer than a full chunk. The small helpers build a
 * frame and split each packet into header and payload for the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/ReedSolomonFEC.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {
namespace {

using Flags = VideoPacketHeader::Flags;

// The bytes start at 3 and wrap at 256. Since 1160 is no multiple of 256, neighbouring full chunks
// differ: the first starts with 3, the second with 139. A chunk in the wrong place is therefore
// noticed.
Bytes countingFrame(std::size_t n) {
  Bytes frame(n);
  std::iota(frame.begin(), frame.end(), std::uint8_t{3});
  return frame;
}

// A packet that does not decode records a failure and yields a default header, so the caller's
// remaining checks still run.
VideoPacketHeader headerOf(const Bytes& packet) {
  auto header = VideoPacketHeader::decode(packet);
  EXPECT_TRUE(header.has_value());
  return header.value_or(VideoPacketHeader{});
}

// The view points into the packet, which must outlive it. The fixed offset suits the 28-byte
// version 2 header, not the shorter version 1.
ByteView payloadOf(const Bytes& packet) { return ByteView(packet).subspan(VideoPacketHeader::byteCount); }

// One row of the table: the frame and parity settings handed in, then the packets expected out.
struct Shape {
  std::size_t frameSize;
  bool includeFEC;
  int rsParityCount;
  std::size_t dataPackets;
  std::size_t parityPackets;
  std::uint8_t parityFlag;  // 0 when there is no parity
};

// Chunk counts, the parity choice and the common header fields of every packet.
TEST(VideoPacketizerTest, ChunkingAndParityChoice) {
  // The sizes sit on either side of each limit. 1160 bytes fill one chunk and 1161 need two; 244
  // data packets plus 6 parity make exactly 250 and keep Reed-Solomon, while 245 plus 6 do not.
  const Shape shapes[] = {
      {0, true, 4, 1, 0, 0},                            // an empty frame is one empty data packet
      {1160, true, 4, 1, 0, 0},                         // a single chunk never gets parity
      {1161, false, 0, 2, 0, 0},
      {1161, true, 0, 2, 1, Flags::fecParity},
      {1161, true, 1, 2, 1, Flags::fecParity},          // one Reed-Solomon parity never selects it
      {1161, false, 1, 2, 0, 0},
      {1161, true, 2, 2, 2, Flags::rsFECParity},        // Reed-Solomon wins over XOR
      {11600, false, 20, 10, 8, Flags::rsFECParity},    // at most eight
      {245 * 1160, true, 6, 245, 1, Flags::fecParity},  // 245 + 6 > 250 falls back to XOR ...
      {245 * 1160, false, 6, 245, 0, 0},                // ... or to none
      {244 * 1160, false, 6, 244, 6, Flags::rsFECParity},
  };
  const VideoPacketizer packetizer;
  for (const Shape& shape : shapes) {
    const std::string label = std::to_string(shape.frameSize) + " fec " + std::to_string(shape.includeFEC) +
                              " rs " + std::to_string(shape.rsParityCount);
    const Bytes frame = countingFrame(shape.frameSize);
    const auto packets = packetizer.packetize(frame, 77, true, 123456, 1000, 9, shape.includeFEC, shape.rsParityCount);
    // Fatal on a mismatch, because the loops below index by these counts.
    ASSERT_EQ(packets.size(), shape.dataPackets + shape.parityPackets) << label;
    // Sequence numbers can be reserved before the frame is cut.
    EXPECT_EQ(packetizer.packetCount(shape.frameSize, shape.includeFEC, shape.rsParityCount), packets.size()) << label;
    // The shared block holds the same packets, back to back in one allocation.
    const MediaPacketBlock block =
        packetizer.packetizeBlock(frame, 77, true, 123456, 1000, 9, shape.includeFEC, shape.rsParityCount);
    ASSERT_EQ(block.size(), packets.size()) << label;
    std::size_t total = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
      EXPECT_TRUE(std::equal(block[i].begin(), block[i].end(), packets[i].begin(), packets[i].end())) << label << " #" << i;
      total += packets[i].size();
    }
    EXPECT_EQ(block.totalBytes(), total) << label;
    Bytes rejoined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const VideoPacketHeader h = headerOf(packets[i]);
      EXPECT_EQ(h.headerVersion, 2);
      EXPECT_EQ(h.frameID, 77u);
      EXPECT_EQ(h.timestampMicros, 123456u);
      EXPECT_EQ(h.sessionID, 9u);
      // The count covers data packets only, while the index runs on through the parity. With two
      // data and two parity packets the indices are 0 to 3 and the count stays 2, so an index at
      // or above the count marks parity.
      EXPECT_EQ(h.chunkCount, shape.dataPackets);
      EXPECT_EQ(h.chunkIndex, i) << label;
      EXPECT_EQ(h.packetSequence, 1000 + i);
      if (i < shape.dataPackets) {
        const bool last = i + 1 == shape.dataPackets;
        EXPECT_EQ(h.flags.rawValue, Flags::keyframe | (last ? Flags::endOfFrame : 0)) << label << " #" << i;
        // The last chunk holds the remainder without padding: 1161 - 1160 = 1 byte, or 0 bytes for
        // the empty frame.
        EXPECT_EQ(payloadOf(packets[i]).size(), last ? shape.frameSize - i * 1160 : 1160u) << label;
        rejoined.insert(rejoined.end(), payloadOf(packets[i]).begin(), payloadOf(packets[i]).end());
      } else {
        EXPECT_EQ(h.flags.rawValue, Flags::keyframe | shape.parityFlag) << label << " #" << i;
        // Two bytes of length word plus a full 1160-byte chunk, however short the last data chunk
        // was.
        EXPECT_EQ(payloadOf(packets[i]).size(), 1162u) << label;
      }
    }
    EXPECT_EQ(rejoined, frame) << label;
  }
}

TEST(VideoPacketizerTest, XorParityPayload) {
  const Bytes frame = countingFrame(1161);
  const auto packets = VideoPacketizer().packetize(frame, 1, false, 0, 50, 0, true, 0);
  ASSERT_EQ(packets.size(), 3u);
  const ByteView parity = payloadOf(packets[2]);
  ASSERT_EQ(parity.size(), 1162u);
  EXPECT_EQ(BigEndian::read16(parity.data()), 0x0489);  // 1160 XOR 1
  EXPECT_EQ(headerOf(packets[2]).packetSequence, 52u);
  EXPECT_EQ(headerOf(packets[2]).flags.rawValue, Flags::fecParity);
  for (std::size_t b = 0; b < 1160; ++b) {
    // The second chunk is a single byte and counts as zero beyond it, so only the first parity
    // byte mixes two values: 3 XOR 139 = 136. The rest repeat the first chunk.
    const std::uint8_t expected = frame[b] ^ (b == 0 ? frame[1160] : 0);
    ASSERT_EQ(parity[2 + b], expected) << b;
  }
}

// Rebuilds the shards from the data packets alone and encodes them again, so the parity must be
// computable from what a receiver sees. 3 * 1160 + 17 bytes give four data chunks, the last of 17
// bytes.
TEST(VideoPacketizerTest, ReedSolomonParityIsTheCodeOverLengthPrefixedShards) {
  const Bytes frame = countingFrame(3 * 1160 + 17);
  const auto packets = VideoPacketizer().packetize(frame, 1, false, 0, 0, 0, false, 3);
  ASSERT_EQ(packets.size(), 7u);
  std::vector<Bytes> shards;
  for (std::size_t i = 0; i < 4; ++i) {
    const ByteView chunk = payloadOf(packets[i]);
    // The zero fill is the padding of the short last chunk: its length word and 17 bytes take 19
    // of the 1162, and the rest must stay zero to match the parity.
    Bytes shard(1162, 0);
    BigEndian::write16(shard.data(), static_cast<std::uint16_t>(chunk.size()));
    std::copy(chunk.begin(), chunk.end(), shard.begin() + 2);
    shards.push_back(shard);
  }
  const auto parity = ReedSolomonGF256::encodeParity(shards, 3);
  for (std::size_t p = 0; p < 3; ++p) {
    const ByteView payload = payloadOf(packets[4 + p]);
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), parity[p]) << p;
  }
}

TEST(VideoPacketizerTest, AudioAndMicrophoneFlags) {
  const VideoPacketizer packetizer;
  const Bytes frame = countingFrame(3000);
  const auto mic = packetizer.packetizeMicAudio(frame, 4, 10, 0, 0);
  const auto audio = packetizer.packetizeAudio(frame, 4, 10, 0, 0);
  ASSERT_EQ(mic.size(), 3u);
  ASSERT_EQ(audio.size(), 3u);
  // 3000 bytes make chunks of 1160, 1160 and 680, with no parity after them. Only the last packet
  // adds the end-of-frame bit, 0x02, to its stream's own flag.
  const std::uint8_t micFlags[] = {0x80, 0x80, 0x82};
  const std::uint8_t audioFlags[] = {0x08, 0x08, 0x0A};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(headerOf(mic[i]).flags.rawValue, micFlags[i]);
    EXPECT_EQ(headerOf(audio[i]).flags.rawValue, audioFlags[i]);
  }
}

TEST(VideoPacketizerTest, SequenceNumbersWrap) {
  // 2500 bytes give three data packets and one XOR parity. Numbered from 0xFFFFFFFF they run
  // 0xFFFFFFFF, 0, 1, 2, so the parity packet takes its number after the wrap.
  const auto packets = VideoPacketizer().packetize(countingFrame(2500), 1, false, 0, 0xFFFFFFFF, 0, true, 0);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(headerOf(packets[0]).packetSequence, 0xFFFFFFFFu);
  EXPECT_EQ(headerOf(packets[1]).packetSequence, 0u);
  EXPECT_EQ(headerOf(packets[3]).packetSequence, 2u);
}

TEST(VideoPacketizerTest, PayloadSizeIsClampedToWhatOneDatagramHolds) {
  EXPECT_EQ(VideoPacketizer(10).payloadSize(), 64);
  EXPECT_EQ(VideoPacketizer(1160).payloadSize(), 1160);
  EXPECT_EQ(VideoPacketizer(200'000).payloadSize(), 65'461);
  // Header, length word, payload and seal tag fill exactly the largest IPv4 UDP payload.
  const auto packets = VideoPacketizer(200'000).packetize(countingFrame(70'000), 1, false, 0, 0, 0, true, 0);
  // 70,000 bytes are one full chunk of 65,461 and one of 4,539, plus the parity. The parity packet
  // is the largest: 28 + 2 + 65,461 = 65,491 bytes, and 16 more for the tag make 65,507.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].size() + 16, 65'507u);
}

TEST(VideoPacketizerTest, RefusesFramesBeyondSixteenBitChunkIndices) {
  // The smallest payload size reaches the limit with a frame of about 4 MB.
  VideoPacketizer packetizer(64);
  std::string diagnostic;
  packetizer.onDiagnostic = [&](std::string_view text) { diagnostic = text; };
  EXPECT_EQ(packetizer.packetize(Bytes(64 * 65'535), 1, false, 0, 0, 0, false, 0).size(), 65'535u);
  // Must come before the refused call, which fills the same string.
  EXPECT_TRUE(diagnostic.empty());
  EXPECT_TRUE(packetizer.packetize(Bytes(64 * 65'535 + 1), 1, false, 0, 0, 0, false, 0).empty());
  EXPECT_NE(diagnostic.find("65536 packets"), std::string::npos) << diagnostic;
}

}  // namespace
}  // namespace kelvarin
