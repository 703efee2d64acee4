/*
 * Splits an AV1 sample into OBUs and builds the av1C record from its first sequence header.
 * parseObus is the shared first step: stripTemporalDelimiters copies the OBUs worth keeping, while
 * configurationRecord hands the sequence header's payload to parseSequenceHeader, which reads it
 * bit by bit and finishes in readColorConfig. A failed bit read is remembered, so the parsers read
 * on and test for failure at a few points. Malformed input gives an empty optional.
 */
#include "KelvarinProtocol/Av1Bitstream.h"

namespace kelvarin {
namespace {

constexpr int kMaxLeb128Bytes = 8;
constexpr std::uint8_t kConfigurationMarkerAndVersion = 0x81;  // marker 1, version 1
constexpr int kSelectScreenContentTools = 2;
constexpr int kLevelWithTier = 7;  // seq_tier is coded for levels above this
constexpr int kColorPrimariesBt709 = 1;
constexpr int kTransferSrgb = 13;
constexpr int kMatrixIdentity = 0;

// Reads fixed-width fields MSB first; any read past the end marks the reader failed.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}

  // Takes at most 32 bits per call. A read past the end gives 0 and leaves failed_ set for good,
  // so callers may read many fields and check once. Example: bits(3) on 0xA0 (1010 0000) gives
  // 101, which is 5.
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= data_.size() * 8) {
        failed_ = true;
        return 0;
      }
      const std::uint8_t byte = data_[position_ / 8];
      value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  bool flag() { return bits(1) != 0; }

  // uvlc(): leading zeros, then that many bits.
  std::uint32_t uvlc() {
    int leadingZeros = 0;
    // flag() also gives false at the end of the data, so without the failed_ test a truncated
    // field would run on to the ceiling.
    while (!failed_ && !flag()) {
      if (++leadingZeros >= 32) return 0xFFFFFFFFu;  // the standard's ceiling
    }
    if (failed_) return 0;
    // At most 31 zeros get here, so the shift stays within 32 bits. Example: 00101 is two zeros,
    // the closing 1, then 01, giving 1 + 3 = 4.
    return leadingZeros == 0 ? 0 : bits(leadingZeros) + ((1u << leadingZeros) - 1);
  }

  bool failed() const { return failed_; }

 private:
  ByteView data_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// leb128 at data[at...]; advances `at`. Nothing when it runs past the end, is longer than 8 bytes,
// or exceeds 32 bits (the standard's limit).
std::optional<std::uint64_t> readLeb128(ByteView data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < kMaxLeb128Bytes; ++i) {
    if (at >= data.size()) return std::nullopt;
    const std::uint8_t byte = data[at++];
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. Eight bytes
    // fill 56 bits at most, so nothing is lost before the 32-bit check.
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (value > 0xFFFFFFFFull) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// Needs h.seqProfile set already, since the profile decides which bits are present. Reading a bit
// that is not coded would shift every later field.
bool readColorConfig(BitReader& r, Av1Bitstream::SequenceHeader& h) {
  h.highBitdepth = r.flag();
  int bitDepth = h.highBitdepth ? 10 : 8;
  if (h.seqProfile == 2 && h.highBitdepth) {
    h.twelveBit = r.flag();
    bitDepth = h.twelveBit ? 12 : 10;
  }
  h.monochrome = h.seqProfile == 1 ? false : r.flag();
  // Without a colour description these stay at 2, so the sRGB case below cannot match.
  int primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (r.flag()) {                              // color_description_present_flag
    primaries = static_cast<int>(r.bits(8));
    transfer = static_cast<int>(r.bits(8));
    matrix = static_cast<int>(r.bits(8));
  }
  if (h.monochrome) {
    r.bits(1);  // color_range
    h.subsamplingX = h.subsamplingY = true;
    h.chromaSamplePosition = 0;
    return !r.failed();
  }
  // This combination means RGB, which is always 4:4:4. The stream then has no color_range or
  // subsampling bits, hence the return before they are read.
  if (primaries == kColorPrimariesBt709 && transfer == kTransferSrgb && matrix == kMatrixIdentity) {
    h.subsamplingX = h.subsamplingY = false;
    return !r.failed();
  }
  r.bits(1);  // color_range
  // Profile 0 is 4:2:0, profile 1 is 4:4:4, and profile 2 is 4:2:2 below 12 bits. Only 12-bit
  // streams code the subsampling, with the vertical bit present only if the horizontal one is set.
  if (h.seqProfile == 0) {
    h.subsamplingX = h.subsamplingY = true;
  } else if (h.seqProfile == 1) {
    h.subsamplingX = h.subsamplingY = false;
  } else if (bitDepth == 12) {
    h.subsamplingX = r.flag();
    h.subsamplingY = h.subsamplingX ? r.flag() : false;
  } else {
    h.subsamplingX = true;
    h.subsamplingY = false;
  }
  if (h.subsamplingX && h.subsamplingY) h.chromaSamplePosition = static_cast<int>(r.bits(2));
  return !r.failed();
}

}  // namespace

// Example: 12 00 0A 03 AA BB CC gives a type 2 OBU with an empty payload, then a type 1 OBU of
// five bytes whose payload is the last three. An empty sample gives an empty list, not a failure.
std::optional<std::vector<Av1Bitstream::Obu>> Av1Bitstream::parseObus(ByteView sample) {
  std::vector<Obu> obus;
  std::size_t at = 0;
  while (at < sample.size()) {
    const std::size_t start = at;
    const std::uint8_t header = sample[at++];
    if (header & 0x80) return std::nullopt;  // forbidden bit
    const int type = (header >> 3) & 0x0F;
    const bool hasExtension = (header & 0x04) != 0;
    const bool hasSize = (header & 0x02) != 0;
    if (hasExtension) {
      if (at >= sample.size()) return std::nullopt;
      // The extension byte is skipped unread but stays part of the OBU's `bytes`.
      ++at;
    }
    std::size_t payloadSize = 0;
    if (hasSize) {
      const auto size = readLeb128(sample, at);
      // Comparing with what is left, rather than adding the size to `at`, keeps a huge size from
      // overflowing. `at` never exceeds the sample size, so the subtraction cannot wrap.
      if (!size || *size > sample.size() - at) return std::nullopt;
      payloadSize = static_cast<std::size_t>(*size);
    } else {
      payloadSize = sample.size() - at;
    }
    // Both spans point into the caller's sample, so they are valid only as long as its memory is.
    obus.push_back({type, sample.subspan(start, at + payloadSize - start), sample.subspan(at, payloadSize)});
    at += payloadSize;
  }
  return obus;
}

std::optional<Bytes> Av1Bitstream::stripTemporalDelimiters(ByteView sample) {
  const auto obus = parseObus(sample);
  if (!obus) return std::nullopt;
  Bytes out;
  out.reserve(sample.size());
  for (const Obu& obu : *obus) {
    // Kept OBUs are copied whole and in order. A sample holding only delimiters gives an empty
    // byte string, not a missing value.
    if (obu.type != kObuTemporalDelimiter) out.insert(out.end(), obu.bytes.begin(), obu.bytes.end());
  }
  return out;
}

std::optional<Av1Bitstream::SequenceHeader> Av1Bitstream::parseSequenceHeader(ByteView payload) {
  BitReader r(payload);
  SequenceHeader h;
  h.seqProfile = static_cast<int>(r.bits(3));
  // An empty payload reads as profile 0 and passes here; the failed() test at the end rejects it.
  if (h.seqProfile > 2) return std::nullopt;
  r.bits(1);  // still_picture
  const bool reducedStillPictureHeader = r.flag();
  if (reducedStillPictureHeader) {
    h.seqLevelIdx0 = static_cast<int>(r.bits(5));
  } else {
    bool decoderModelInfoPresent = false;
    int bufferDelayLength = 0;
    if (r.flag()) {  // timing_info_present_flag
      r.bits(32);    // num_units_in_display_tick
      r.bits(32);    // time_scale
      if (r.flag()) r.uvlc();  // equal_picture_interval → num_ticks_per_picture_minus_1
      decoderModelInfoPresent = r.flag();
      if (decoderModelInfoPresent) {
        // Ranges from 1 to 32, which is the most bits() can return.
        bufferDelayLength = static_cast<int>(r.bits(5)) + 1;
        r.bits(32);  // num_units_in_decoding_tick
        r.bits(5);   // buffer_removal_time_length_minus_1
        r.bits(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initialDisplayDelayPresent = r.flag();
    const int operatingPoints = static_cast<int>(r.bits(5)) + 1;
    for (int i = 0; i < operatingPoints && !r.failed(); ++i) {
      r.bits(12);  // operating_point_idc
      const int level = static_cast<int>(r.bits(5));
      const int tier = level > kLevelWithTier ? static_cast<int>(r.bits(1)) : 0;
      // The record holds only the first operating point's level and tier. The others are still
      // read, to reach the fields behind them.
      if (i == 0) {
        h.seqLevelIdx0 = level;
        h.seqTier0 = tier;
      }
      if (decoderModelInfoPresent && r.flag()) {
        r.bits(bufferDelayLength);  // decoder_buffer_delay
        r.bits(bufferDelayLength);  // encoder_buffer_delay
        r.bits(1);                  // low_delay_mode_flag
      }
      if (initialDisplayDelayPresent && r.flag()) r.bits(4);
    }
  }
  // Sizes and their bit lengths are stored minus one: for a width of 1920, a stored 10 means 11
  // bits, and those hold 1919.
  const int widthBits = static_cast<int>(r.bits(4)) + 1;
  const int heightBits = static_cast<int>(r.bits(4)) + 1;
  h.maxFrameWidth = r.bits(widthBits) + 1;
  h.maxFrameHeight = r.bits(heightBits) + 1;
  if (!reducedStillPictureHeader && r.flag()) {  // frame_id_numbers_present_flag
    r.bits(4);
    r.bits(3);
  }
  r.bits(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reducedStillPictureHeader) {
    r.bits(4);  // interintra compound, masked compound, warped motion, dual filter
    const bool enableOrderHint = r.flag();
    if (enableOrderHint) r.bits(2);  // jnt_comp, ref_frame_mvs
    const int forceScreenContentTools = r.flag() ? kSelectScreenContentTools : static_cast<int>(r.bits(1));
    if (forceScreenContentTools > 0 && !r.flag()) r.bits(1);  // seq_force_integer_mv
    if (enableOrderHint) r.bits(3);
  }
  r.bits(3);  // enable_superres, enable_cdef, enable_restoration
  // Covers every read above. Bits after the colour settings are ignored, as the record needs none
  // of them.
  if (r.failed() || !readColorConfig(r, h)) return std::nullopt;
  return h;
}

std::optional<Bytes> Av1Bitstream::configurationRecord(ByteView sample) {
  const auto obus = parseObus(sample);
  if (!obus) return std::nullopt;
  for (const Obu& obu : *obus) {
    if (obu.type != kObuSequenceHeader) continue;
    const auto h = parseSequenceHeader(obu.payload);
    // A first sequence header that does not parse ends the search; later ones are not tried.
    if (!h) return std::nullopt;
    Bytes record;
    record.reserve(4 + obu.bytes.size());
    record.push_back(kConfigurationMarkerAndVersion);
    // The profile takes the top three bits and the level the low five: profile 1 with level 8
    // gives 0x28.
    record.push_back(static_cast<std::uint8_t>((h->seqProfile << 5) | h->seqLevelIdx0));
    // Example: 8-bit 4:2:0 with tier 0 and chroma position 0 gives 0x0C; the same at 10 bits gives
    // 0x4C.
    record.push_back(static_cast<std::uint8_t>((h->seqTier0 << 7) | (h->highBitdepth << 6) | (h->twelveBit << 5) |
                                               (h->monochrome << 4) | (h->subsamplingX << 3) |
                                               (h->subsamplingY << 2) | h->chromaSamplePosition));
    record.push_back(0);  // no initial presentation delay
    record.insert(record.end(), obu.bytes.begin(), obu.bytes.end());
    return record;
  }
  return std::nullopt;
}

}  // namespace kelvarin
