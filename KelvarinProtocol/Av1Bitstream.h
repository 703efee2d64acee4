#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// AV1 low-overhead bitstream helpers: walking OBUs, dropping temporal delimiters (they carry nothing
// inside a sample), reading the sequence header, and building the "av1C" codec configuration record
// that travels as the stream's single parameter set.
struct Av1Bitstream {
  static constexpr int kObuSequenceHeader = 1;
  static constexpr int kObuTemporalDelimiter = 2;
  // Largest av1C record a peer may send: 4 bytes plus one sequence header OBU (tens of bytes).
  static constexpr std::size_t kMaxConfigurationRecordSize = 1024;

  struct Obu {
    int type = 0;
    ByteView bytes;    // the whole OBU: header, size field and payload
    ByteView payload;  // after the header and size field
  };

  // The OBUs of a sample, or nothing when a header or size runs past the end, a size field is malformed,
  // or the forbidden bit is set. An OBU without a size field takes the rest of the sample.
  static std::optional<std::vector<Obu>> parseObus(ByteView sample);

  // The sample without its temporal delimiter OBUs, or nothing when it does not parse.
  static std::optional<Bytes> stripTemporalDelimiters(ByteView sample);

  // The fields of a sequence header that the configuration record repeats.
  struct SequenceHeader {
    int seqProfile = 0;
    int seqLevelIdx0 = 0;
    int seqTier0 = 0;
    bool highBitdepth = false;
    bool twelveBit = false;
    bool monochrome = false;
    bool subsamplingX = false;
    bool subsamplingY = false;
    int chromaSamplePosition = 0;
    std::uint32_t maxFrameWidth = 0;
    std::uint32_t maxFrameHeight = 0;
  };
  // Reads a sequence header OBU payload; nothing when it ends early or is malformed.
  static std::optional<SequenceHeader> parseSequenceHeader(ByteView payload);

  // The av1C record for the first sequence header OBU of a sample: 0x81, profile and level, tier and
  // colour bits, 0, then the sequence header OBU itself. Nothing when the sample has none or it does not parse.
  static std::optional<Bytes> configurationRecord(ByteView sample);
};

}  // namespace kelvarin
