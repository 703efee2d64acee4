/*
 * Converts the packet header to and from its fixed big-endian layout. Both directions use the same
 * byte offsets, so a field moved in one must move in the other. The version byte decides whether
 * the last eight bytes exist.
 */
#include "KelvarinProtocol/VideoPacketHeader.h"

#include "KelvarinProtocol/BigEndian.h"

namespace kelvarin {

void VideoPacketHeader::encode(std::uint8_t* out) const {
  out[0] = 0x4B;
  out[1] = 0x56;
  out[2] = headerVersion;
  out[3] = flags.rawValue;
  BigEndian::write32(out + 4, frameID);
  BigEndian::write16(out + 8, chunkIndex);
  BigEndian::write16(out + 10, chunkCount);
  BigEndian::write64(out + 12, timestampMicros);
  // Bytes 20 to 27 are touched only here, so a version-1 caller needs just 20 bytes of room. The
  // test matches the one in encodedByteCount().
  if (headerVersion != v1Version) {
    BigEndian::write32(out + 20, packetSequence);
    BigEndian::write32(out + 24, sessionID);
  }
}

Bytes VideoPacketHeader::encoded() const {
  Bytes out(encodedByteCount());
  encode(out.data());
  return out;
}

std::optional<VideoPacketHeader> VideoPacketHeader::decode(ByteView data) {
  // The shorter length is checked before any byte is read; the longer one can be checked only once
  // the version is known.
  if (data.size() < v1ByteCount) return std::nullopt;
  if (data[0] != 0x4B || data[1] != 0x56) return std::nullopt;
  const std::uint8_t headerVersion = data[2];
  if (headerVersion != v1Version && headerVersion != v2Version) return std::nullopt;
  if (headerVersion == v2Version && data.size() < v2ByteCount) return std::nullopt;
  VideoPacketHeader header;
  header.headerVersion = headerVersion;
  header.flags = Flags(data[3]);
  header.frameID = BigEndian::read32(&data[4]);
  header.chunkIndex = BigEndian::read16(&data[8]);
  header.chunkCount = BigEndian::read16(&data[10]);
  header.timestampMicros = BigEndian::read64(&data[12]);
  if (headerVersion == v2Version) {
    header.packetSequence = BigEndian::read32(&data[20]);
    header.sessionID = BigEndian::read32(&data[24]);
  }
  return header;
}

}  // namespace kelvarin
