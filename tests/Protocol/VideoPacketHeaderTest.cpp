/*
 * Pins the byte layout of the video packet header by encoding headers, comparing them with literal
 * bytes and decoding them again. A version 2 header takes 28 bytes; version 1 takes 20, because it
 * ends before the packet sequence and session ID. Decoding yields an optional, so the refusal
 * cases check for an empty result.
 */
#include <gtest/gtest.h>

#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {
namespace {

// Twenty bytes are exactly one version 1 header. The same buffer marked as version 2 is eight
// bytes short.
Bytes v1Bytes(std::uint8_t version) {
  Bytes b(20, 0);
  b[0] = 'K';
  b[1] = 'V';
  b[2] = version;
  return b;
}

TEST(VideoPacketHeaderTest, RoundTripAndByteLayout) {
  VideoPacketHeader h;
  h.flags = VideoPacketHeader::Flags(0xFF);
  // From here on the field bytes count up from 1 without repeating, so a swapped byte order or a
  // shifted field shows in the comparison.
  h.frameID = 0x01020304;
  h.chunkIndex = 0x0506;
  h.chunkCount = 0x0708;
  h.timestampMicros = 0x090A0B0C0D0E0F10;
  h.packetSequence = 0x11121314;
  h.sessionID = 0x15161718;
  const Bytes bytes = h.encoded();
  ASSERT_EQ(bytes.size(), 28u);
  const Bytes expected = {0x4B, 0x56, 2,    0xFF, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
                          11,   12,   13,   14,   15,   16,   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(VideoPacketHeader::decode(bytes), h);
  EXPECT_TRUE(h.isMicAudio() && h.isAudio() && h.isEncrypted() && h.isRSFECParity());

  VideoPacketHeader mic;
  mic.flags = VideoPacketHeader::Flags(VideoPacketHeader::Flags::micAudio);
  EXPECT_TRUE(mic.isMicAudio());
  EXPECT_FALSE(mic.isAudio());

  VideoPacketHeader v1 = h;
  v1.headerVersion = 1;
  // Version 1 does not carry these two fields and decodes them as zero, so any other value would
  // break the round trip below.
  v1.packetSequence = 0;
  v1.sessionID = 0;
  EXPECT_EQ(v1.encoded().size(), 20u);
  EXPECT_EQ(VideoPacketHeader::decode(v1.encoded()), v1);
}

TEST(VideoPacketHeaderTest, RefusesMalformedData) {
  const auto v1 = VideoPacketHeader::decode(v1Bytes(1));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->packetSequence, 0u);
  EXPECT_EQ(v1->sessionID, 0u);
  EXPECT_EQ(v1->encodedByteCount(), 20u);

  EXPECT_FALSE(VideoPacketHeader::decode(v1Bytes(2)).has_value());  // version 2 cut short
  EXPECT_FALSE(VideoPacketHeader::decode(v1Bytes(3)).has_value());
  EXPECT_FALSE(VideoPacketHeader::decode(v1Bytes(0)).has_value());
  Bytes swapped = v1Bytes(1);
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(VideoPacketHeader::decode(swapped).has_value());
  EXPECT_FALSE(VideoPacketHeader::decode(ByteView(v1Bytes(1)).first(19)).has_value());
  EXPECT_FALSE(VideoPacketHeader::decode(ByteView{}).has_value());
}

TEST(VideoPacketHeaderTest, DecodesFromTheStartOfASlice) {
  VideoPacketHeader h;
  h.frameID = 77;
  Bytes buffer = {0xAA, 0xBB, 0xCC};
  const Bytes encoded = h.encoded();
  buffer.insert(buffer.end(), encoded.begin(), encoded.end());
  buffer.push_back(0x01);  // payload byte
  // The buffer starts with 0xAA, not 'K': decoding does not search ahead for a header.
  EXPECT_FALSE(VideoPacketHeader::decode(buffer).has_value());
  EXPECT_EQ(VideoPacketHeader::decode(ByteView(buffer).subspan(3)), h);
}

}  // namespace
}  // namespace kelvarin
