#include "KelvarinProtocol/VideoPacketizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/ReedSolomonFEC.h"
#include "KelvarinProtocol/XorBytes.h"

namespace kelvarin {
namespace {

constexpr std::size_t headerSize = VideoPacketHeader::byteCount;
constexpr std::size_t lengthWord = VideoPacketizer::parityLengthWordByteCount;
// The per-thread Reed-Solomon shard buffer is kept between frames up to this size (a key frame of
// 248 default-size chunks needs 288 KB); a larger one, from a huge payload size, is given back.
constexpr std::size_t retainedShardArenaBytes = std::size_t{1} << 20;

// Appends a packet of the header followed by `payload` to `packets`.
Bytes& appendPacket(std::vector<Bytes>& packets, const VideoPacketHeader& header, ByteView payload) {
  std::array<std::uint8_t, headerSize> encoded;
  header.encode(encoded.data());
  Bytes& packet = packets.emplace_back();
  packet.reserve(headerSize + payload.size());
  packet.insert(packet.end(), encoded.begin(), encoded.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

}  // namespace

VideoPacketizer::VideoPacketizer(int payloadSize)
    : payloadSize_(std::clamp(payloadSize, minimumPayloadSize, maximumPayloadSize)) {}

std::vector<Bytes> VideoPacketizer::packetize(ByteView frame, std::uint32_t frameID, bool keyframe,
                                              std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                              std::uint32_t sessionID, bool includeFEC, int rsParityCount) const {
  return chunk(frame, frameID, keyframe ? VideoPacketHeader::Flags::keyframe : 0, timestampMicros, startingSequence,
               sessionID, includeFEC, rsParityCount);
}

std::vector<Bytes> VideoPacketizer::packetizeAudio(ByteView frame, std::uint32_t frameID,
                                                   std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                   std::uint32_t sessionID) const {
  return chunk(frame, frameID, VideoPacketHeader::Flags::audio, timestampMicros, startingSequence, sessionID, false, 0);
}

std::vector<Bytes> VideoPacketizer::packetizeMicAudio(ByteView frame, std::uint32_t frameID,
                                                      std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                      std::uint32_t sessionID) const {
  return chunk(frame, frameID, VideoPacketHeader::Flags::micAudio, timestampMicros, startingSequence, sessionID, false,
               0);
}

std::vector<Bytes> VideoPacketizer::chunk(ByteView frame, std::uint32_t frameID, std::uint8_t dataFlags,
                                          std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                          std::uint32_t sessionID, bool includeFEC, int rsParityCount) const {
  const std::size_t n = frame.size();
  const auto S = static_cast<std::size_t>(payloadSize_);
  const std::size_t ceilChunks = (n + S - 1) / S;
  const std::size_t K = std::max<std::size_t>(1, ceilChunks);
  if (K > maximumChunkCount) {
    if (onDiagnostic) {
      onDiagnostic("media frame " + std::to_string(frameID) + " of " + std::to_string(n) + " bytes needs " +
                   std::to_string(K) + " packets, more than " + std::to_string(maximumChunkCount) + "; not sent");
    }
    return {};
  }

  Parity parity = Parity::none;
  std::size_t parityCount = 0;
  if (rsParityCount >= 2 && ceilChunks >= 2 &&
      static_cast<long long>(K) + rsParityCount <= reedSolomonShardLimit) {
    parity = Parity::reedSolomon;
    parityCount = static_cast<std::size_t>(std::min(rsParityCount, maximumReedSolomonParity));
  } else if (includeFEC && ceilChunks >= 2) {
    parity = Parity::xorParity;
    parityCount = 1;
  }

  VideoPacketHeader header;
  header.frameID = frameID;
  header.chunkCount = static_cast<std::uint16_t>(K);
  header.timestampMicros = timestampMicros;
  header.sessionID = sessionID;

  std::vector<Bytes> packets;
  packets.reserve(K + parityCount);

  // Parity packets are built beside the data packets and filled in the same pass.
  const std::uint8_t parityFlags = dataFlags & VideoPacketHeader::Flags::keyframe;
  const std::size_t shardSize = S + lengthWord;
  Bytes xorPacket;
  std::uint16_t xorLengthWord = 0;
  thread_local Bytes shardArena;
  if (parity == Parity::xorParity) {
    header.chunkIndex = static_cast<std::uint16_t>(K);
    header.packetSequence = startingSequence + static_cast<std::uint32_t>(K);
    header.flags = VideoPacketHeader::Flags(parityFlags | VideoPacketHeader::Flags::fecParity);
    xorPacket.resize(headerSize + lengthWord + S, 0);
    header.encode(xorPacket.data());
  } else if (parity == Parity::reedSolomon) {
    if (shardArena.size() < K * shardSize) shardArena.resize(K * shardSize);
  }

  for (std::size_t i = 0; i < K; ++i) {
    const std::size_t begin = std::min(i * S, n);
    const std::size_t length = std::min(S, n - begin);
    const std::uint8_t* bytes = frame.data() + begin;
    header.chunkIndex = static_cast<std::uint16_t>(i);
    header.packetSequence = startingSequence + static_cast<std::uint32_t>(i);
    header.flags = VideoPacketHeader::Flags(
        static_cast<std::uint8_t>(dataFlags | (i + 1 == K ? VideoPacketHeader::Flags::endOfFrame : 0)));
    appendPacket(packets, header, ByteView(bytes, length));

    if (parity == Parity::xorParity) {
      xorBytes(xorPacket.data() + headerSize + lengthWord, bytes, length);
      xorLengthWord ^= static_cast<std::uint16_t>(length);
    } else if (parity == Parity::reedSolomon) {
      std::uint8_t* shard = shardArena.data() + i * shardSize;
      BigEndian::write16(shard, static_cast<std::uint16_t>(length));
      if (length > 0) std::memcpy(shard + lengthWord, bytes, length);
      std::memset(shard + lengthWord + length, 0, S - length);
    }
  }

  if (parity == Parity::xorParity) {
    BigEndian::write16(xorPacket.data() + headerSize, xorLengthWord);
    packets.push_back(std::move(xorPacket));
  } else if (parity == Parity::reedSolomon) {
    std::array<const std::uint8_t*, reedSolomonShardLimit> sources{};
    std::array<std::uint8_t*, maximumReedSolomonParity> outputs{};
    for (std::size_t i = 0; i < K; ++i) sources[i] = shardArena.data() + i * shardSize;
    for (std::size_t p = 0; p < parityCount; ++p) {
      header.chunkIndex = static_cast<std::uint16_t>(K + p);
      header.packetSequence = startingSequence + static_cast<std::uint32_t>(K + p);
      header.flags = VideoPacketHeader::Flags(parityFlags | VideoPacketHeader::Flags::rsFECParity);
      Bytes& packet = packets.emplace_back(headerSize + shardSize);
      header.encode(packet.data());
      outputs[p] = packet.data() + headerSize;
    }
    ReedSolomonGF256::encodeParity(std::span(sources.data(), K), shardSize, std::span(outputs.data(), parityCount));
    if (shardArena.capacity() > retainedShardArenaBytes) Bytes().swap(shardArena);
  }
  return packets;
}

}  // namespace kelvarin
