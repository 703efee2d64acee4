#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/VideoCodec.h"

namespace kelvarin {

// H.264 and HEVC byte-stream helpers. Encoders emit Annex-B (start codes, parameter sets in band
// before every IDR); the wire carries samples of length-prefixed NAL units with the parameter sets
// apart; the decoder wants Annex-B again. Everything here checks bounds and never trusts a length.
struct H26xBitstream {
  // The length field in front of every NAL unit of the samples this host writes.
  static constexpr int kSampleLengthFieldSize = 4;
  // Largest parameter set a peer may send (an HEVC VPS/SPS/PPS is a few hundred bytes at most).
  static constexpr std::size_t kMaxParameterSetSize = 64 * 1024;
  // Most parameter sets a peer may send in one configuration.
  static constexpr std::size_t kMaxParameterSetCount = 64;

  // The NAL units of an Annex-B stream (3- or 4-byte start codes), without start codes or the
  // trailing zero bytes in front of the next start code. Bytes before the first start code are ignored.
  static std::vector<ByteView> splitAnnexB(ByteView stream);

  // The nal_unit_type of a NAL unit (0 for an empty one).
  static int nalType(VideoCodec codec, ByteView nal);
  // SPS/PPS (H.264 types 7, 8), VPS/SPS/PPS (HEVC types 32, 33, 34).
  static bool isParameterSet(VideoCodec codec, ByteView nal);
  // Access-unit delimiters (H.264 type 9, HEVC type 35) carry nothing a decoder needs here.
  static bool isAccessUnitDelimiter(VideoCodec codec, ByteView nal);

  // One encoder packet in the wire's sample layout: every NAL unit but parameter sets and access-unit
  // delimiters with a 4-byte big-endian length in front; the parameter sets, in stream order, apart.
  struct Sample {
    Bytes data;
    std::vector<Bytes> parameterSets;
  };
  static Sample packSample(VideoCodec codec, ByteView annexB);

  // A length-prefixed sample (length fields of 1, 2 or 4 bytes) rewritten as Annex-B, or nothing when
  // the field size is not one of those, a length runs past the sample, a NAL unit is empty, or the
  // sample is empty.
  static std::optional<Bytes> lengthPrefixedToAnnexB(ByteView sample, int lengthFieldSize);

  // Parameter sets as one Annex-B block (decoder extradata), or nothing when one is empty or larger
  // than kMaxParameterSetSize, or there are more than kMaxParameterSetCount.
  static std::optional<Bytes> parameterSetsToAnnexB(const std::vector<Bytes>& parameterSets);
};

}  // namespace kelvarin
