#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarin::platform {

// The decoder configuration of an AAC stream as peers send it: the bare AudioSpecificConfig (ISO/IEC
// 14496-3, 1.6.2.1), or the same inside an MPEG-4 ES descriptor (ISO/IEC 14496-1, 7.2.6.5: tag 0x03, then a
// DecoderConfigDescriptor 0x04 holding DecoderSpecificInfo 0x05).
struct AacMagicCookie {
  // The AudioSpecificConfig in `cookie`; absent when an ES descriptor is malformed or holds none.
  static std::optional<std::vector<std::uint8_t>> audioSpecificConfig(std::span<const std::uint8_t> cookie);
  // The AudioSpecificConfig of plain AAC-LC at this rate and channel count (1…7).
  static std::vector<std::uint8_t> lowComplexityConfig(int sampleRate, int channels);
};

}  // namespace kelvarin::platform
