#include "KelvarinPlatform/Linux/AacMagicCookie.h"

#include <array>

namespace kelvarin::platform {

namespace {

constexpr std::uint8_t kEsDescriptorTag = 0x03;
constexpr std::uint8_t kDecoderConfigTag = 0x04;
constexpr std::uint8_t kDecoderSpecificInfoTag = 0x05;
constexpr std::size_t kDecoderConfigFixedBytes = 13;  // object type, stream type, buffer size, two bit rates
constexpr int kLowComplexityObjectType = 2;
constexpr int kExplicitFrequencyIndex = 15;
constexpr std::array<int, 13> kSamplingFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                      22050, 16000, 12000, 11025, 8000,  7350};

// Reads descriptors from a byte range without ever stepping past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool atEnd() const { return offset_ >= bytes_.size(); }
  std::optional<std::uint8_t> byte() {
    if (atEnd()) return std::nullopt;
    return bytes_[offset_++];
  }
  bool skip(std::size_t count) {
    if (count > bytes_.size() - offset_) return false;
    offset_ += count;
    return true;
  }
  // A descriptor header: its tag, then a length of one to four bytes of seven bits each. The body it names
  // must lie within the range.
  std::optional<std::span<const std::uint8_t>> descriptor(std::uint8_t expectedTag) {
    const auto tag = byte();
    if (!tag || *tag != expectedTag) return std::nullopt;
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
      const auto part = byte();
      if (!part) return std::nullopt;
      length = (length << 7) | (*part & 0x7F);
      if (!(*part & 0x80)) break;
      if (i == 3) return std::nullopt;
    }
    if (length > bytes_.size() - offset_) return std::nullopt;
    auto body = bytes_.subspan(offset_, length);
    offset_ += length;
    return body;
  }
  // Skips descriptors until one with `tag` (within this range) and returns its body.
  std::optional<std::span<const std::uint8_t>> find(std::uint8_t tag) {
    while (!atEnd()) {
      const std::size_t start = offset_;
      if (bytes_[start] == tag) return descriptor(tag);
      const std::uint8_t other = bytes_[start];
      if (!descriptor(other)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> AacMagicCookie::audioSpecificConfig(std::span<const std::uint8_t> cookie) {
  // An AudioSpecificConfig never starts with 0x03 (object type 0 is not a coding type), an ES descriptor always.
  if (cookie.empty() || cookie[0] != kEsDescriptorTag) return std::vector<std::uint8_t>(cookie.begin(), cookie.end());
  Reader outer(cookie);
  const auto es = outer.descriptor(kEsDescriptorTag);
  if (!es) return std::nullopt;
  Reader esReader(*es);
  if (!esReader.skip(2)) return std::nullopt;  // ES_ID
  const auto flags = esReader.byte();
  if (!flags) return std::nullopt;
  if ((*flags & 0x80) && !esReader.skip(2)) return std::nullopt;  // dependsOn_ES_ID
  if (*flags & 0x40) {                                             // URL
    const auto urlLength = esReader.byte();
    if (!urlLength || !esReader.skip(*urlLength)) return std::nullopt;
  }
  if ((*flags & 0x20) && !esReader.skip(2)) return std::nullopt;  // OCR_ES_Id
  const auto decoderConfig = esReader.find(kDecoderConfigTag);
  if (!decoderConfig) return std::nullopt;
  Reader configReader(*decoderConfig);
  if (!configReader.skip(kDecoderConfigFixedBytes)) return std::nullopt;
  const auto specific = configReader.find(kDecoderSpecificInfoTag);
  if (!specific || specific->empty()) return std::nullopt;
  return std::vector<std::uint8_t>(specific->begin(), specific->end());
}

std::vector<std::uint8_t> AacMagicCookie::lowComplexityConfig(int sampleRate, int channels) {
  int index = kExplicitFrequencyIndex;
  for (std::size_t i = 0; i < kSamplingFrequencies.size(); ++i) {
    if (kSamplingFrequencies[i] == sampleRate) index = static_cast<int>(i);
  }
  // Bits: object type (5), frequency index (4), [explicit frequency (24)], channel configuration (4), then the
  // GASpecificConfig's three zero flags (frame length 1024, no core coder, no extension).
  std::uint64_t bits = 0;
  int count = 0;
  auto put = [&](std::uint64_t value, int width) {
    bits = (bits << width) | (value & ((std::uint64_t{1} << width) - 1));
    count += width;
  };
  put(kLowComplexityObjectType, 5);
  put(static_cast<std::uint64_t>(index), 4);
  if (index == kExplicitFrequencyIndex) put(static_cast<std::uint64_t>(sampleRate), 24);
  put(static_cast<std::uint64_t>(channels), 4);
  put(0, 3);
  const int padding = (8 - count % 8) % 8;
  put(0, padding);
  std::vector<std::uint8_t> config(static_cast<std::size_t>(count / 8));
  for (std::size_t i = 0; i < config.size(); ++i) {
    config[config.size() - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return config;
}

}  // namespace kelvarin::platform
