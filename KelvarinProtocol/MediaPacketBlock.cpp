/*
 * Derives each packet's length from the frame, payload and header sizes, so the block's views and
 * copies follow from a few fields.
 */
#include "KelvarinProtocol/MediaPacketBlock.h"

#include <algorithm>

namespace kelvarin {

std::size_t MediaPacketBlock::packetSize(std::size_t index) const {
  if (index >= dataCount_) return parityPacketSize_;
  // The clamp keeps the subtraction from wrapping. A 2500-byte frame with 1000-byte payloads gives
  // packet 2 the last 500 bytes.
  const std::size_t begin = std::min(index * payloadSize_, frameSize_);
  return headerSize_ + std::min(payloadSize_, frameSize_ - begin);
}

std::size_t MediaPacketBlock::totalBytes() const {
  if (dataCount_ == 0) return 0;
  return dataCount_ * headerSize_ + frameSize_ + parityCount_ * parityPacketSize_;
}

std::vector<Bytes> MediaPacketBlock::toVector() const {
  std::vector<Bytes> packets;
  packets.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const ByteView packet = (*this)[i];
    packets.emplace_back(packet.begin(), packet.end());
  }
  return packets;
}

}  // namespace kelvarin
