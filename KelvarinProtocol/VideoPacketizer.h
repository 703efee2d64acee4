#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/MediaPacketBlock.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

// Cuts one encoded frame into media packets: a version-2 header followed by up to payloadSize frame
// bytes each. Video frames may get one XOR parity packet or up to eight Reed-Solomon parity packets.
// Keeps no state between calls: the caller owns frame IDs and advances its sequence counter by the
// number of packets returned.
class VideoPacketizer {
 public:
  static constexpr int defaultPayloadSize = 1160;
  static constexpr int minimumPayloadSize = 64;
  // The largest UDP payload over IPv4 (65,535 - 20 IP - 8 UDP) must hold the header, the parity
  // length word, the payload and the AES-GCM tag added when the packet is sealed.
  static constexpr int maximumUDPPayload = 65'507;
  static constexpr int sealTagByteCount = 16;
  static constexpr int parityLengthWordByteCount = 2;
  static constexpr int maximumPayloadSize = maximumUDPPayload - static_cast<int>(VideoPacketHeader::byteCount) -
                                            parityLengthWordByteCount - sealTagByteCount;  // 65,461
  // Chunk index and count are 16-bit on the wire.
  static constexpr std::size_t maximumChunkCount = 65'535;
  // Reed-Solomon is chosen only while data chunks plus the requested parity stay within this.
  static constexpr long long reedSolomonShardLimit = 250;
  static constexpr int maximumReedSolomonParity = 8;

  explicit VideoPacketizer(int payloadSize = defaultPayloadSize);

  int payloadSize() const { return payloadSize_; }

  // Data packets in chunk order, then the parity packets. Empty (and a diagnostic) when the frame
  // would need more than 65,535 chunks.
  std::vector<Bytes> packetize(ByteView frame, std::uint32_t frameID, bool keyframe, std::uint64_t timestampMicros,
                               std::uint32_t startingSequence, std::uint32_t sessionID, bool includeFEC,
                               int rsParityCount) const;
  // The same chunking with the `audio` flag and no parity.
  std::vector<Bytes> packetizeAudio(ByteView frame, std::uint32_t frameID, std::uint64_t timestampMicros,
                                    std::uint32_t startingSequence, std::uint32_t sessionID) const;
  // The same chunking with the `micAudio` flag and no parity.
  std::vector<Bytes> packetizeMicAudio(ByteView frame, std::uint32_t frameID, std::uint64_t timestampMicros,
                                       std::uint32_t startingSequence, std::uint32_t sessionID) const;

  // The same packets in one shared block (one allocation per frame): the sending path's form.
  MediaPacketBlock packetizeBlock(ByteView frame, std::uint32_t frameID, bool keyframe, std::uint64_t timestampMicros,
                                  std::uint32_t startingSequence, std::uint32_t sessionID, bool includeFEC,
                                  int rsParityCount) const;
  MediaPacketBlock packetizeAudioBlock(ByteView frame, std::uint32_t frameID, std::uint64_t timestampMicros,
                                       std::uint32_t startingSequence, std::uint32_t sessionID) const;
  // How many packets `packetize` makes of a frame of `frameSize` bytes (0 when it refuses the frame), so
  // a caller can reserve their sequence numbers before cutting the frame.
  std::size_t packetCount(std::size_t frameSize, bool includeFEC, int rsParityCount) const;

  // Told why a frame was refused; the owner logs it. The packetizer itself never logs.
  std::function<void(std::string_view)> onDiagnostic;

 private:
  enum class Parity { none, xorParity, reedSolomon };
  struct Plan {
    std::size_t dataCount = 0;  // 0: refused
    Parity parity = Parity::none;
    std::size_t parityCount = 0;
  };
  Plan plan(std::size_t frameSize, bool includeFEC, int rsParityCount) const;
  MediaPacketBlock chunk(ByteView frame, std::uint32_t frameID, std::uint8_t dataFlags, std::uint64_t timestampMicros,
                         std::uint32_t startingSequence, std::uint32_t sessionID, bool includeFEC,
                         int rsParityCount) const;

  int payloadSize_;
};

}  // namespace kelvarin
