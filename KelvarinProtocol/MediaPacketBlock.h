#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// The media packets of one frame in one reference-counted allocation. Packet i is a view into it;
// copies of the block share the bytes, so a queue and a retransmission cache can hold the frame's
// packets without copying them or allocating one buffer each.
//
// Layout: every packet sits in a slot of `slotSize` bytes. A data packet is the header and its chunk
// (the last chunk may be shorter); a parity packet is the header, a two-byte length word and a full
// payload.
class MediaPacketBlock {
 public:
  MediaPacketBlock() = default;

  std::size_t size() const { return dataCount_ + parityCount_; }
  bool empty() const { return size() == 0; }
  std::size_t dataCount() const { return dataCount_; }
  std::size_t parityCount() const { return parityCount_; }
  ByteView operator[](std::size_t index) const { return {storage_.get() + index * slotSize_, packetSize(index)}; }
  std::size_t packetSize(std::size_t index) const;
  // Bytes of all packets together.
  std::size_t totalBytes() const;
  // Keeps the packets alive for views taken from the block.
  std::shared_ptr<const void> owner() const { return storage_; }
  // Each packet as a byte string of its own.
  std::vector<Bytes> toVector() const;

 private:
  friend class VideoPacketizer;
  std::uint8_t* slot(std::size_t index) { return storage_.get() + index * slotSize_; }

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t slotSize_ = 0;
  std::size_t headerSize_ = 0;
  std::size_t payloadSize_ = 0;
  std::size_t frameSize_ = 0;
  std::size_t dataCount_ = 0;
  std::size_t parityCount_ = 0;
  std::size_t parityPacketSize_ = 0;
};

}  // namespace kelvarin
