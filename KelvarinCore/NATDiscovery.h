#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/RelayEnvelope.h"

namespace kelvarin {

// How the local network's NAT treats UDP, as STUN sees it.
enum class NATType { openInternet, coneNAT, symmetricNAT, udpBlocked, unknown };

// The raw values are the labels shown to users; they are also the enumeration's text form.
template <>
struct json::EnumNames<NATType> {
  static constexpr std::array names{std::string_view("Open Internet"), std::string_view("Cone NAT (P2P 友好)"),
                                    std::string_view("Symmetric NAT (需中继)"),
                                    std::string_view("UDP 受限 (WSS/TCP 中继)"), std::string_view("未探测")};
};

struct NATDiscoveryResult {
  NATType natType = NATType::unknown;
  std::optional<PeerEndpoint> reflexiveEndpoint;  // as the primary server saw us
  std::optional<PeerEndpoint> secondaryEndpoint;  // as the secondary server saw us, when it answered
  std::optional<double> rttMillis;                // of the primary query, unrounded

  bool operator==(const NATDiscoveryResult&) const = default;
};

// NAT classification with STUN Binding requests over one IPv4 UDP socket.
namespace NATDiscovery {

struct Server {
  std::string host;  // a name or a numeric IPv4 address
  std::uint16_t port = 0;
};

// What one STUN server said: the mapped address and the round trip, or nothing when it gave no answer.
using Answer = std::optional<std::pair<PeerEndpoint, double>>;

// Asks the primary server (and the secondary one, when given and needed) from one unbound socket and
// classifies: no primary answer → udpBlocked; mapped address one of ours → openInternet; otherwise
// coneNAT, or symmetricNAT when the secondary server saw another address or port. Blocks the calling
// thread for at most `timeoutSeconds` per server asked, plus name resolution; never throws.
NATDiscoveryResult probe(const Server& primaryServer, const std::optional<Server>& secondaryServer,
                         double timeoutSeconds);

// The classification of `probe` over answers already received (`secondary` is ignored when the primary
// answer is one of our own addresses, since `probe` then asks no second server).
NATDiscoveryResult classify(const Answer& primary, const Answer& secondary, const std::set<std::string>& localAddresses);

// The addresses a mapped address is compared with: every active IPv4 interface's address, loopback
// included, and the primary address.
std::set<std::string> localAddresses();

}  // namespace NATDiscovery
}  // namespace kelvarin
