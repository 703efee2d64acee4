/*
 * Exercises a reader that turns an arbitrarily chunked byte stream back into frame bodies.
 * ControlCodec::framePayload builds each frame as a four-byte big-endian length followed by the
 * body. The tests feed pieces in with append() and drain them with next(), which gives a body,
 * nullopt while a frame is incomplete, or an exception once a header declares too much. The
 * fixture supplies a shared set of bodies and the stream made by joining their frames.
 */
#include <gtest/gtest.h>

#include <random>

#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {
namespace {

Bytes bodyOf(std::size_t size, std::uint8_t seed) {
  Bytes body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(seed + i);
  return body;
}

// An empty body still arrives as an engaged optional, so the loop carries on past zero-length
// frames and ends at nullopt.
std::vector<Bytes> readAll(FrameReader& reader) {
  std::vector<Bytes> bodies;
  while (auto body = reader.next()) bodies.push_back(std::move(*body));
  return bodies;
}

class FrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first frame is a bare header, 00 00 00 00, and the small sizes sit around the header's
    // own length of four.
    for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 300u, 70'000u}) {
      bodies.push_back(bodyOf(size, static_cast<std::uint8_t>(size)));
      const Bytes frame = ControlCodec::framePayload(bodies.back());
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
  }
  std::vector<Bytes> bodies;
  Bytes stream;
};

TEST_F(FrameReaderTest, DeliversTheSameBodiesWhateverTheChunking) {
  std::mt19937 random(4);
  for (std::size_t maxChunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    FrameReader reader;
    std::vector<Bytes> received;
    for (std::size_t at = 0; at < stream.size();) {
      // The draw lies in 1 to maxChunk, so the loop makes progress on each pass, and the min stops
      // the last piece at the end of the stream. With maxChunk 1 every header arrives in four
      // pieces.
      const std::size_t n = std::min(stream.size() - at, 1 + random() % maxChunk);
      reader.append(ByteView(stream).subspan(at, n));
      at += n;
      for (auto& b : readAll(reader)) received.push_back(std::move(b));
    }
    EXPECT_EQ(received, bodies) << "chunks up to " << maxChunk;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST_F(FrameReaderTest, KeepsAPartialFrameUntilItCompletes) {
  FrameReader reader;
  reader.append(ByteView(stream).first(3));
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.buffered(), 3u);
  reader.append(ByteView(stream).subspan(3, 2));  // header of the empty body + 1 byte of the next header
  EXPECT_EQ(reader.next(), Bytes{});
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.buffered(), 1u);
}

TEST_F(FrameReaderTest, FramesBeforeAnOverLimitHeaderAreDeliveredThenItFailsForGood) {
  FrameReader reader;
  const Bytes good = ControlCodec::framePayload(bodyOf(10, 1));
  reader.append(good);
  reader.append(good);
  reader.append(Bytes{0x00, 0x80, 0x00, 0x01});  // no body byte follows

  EXPECT_EQ(reader.next(), bodyOf(10, 1));
  EXPECT_EQ(reader.next(), bodyOf(10, 1));
  // The second pass shows that the failure repeats instead of being used up by the first throw.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      reader.next();
      FAIL() << "no failure";
    } catch (const KelvarinError& e) {
      EXPECT_EQ(e.errorCase(), KelvarinError::Case::malformedFrame);
      EXPECT_EQ(e.detail(), "declared length 8388609 exceeds limit");
    }
  }
  EXPECT_TRUE(reader.failed());
  reader.append(good);  // nothing more is kept or delivered
  EXPECT_THROW(reader.next(), KelvarinError);
  // These are the four bytes of the refused header; the frame appended after the failure added
  // nothing.
  EXPECT_EQ(reader.buffered(), 4u);
}

TEST_F(FrameReaderTest, AcceptsABodyOfExactlyTheLimit) {
  FrameReader reader;
  const Bytes body(ControlCodec::maxPayloadBytes, 0x5A);
  const Bytes frame = ControlCodec::framePayload(body);
  // One byte short, a body at the limit must read as incomplete, not as too large.
  reader.append(ByteView(frame).first(frame.size() - 1));
  EXPECT_EQ(reader.next(), std::nullopt);
  reader.append(ByteView(frame).last(1));
  EXPECT_EQ(reader.next(), body);
}

}  // namespace
}  // namespace kelvarin
