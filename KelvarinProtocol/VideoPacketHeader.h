#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// The binary header in front of every media packet (video, system audio, microphone).
// Version 1 is 20 bytes; version 2 (what every sender writes) adds the packet sequence and session ID.
struct VideoPacketHeader {
  // A set of named bits over one byte; any raw value is accepted.
  struct Flags {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t keyframe = 0x01;
    static constexpr std::uint8_t endOfFrame = 0x02;
    static constexpr std::uint8_t configuration = 0x04;
    static constexpr std::uint8_t audio = 0x08;
    static constexpr std::uint8_t fecParity = 0x10;
    static constexpr std::uint8_t encrypted = 0x20;
    static constexpr std::uint8_t rsFECParity = 0x40;
    static constexpr std::uint8_t micAudio = 0x80;

    constexpr Flags() = default;
    constexpr Flags(std::uint8_t raw) : rawValue(raw) {}  // NOLINT(google-explicit-constructor)
    constexpr bool contains(std::uint8_t bits) const { return (rawValue & bits) == bits; }
    constexpr void insert(std::uint8_t bits) { rawValue |= bits; }
    constexpr void remove(std::uint8_t bits) { rawValue &= static_cast<std::uint8_t>(~bits); }
    constexpr Flags operator|(Flags other) const { return Flags(rawValue | other.rawValue); }
    constexpr Flags operator&(Flags other) const { return Flags(rawValue & other.rawValue); }
    constexpr bool operator==(const Flags&) const = default;
  };

  static constexpr std::uint16_t magic = 0x4B56;  // "KV"
  static constexpr std::uint8_t v1Version = 1;
  static constexpr std::uint8_t v2Version = 2;
  static constexpr std::uint8_t version = 2;
  static constexpr std::size_t v1ByteCount = 20;
  static constexpr std::size_t v2ByteCount = 28;
  static constexpr std::size_t byteCount = 28;

  Flags flags;
  std::uint32_t frameID = 0;
  std::uint16_t chunkIndex = 0;
  std::uint16_t chunkCount = 0;
  std::uint64_t timestampMicros = 0;
  std::uint32_t packetSequence = 0;
  std::uint32_t sessionID = 0;
  std::uint8_t headerVersion = version;

  std::size_t encodedByteCount() const { return headerVersion == v1Version ? v1ByteCount : v2ByteCount; }

  Bytes encoded() const;
  // Writes the wire form to `out`, which must hold encodedByteCount() bytes.
  void encode(std::uint8_t* out) const;

  // The header at the start of `data` (bytes after it are ignored), or nothing when the data is too
  // short, lacks the magic, or has a version other than 1 and 2.
  static std::optional<VideoPacketHeader> decode(ByteView data);

  bool isKeyframe() const { return flags.contains(Flags::keyframe); }
  bool isEndOfFrame() const { return flags.contains(Flags::endOfFrame); }
  bool isConfiguration() const { return flags.contains(Flags::configuration); }
  bool isAudio() const { return flags.contains(Flags::audio); }
  bool isMicAudio() const { return flags.contains(Flags::micAudio); }
  bool isFECParity() const { return flags.contains(Flags::fecParity); }
  bool isRSFECParity() const { return flags.contains(Flags::rsFECParity); }
  bool isEncrypted() const { return flags.contains(Flags::encrypted); }

  bool operator==(const VideoPacketHeader&) const = default;
};

}  // namespace kelvarin
