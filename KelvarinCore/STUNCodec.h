#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/RelayEnvelope.h"

// The Binding method of STUN (RFC 5389) for IPv4: the request a client sends, the server-reflexive
// address read from a success response, and the response a server builds (the test relay's side).
//
// Deliberately lenient where a reflexive address is all that is wanted: unknown attributes are skipped
// (comprehension-required ones too), the message length need not be a multiple of 4 or match the
// datagram, and MESSAGE-INTEGRITY and FINGERPRINT are neither sent nor checked.
namespace kelvarin::STUNCodec {

inline constexpr std::uint16_t bindingRequestType = 0x0001;
inline constexpr std::uint16_t bindingResponseType = 0x0101;
inline constexpr std::uint32_t magicCookie = 0x2112A442;

inline constexpr std::size_t headerByteCount = 20;
inline constexpr std::size_t transactionIDByteCount = 12;
inline constexpr std::uint16_t mappedAddressAttribute = 0x0001;
inline constexpr std::uint16_t xorMappedAddressAttribute = 0x0020;
inline constexpr std::uint8_t ipv4Family = 0x01;

struct BindingRequest {
  Bytes packet;         // the 20-byte request
  Bytes transactionID;  // the 12 bytes it carries at offset 8
};

// A request with a fresh transaction ID from the secure random source.
BindingRequest buildBindingRequest();

// The reflexive address of a Binding success response to the request with `expectedTransactionID`:
// XOR-MAPPED-ADDRESS as soon as one is met, else the last MAPPED-ADDRESS; nothing for any datagram
// that is not such a response. `isReflexive` is always true.
std::optional<PeerEndpoint> parseBindingResponse(ByteView datagram, ByteView expectedTransactionID);

// A Binding success response carrying one XOR-MAPPED-ADDRESS for the dotted IPv4 text and port; nothing
// when the ID is not 12 bytes or the text is not four decimal octets.
std::optional<Bytes> buildBindingResponse(ByteView transactionID, std::string_view clientIPv4, std::uint16_t clientPort);

}  // namespace kelvarin::STUNCodec
