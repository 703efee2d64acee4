/*
 * Checks conversions between two ways of delimiting H.264 and HEVC NAL units: Annex B start codes
 * and big-endian length prefixes. splitAnnexB finds the units, packSample turns start-coded input
 * into length-prefixed data with the parameter sets set aside, and the other two functions write
 * start codes again. Inputs are small hand-written byte strings, and malformed length-prefixed
 * samples must be refused whole.
 */
#include <gtest/gtest.h>

#include "KelvarinProtocol/H26xBitstream.h"

namespace kelvarin {
namespace {

Bytes bytes(std::initializer_list<std::uint8_t> list) { return Bytes(list); }
Bytes view(ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(H26xBitstreamTest, SplitsThreeAndFourByteStartCodes) {
  // 4-byte start code, 3-byte start code, trailing zero before the next 4-byte code, leading junk.
  const Bytes stream = bytes({0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 4, 5});
  const auto units = H26xBitstream::splitAnnexB(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(view(units[0]), bytes({0x67, 1, 2}));
  // Of the four zeros after the 3, one is padding and three belong to the start code, so none may
  // end up in this unit.
  EXPECT_EQ(view(units[1]), bytes({0x68, 3}));
  EXPECT_EQ(view(units[2]), bytes({0x65, 4, 5}));
  // A start code with nothing after it yields no unit, rather than an empty one.
  EXPECT_TRUE(H26xBitstream::splitAnnexB(bytes({0, 0, 1})).empty());
  EXPECT_TRUE(H26xBitstream::splitAnnexB(bytes({1, 2, 3})).empty());
}

TEST(H26xBitstreamTest, PackMovesParameterSetsOutAndDropsDelimiters) {
  // H.264: AUD, SPS, PPS, SEI, IDR.
  const Bytes h264 = bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE,
                            0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0x84});
  const auto sample = H26xBitstream::packSample(VideoCodec::h264, h264);
  EXPECT_EQ(sample.parameterSets, (std::vector<Bytes>{bytes({0x67, 0x4D}), bytes({0x68, 0xEE})}));
  // The SEI is neither a parameter set nor a delimiter, so it stays in the data ahead of the IDR.
  EXPECT_EQ(sample.data, bytes({0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 3, 0x65, 0x88, 0x84}));

  // HEVC: VPS 32, SPS 33, PPS 34, AUD 35, IDR 19.
  const Bytes hevc = bytes({0, 0, 1, 0x46, 0x01, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01,
                            0, 0, 1, 0x26, 0x01, 0xAF});
  const auto h = H26xBitstream::packSample(VideoCodec::h265, hevc);
  EXPECT_EQ(h.parameterSets.size(), 3u);
  EXPECT_EQ(h.data, bytes({0, 0, 0, 3, 0x26, 0x01, 0xAF}));
}

TEST(H26xBitstreamTest, LengthPrefixedToAnnexBChecksEveryLength) {
  const Bytes four = bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41});
  EXPECT_EQ(H26xBitstream::lengthPrefixedToAnnexB(four, 4), bytes({0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}));
  // A narrower length field changes how the input is read, not the output, which still gets a
  // four-byte start code.
  EXPECT_EQ(H26xBitstream::lengthPrefixedToAnnexB(bytes({2, 0x65, 1}), 1), bytes({0, 0, 0, 1, 0x65, 1}));
  EXPECT_EQ(H26xBitstream::lengthPrefixedToAnnexB(bytes({0, 1, 0x65}), 2), bytes({0, 0, 0, 1, 0x65}));

  struct Bad {
    Bytes sample;
    int field;
  };
  const Bad bad[] = {
      {bytes({0, 0, 0, 3, 0x65, 1}), 4},        // length past the end
      {bytes({0, 0, 0, 0, 0, 0, 0, 1, 9}), 4},  // zero-length NAL unit
      {bytes({0, 0, 0}), 4},                    // truncated length field
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}), 4},  // 4 GiB claimed
      {bytes({1, 0x65}), 3},                    // unsupported field size
      {bytes({1, 0x65}), 0},
      {Bytes{}, 4},                             // empty sample
  };
  // The 4 GiB row guards the bounds check itself: in 32-bit arithmetic 4 + 0xFFFFFFFF wraps to 3,
  // which would look as if it fitted the five-byte sample.
  for (const auto& b : bad) EXPECT_FALSE(H26xBitstream::lengthPrefixedToAnnexB(b.sample, b.field));
}

TEST(H26xBitstreamTest, ParameterSetsToAnnexBIsBounded) {
  EXPECT_EQ(H26xBitstream::parameterSetsToAnnexB({bytes({0x67, 1}), bytes({0x68})}),
            bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}));
  // One empty set spoils the whole list, even after a valid one; the next two checks go one past
  // the size and count bounds.
  EXPECT_FALSE(H26xBitstream::parameterSetsToAnnexB({bytes({0x67}), Bytes{}}));
  EXPECT_FALSE(H26xBitstream::parameterSetsToAnnexB({Bytes(H26xBitstream::kMaxParameterSetSize + 1, 0x67)}));
  EXPECT_FALSE(H26xBitstream::parameterSetsToAnnexB(
      std::vector<Bytes>(H26xBitstream::kMaxParameterSetCount + 1, bytes({0x67}))));
}

}  // namespace
}  // namespace kelvarin
