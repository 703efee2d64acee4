/*
 * Splits a frame into equal-sized slots of one shared block and adds parity when asked. The public
 * methods only choose flags and parity options; chunk() does the work for all of them, and the
 * vector forms copy its block out at the end. plan() alone decides how many data and parity
 * packets there are, which keeps packetCount() in step with what is really produced. Data, parity
 * and sequence numbers follow one order: chunks 0 to K-1, then parity from K upward. Concurrent
 * calls do not share the Reed-Solomon scratch buffer, because it belongs to the thread.
 */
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

}  // namespace

// Out-of-range sizes are clamped, not rejected: 10 becomes 64. A payload size is therefore never
// zero, which the division in plan() relies on.
VideoPacketizer::VideoPacketizer(int payloadSize)
    : payloadSize_(std::clamp(payloadSize, minimumPayloadSize, maximumPayloadSize)) {}

std::vector<Bytes> VideoPacketizer::packetize(ByteView frame, std::uint32_t frameID, bool keyframe,
                                              std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                              std::uint32_t sessionID, bool includeFEC, int rsParityCount) const {
  return packetizeBlock(frame, frameID, keyframe, timestampMicros, startingSequence, sessionID, includeFEC,
                        rsParityCount)
      .toVector();
}

std::vector<Bytes> VideoPacketizer::packetizeAudio(ByteView frame, std::uint32_t frameID,
                                                   std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                   std::uint32_t sessionID) const {
  return packetizeAudioBlock(frame, frameID, timestampMicros, startingSequence, sessionID).toVector();
}

std::vector<Bytes> VideoPacketizer::packetizeMicAudio(ByteView frame, std::uint32_t frameID,
                                                      std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                      std::uint32_t sessionID) const {
  return chunk(frame, frameID, VideoPacketHeader::Flags::micAudio, timestampMicros, startingSequence, sessionID, false,
               0)
      .toVector();
}

MediaPacketBlock VideoPacketizer::packetizeBlock(ByteView frame, std::uint32_t frameID, bool keyframe,
                                                 std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                 std::uint32_t sessionID, bool includeFEC, int rsParityCount) const {
  return chunk(frame, frameID, keyframe ? VideoPacketHeader::Flags::keyframe : 0, timestampMicros, startingSequence,
               sessionID, includeFEC, rsParityCount);
}

MediaPacketBlock VideoPacketizer::packetizeAudioBlock(ByteView frame, std::uint32_t frameID,
                                                      std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                                      std::uint32_t sessionID) const {
  return chunk(frame, frameID, VideoPacketHeader::Flags::audio, timestampMicros, startingSequence, sessionID, false, 0);
}

VideoPacketizer::Plan VideoPacketizer::plan(std::size_t n, bool includeFEC, int rsParityCount) const {
  const auto S = static_cast<std::size_t>(payloadSize_);
  // Rounds up: 2,500 bytes at 1,160 per chunk give (2500 + 1159) / 1160 = 3. An empty frame gives
  // 0 here but still gets one data packet, a bare header.
  const std::size_t ceilChunks = (n + S - 1) / S;
  Plan plan;
  plan.dataCount = std::max<std::size_t>(1, ceilChunks);
  if (plan.dataCount > maximumChunkCount) return {};
  // Parity needs at least two real chunks. The limit is tested with the requested count, before it
  // is capped at eight: 245 chunks with 8 requested make 253, over 250, so the frame falls through
  // to XOR if includeFEC is set and otherwise gets no parity. A request for just one Reed-Solomon
  // packet takes the same path.
  if (rsParityCount >= 2 && ceilChunks >= 2 &&
      static_cast<long long>(plan.dataCount) + rsParityCount <= reedSolomonShardLimit) {
    plan.parity = Parity::reedSolomon;
    plan.parityCount = static_cast<std::size_t>(std::min(rsParityCount, maximumReedSolomonParity));
  } else if (includeFEC && ceilChunks >= 2) {
    plan.parity = Parity::xorParity;
    plan.parityCount = 1;
  }
  return plan;
}

std::size_t VideoPacketizer::packetCount(std::size_t frameSize, bool includeFEC, int rsParityCount) const {
  const Plan p = plan(frameSize, includeFEC, rsParityCount);
  return p.dataCount + p.parityCount;
}

MediaPacketBlock VideoPacketizer::chunk(ByteView frame, std::uint32_t frameID, std::uint8_t dataFlags,
                                        std::uint64_t timestampMicros, std::uint32_t startingSequence,
                                        std::uint32_t sessionID, bool includeFEC, int rsParityCount) const {
  const std::size_t n = frame.size();
  const auto S = static_cast<std::size_t>(payloadSize_);
  const Plan plan = this->plan(n, includeFEC, rsParityCount);
  const std::size_t K = plan.dataCount;
  // A data count of 0 means refusal, since even an empty frame plans one chunk. At the default
  // payload size the largest accepted frame is 65,535 * 1,160 = 76,020,600 bytes.
  if (K == 0) {
    if (onDiagnostic) {
      onDiagnostic("media frame " + std::to_string(frameID) + " of " + std::to_string(n) + " bytes needs " +
                   std::to_string((n + S - 1) / S) + " packets, more than " + std::to_string(maximumChunkCount) +
                   "; not sent");
    }
    return {};
  }
  const Parity parity = plan.parity;
  const std::size_t parityCount = plan.parityCount;
  const std::size_t shardSize = S + lengthWord;

  // One allocation holds every packet; parity packets are filled in the same pass as the data.
  MediaPacketBlock block;
  block.headerSize_ = headerSize;
  block.payloadSize_ = S;
  block.frameSize_ = n;
  block.dataCount_ = K;
  block.parityCount_ = parityCount;
  block.parityPacketSize_ = headerSize + shardSize;
  // With parity, every slot has room for the larger parity packet: 28 + 2 + 1,160 = 1,190 bytes by
  // default. Without it, a frame smaller than one payload shrinks the slot, so 100 bytes of audio
  // take 128.
  block.slotSize_ = parityCount > 0 ? headerSize + shardSize : headerSize + std::min(S, n);
  // The memory starts uninitialized. Whatever is sent must be written below, and the tail of a
  // slot after a short last chunk stays unwritten.
  block.storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(1, block.slotSize_ * (K + parityCount)));

  VideoPacketHeader header;
  header.frameID = frameID;
  // Counts data chunks only. Parity packets carry the same count, with an index at or above it.
  header.chunkCount = static_cast<std::uint16_t>(K);
  header.timestampMicros = timestampMicros;
  header.sessionID = sessionID;

  // Parity keeps the keyframe bit but not endOfFrame, which marks the last data chunk.
  const std::uint8_t parityFlags = dataFlags & VideoPacketHeader::Flags::keyframe;
  std::uint8_t* xorPayload = nullptr;
  std::uint16_t xorLengthWord = 0;
  thread_local Bytes shardArena;
  if (parity == Parity::xorParity) {
    std::uint8_t* packet = block.slot(K);
    header.chunkIndex = static_cast<std::uint16_t>(K);
    header.packetSequence = startingSequence + static_cast<std::uint32_t>(K);
    header.flags = VideoPacketHeader::Flags(parityFlags | VideoPacketHeader::Flags::fecParity);
    header.encode(packet);
    xorPayload = packet + headerSize + lengthWord;
    // XOR accumulates into this area, so it has to start at zero.
    std::memset(xorPayload, 0, S);
  } else if (parity == Parity::reedSolomon) {
    // The buffer grows but is not cleared. Leftovers from an earlier frame do no harm because the
    // loop rewrites every byte of each shard in use.
    if (shardArena.size() < K * shardSize) shardArena.resize(K * shardSize);
  }

  for (std::size_t i = 0; i < K; ++i) {
    const std::size_t begin = std::min(i * S, n);
    const std::size_t length = std::min(S, n - begin);
    const std::uint8_t* bytes = frame.data() + begin;
    header.chunkIndex = static_cast<std::uint16_t>(i);
    // Unsigned arithmetic lets the sequence number wrap past 2^32 - 1 back to 0.
    header.packetSequence = startingSequence + static_cast<std::uint32_t>(i);
    header.flags = VideoPacketHeader::Flags(
        static_cast<std::uint8_t>(dataFlags | (i + 1 == K ? VideoPacketHeader::Flags::endOfFrame : 0)));
    std::uint8_t* packet = block.slot(i);
    header.encode(packet);
    // The check avoids calling memcpy for an empty frame, whose data pointer may be null.
    if (length > 0) std::memcpy(packet + headerSize, bytes, length);

    if (parity == Parity::xorParity) {
      // A short last chunk changes only its first bytes, the same as if it were padded with zeros.
      // The lengths are folded in too, so a lost chunk's true size can be recovered: for lengths
      // 1160, 1160 and 180 the word ends as 180, and 180 ^ 1160 ^ 180 gives back 1160.
      xorBytes(xorPayload, bytes, length);
      xorLengthWord ^= static_cast<std::uint16_t>(length);
    } else if (parity == Parity::reedSolomon) {
      // Each shard is the chunk's length, its bytes, then zeros up to the common size.
      // Reed-Solomon needs equal-length shards, and the length inside the shard tells a rebuilt
      // chunk from its padding.
      std::uint8_t* shard = shardArena.data() + i * shardSize;
      BigEndian::write16(shard, static_cast<std::uint16_t>(length));
      if (length > 0) std::memcpy(shard + lengthWord, bytes, length);
      std::memset(shard + lengthWord + length, 0, S - length);
    }
  }

  if (parity == Parity::xorParity) {
    // The length word sits between header and payload and is complete only after the last chunk.
    BigEndian::write16(xorPayload - lengthWord, xorLengthWord);
  } else if (parity == Parity::reedSolomon) {
    std::array<const std::uint8_t*, reedSolomonShardLimit> sources{};
    std::array<std::uint8_t*, maximumReedSolomonParity> outputs{};
    for (std::size_t i = 0; i < K; ++i) sources[i] = shardArena.data() + i * shardSize;
    for (std::size_t p = 0; p < parityCount; ++p) {
      std::uint8_t* packet = block.slot(K + p);
      header.chunkIndex = static_cast<std::uint16_t>(K + p);
      header.packetSequence = startingSequence + static_cast<std::uint32_t>(K + p);
      header.flags = VideoPacketHeader::Flags(parityFlags | VideoPacketHeader::Flags::rsFECParity);
      header.encode(packet);
      // Parity goes straight into the packet after its header, and covers the length words as well
      // as the payloads.
      outputs[p] = packet + headerSize;
    }
    ReedSolomonGF256::encodeParity(std::span(sources.data(), K), shardSize, std::span(outputs.data(), parityCount));
    // Released only after encoding, because the source pointers lead into this buffer.
    if (shardArena.capacity() > retainedShardArenaBytes) Bytes().swap(shardArena);
  }
  return block;
}

}  // namespace kelvarin
