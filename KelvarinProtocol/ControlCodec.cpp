/*
 * Builds and cuts the length-prefixed frames that carry control messages. Outgoing messages go
 * through JSON, the optional seal step and framePayload; incoming bytes go through drainRaw, the
 * optional open step and decodePayload. The caller owns the receive buffer and keeps it between
 * calls, since it may end in a partial frame.
 */
#include "KelvarinProtocol/ControlCodec.h"

#include <algorithm>
#include <string>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin::ControlCodec {

Bytes framePayload(ByteView body) {
  // Checked before the cast below, so the length always fits the 32-bit header.
  if (body.size() > maxPayloadBytes) throw KelvarinError::messageTooLarge(static_cast<std::int64_t>(body.size()));
  std::uint8_t header[headerBytes];
  BigEndian::write32(header, static_cast<std::uint32_t>(body.size()));
  Bytes frame;
  frame.reserve(headerBytes + body.size());
  frame.insert(frame.end(), header, header + headerBytes);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Bytes encode(const ControlMessage& message, const SealFn& seal) {
  const std::string text = message.toJson();
  const ByteView plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!seal) return framePayload(plain);
  const Bytes sealed = seal(plain);
  // The size limit applies to the sealed bytes, not to the JSON before sealing.
  return framePayload(sealed);
}

ControlMessage decodePayload(ByteView body) { return ControlMessage::fromJson(body); }

std::uint32_t checkedBodyLength(const std::uint8_t* header) {
  const std::uint32_t length = BigEndian::read32(header);
  if (length > maxPayloadBytes) {
    throw KelvarinError::malformedFrame("declared length " + std::to_string(length) + " exceeds limit");
  }
  return length;
}

std::vector<Bytes> drainRaw(Bytes& buffer) {
  std::vector<Bytes> bodies;
  std::size_t offset = 0;
  // Remove the consumed prefix once, on every way out.
  const auto compact = [&] { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset)); };
  while (buffer.size() - offset >= headerBytes) {
    std::uint32_t length = 0;
    try {
      length = checkedBodyLength(buffer.data() + offset);
    } catch (...) {
      compact();
      throw;
    }
    // The header stays with its partial body and is read again next time. Example: in 10 bytes
    // with a first length of 3, 7 are consumed and 3 remain.
    if (buffer.size() - offset - headerBytes < length) break;
    const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(offset + headerBytes);
    // Each body is a copy, so it survives the erase in compact().
    bodies.emplace_back(begin, begin + length);
    offset += headerBytes + length;
  }
  compact();
  return bodies;
}

std::vector<ControlMessage> drain(Bytes& buffer, const OpenFn& open) {
  // The frames have left the buffer before any is opened or decoded, so a failure below cannot be
  // retried from it.
  const std::vector<Bytes> bodies = drainRaw(buffer);
  std::vector<ControlMessage> messages;
  messages.reserve(bodies.size());
  for (const Bytes& body : bodies) {
    if (open) {
      messages.push_back(decodePayload(open(body)));
    } else {
      messages.push_back(decodePayload(body));
    }
  }
  return messages;
}

}  // namespace kelvarin::ControlCodec
