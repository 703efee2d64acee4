/*
 * Writes and reads STUN Binding messages for IPv4 directly as big-endian bytes. A client sends the
 * packet of a built request and keeps its transaction ID, because the parser accepts a response
 * only when it carries that same ID. The response builder writes the layout the parser reads, with
 * port and address XORed with the magic cookie on both sides. No state is kept between calls.
 * Unusable input yields an empty optional, while a failing random source throws.
 */
#include "KelvarinCore/STUNCodec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin::STUNCodec {
namespace {

constexpr std::size_t attributeHeaderByteCount = 4;
constexpr std::size_t addressValueByteCount = 8;  // reserved, family, port, IPv4 address
constexpr std::size_t attributeAlignment = 4;
// The port is XORed with the cookie's upper half, 0x2112: port 5000 (0x1388) travels as 0x329A.
constexpr std::uint16_t cookieHigh16 = static_cast<std::uint16_t>(magicCookie >> 16);

std::array<std::uint8_t, 4> cookieBytes() {
  std::array<std::uint8_t, 4> bytes{};
  BigEndian::write32(bytes.data(), magicCookie);
  return bytes;
}

std::string dotted(const std::uint8_t* address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

// The value of an address attribute (family at 1, port at 2, address at 4), XOR-decoded when asked.
PeerEndpoint decodeAddress(const std::uint8_t* value, bool xored) {
  // Reads up to value[7], so the caller must have checked that the attribute holds at least 8
  // bytes.
  std::uint16_t port = BigEndian::read16(value + 2);
  std::array<std::uint8_t, 4> address{value[4], value[5], value[6], value[7]};
  if (xored) {
    port ^= cookieHigh16;
    // The cookie is laid out in network order so that its bytes line up with the address octets: a
    // first octet of 192 (0xC0) arrives as 0xE1, and XOR with 0x21 restores it.
    const auto cookie = cookieBytes();
    for (std::size_t i = 0; i < address.size(); ++i) address[i] ^= cookie[i];
  }
  return PeerEndpoint{.host = Text(dotted(address.data())), .port = port, .isReflexive = true};
}

std::optional<std::array<std::uint8_t, 4>> parseDottedIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  std::size_t index = 0;
  std::size_t position = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read so that an octet that is too long is noticed below, and the value
    // stays at 9999 or less and cannot overflow. Leading zeros are read as decimal, so "010" is
    // 10.
    while (position < text.size() && text[position] >= '0' && text[position] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[position] - '0');
      ++position;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    octets[index++] = static_cast<std::uint8_t>(value);
    // Leaves before looking for a dot, since none follows the fourth octet.
    if (index == octets.size()) break;
    if (position >= text.size() || text[position] != '.') return std::nullopt;
    ++position;
  }
  if (position != text.size()) return std::nullopt;
  return octets;
}

}  // namespace

BindingRequest buildBindingRequest() {
  BindingRequest request;
  request.packet.assign(headerByteCount, 0);
  request.transactionID.assign(transactionIDByteCount, 0);
  // Each ID byte is its own draw from the secure random source.
  for (auto& byte : request.transactionID) {
    // Without random bytes no request is built, since the ID is what ties a response to it.
    if (RAND_bytes(&byte, 1) != 1) throw KelvarinError::cryptoFailure("secure random source unavailable");
  }
  BigEndian::write16(request.packet.data(), bindingRequestType);
  // The length field leaves out the 20-byte header, and a request has no attributes.
  BigEndian::write16(request.packet.data() + 2, 0);
  BigEndian::write32(request.packet.data() + 4, magicCookie);
  std::copy(request.transactionID.begin(), request.transactionID.end(), request.packet.begin() + 8);
  return request;
}

std::optional<PeerEndpoint> parseBindingResponse(ByteView datagram, ByteView expectedTransactionID) {
  if (datagram.size() < headerByteCount) return std::nullopt;
  if (expectedTransactionID.size() != transactionIDByteCount) return std::nullopt;
  const std::uint8_t* data = datagram.data();
  if (BigEndian::read16(data) != bindingResponseType) return std::nullopt;
  if (BigEndian::read32(data + 4) != magicCookie) return std::nullopt;
  if (!std::equal(expectedTransactionID.begin(), expectedTransactionID.end(), data + 8)) return std::nullopt;

  // The walk stops at the declared length or the datagram's real end, whichever comes first: a
  // declared 100 in a 44-byte datagram gives 44.
  const std::size_t end = std::min(headerByteCount + BigEndian::read16(data + 2), datagram.size());
  std::optional<PeerEndpoint> mapped;
  std::size_t offset = headerByteCount;
  // The order of the tests matters: the sizes are unsigned, so end - offset would wrap if offset
  // were past end.
  while (offset <= end && end - offset >= attributeHeaderByteCount) {
    const std::uint16_t type = BigEndian::read16(data + offset);
    const std::size_t length = BigEndian::read16(data + offset + 2);
    const std::size_t valueStart = offset + attributeHeaderByteCount;
    if (length > end - valueStart) break;  // the value would run past the end
    const std::uint8_t* value = data + valueStart;
    // The length is tested first, so the family byte is read only when the value is long enough to
    // hold it.
    const bool usable = length >= addressValueByteCount && value[1] == ipv4Family;
    if (type == xorMappedAddressAttribute && usable) return decodeAddress(value, true);
    // Kept rather than returned, because an XOR-mapped address may still follow and takes
    // precedence.
    if (type == mappedAddressAttribute && usable) mapped = decodeAddress(value, false);
    // Values are padded to a multiple of 4 that the length field does not count: 5 becomes 8, and
    // 8 stays 8.
    const std::size_t padded = (length + attributeAlignment - 1) / attributeAlignment * attributeAlignment;
    // A last attribute without its full padding ends the walk, and an address already found is
    // still returned.
    if (padded > end - valueStart) break;
    offset = valueStart + padded;
  }
  return mapped;
}

std::optional<Bytes> buildBindingResponse(ByteView transactionID, std::string_view clientIPv4, std::uint16_t clientPort) {
  if (transactionID.size() != transactionIDByteCount) return std::nullopt;
  const auto address = parseDottedIPv4(clientIPv4);
  if (!address) return std::nullopt;

  // 20 header bytes, 4 for the attribute header and 8 for its value make 32; the length field
  // below carries the last 12.
  Bytes packet(headerByteCount + attributeHeaderByteCount + addressValueByteCount, 0);
  std::uint8_t* data = packet.data();
  BigEndian::write16(data, bindingResponseType);
  BigEndian::write16(data + 2, static_cast<std::uint16_t>(attributeHeaderByteCount + addressValueByteCount));
  BigEndian::write32(data + 4, magicCookie);
  std::copy(transactionID.begin(), transactionID.end(), data + 8);

  std::uint8_t* attribute = data + headerByteCount;
  BigEndian::write16(attribute, xorMappedAddressAttribute);
  BigEndian::write16(attribute + 2, addressValueByteCount);
  std::uint8_t* value = attribute + attributeHeaderByteCount;
  value[0] = 0;
  value[1] = ipv4Family;
  // XOR is its own inverse, so decodeAddress recovers the port with the same operation.
  BigEndian::write16(value + 2, static_cast<std::uint16_t>(clientPort ^ cookieHigh16));
  const auto cookie = cookieBytes();
  for (std::size_t i = 0; i < 4; ++i) value[4 + i] = static_cast<std::uint8_t>((*address)[i] ^ cookie[i]);
  return packet;
}

}  // namespace kelvarin::STUNCodec
