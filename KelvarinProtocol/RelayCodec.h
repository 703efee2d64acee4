#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/PeerRole.h"
#include "KelvarinProtocol/RelayEnvelope.h"

// Relay framing, device codes and the relay's UDP probe datagram.
namespace kelvarin::RelayCodec {

inline constexpr std::uint32_t maxPayloadBytes = ControlCodec::maxPayloadBytes;

// The envelope's JSON as one frame. Throws EncodingError or KelvarinError::messageTooLarge.
Bytes encode(const RelayEnvelope& envelope);

// Every complete frame off the front of `buffer`, read as envelopes in arrival order. Fails as
// ControlCodec::drainRaw does, or with the first DecodingError, losing the whole batch. A relay client
// that must keep the envelopes ahead of a bad frame reads through FrameReader instead.
std::vector<RelayEnvelope> drain(Bytes& buffer);

// Fills its argument with random bytes. This library draws no randomness of its own: callers pass
// the system's secure source (crypto::randomBytes in KelvarinCore); tests may pass a scripted one.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// A new device code "ddd-ddd-ddd": three groups, each uniform over 100-999 (an unbiased bounded draw
// from big-endian 32-bit values of `random`). Whatever `random` throws passes through.
std::string generateDeviceID(const RandomBytes& random);

// The canonical form of a device code that a user typed: the decimal digits of any script (full-width
// digits from an input method included), converted to ASCII, grouped "ddd-ddd-ddd" when there are
// exactly nine; otherwise the input with surrounding white space removed.
std::string normalizeDeviceID(std::string_view input);

struct UDPProbe {
  std::string sessionToken;
  PeerRole role{};

  bool operator==(const UDPProbe&) const = default;
};

// "KVRP|" + token + "|" + role. The token is neither checked nor escaped.
Bytes makeUDPProbe(std::string_view sessionToken, PeerRole role);

// The token and role of a probe, or nothing for any malformed datagram.
std::optional<UDPProbe> parseUDPProbe(ByteView datagram);

}  // namespace kelvarin::RelayCodec
