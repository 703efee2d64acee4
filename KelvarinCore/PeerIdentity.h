#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace kelvarin {

// Who a connection comes from, as every share between peers counts it: wrong codes, log lines, the
// requests the host works through and the download slots. One machine can open many connections and,
// on IPv6, pick a fresh address in its /64 for each, so a peer is an address without its port (an
// IPv6 one by its /64), or the relay, which carries many people: within the relay each relay session
// is a peer of its own that takes its turn inside the relay's share.
struct PeerIdentity {
  // The address ("192.168.1.5", "[2001:db8:1:2::]/64") or the relay's URL.
  std::string source;
  // Within a relay, the relay session's token; empty for a direct peer.
  std::string session;

  // A direct connection's peer from its remote description ("192.168.1.5:52344").
  static PeerIdentity ofAddress(std::string_view remoteDescription);
  // One session of a relay.
  static PeerIdentity ofRelaySession(std::string relayURL, std::string sessionToken);

  // Who a peer description counts as: an IPv4 address without its port ("192.168.1.5:52344" gives
  // "192.168.1.5"); an IPv6 address, with or without brackets and port, by its /64
  // ("[2001:db8:1:2::7]:52344" gives "[2001:db8:1:2::]/64"), since whoever holds one address of it
  // usually holds them all; an IPv4 address written as IPv6 as that IPv4 address. Any other text without
  // ":" is its own key, and one with ":" keeps what comes before the last ":" (before the "]" when it
  // begins with "[").
  static std::string addressKey(std::string_view remoteDescription);
  // The network an address key (as `addressKey` gives it) belongs to, whose addresses one party usually
  // holds together: an IPv4 address's /24 ("192.168.1.0/24"), an IPv6 one's /48 ("[2001:db8:1::]/48", a
  // link-local one keeping its zone). Any other text is its own network.
  static std::string networkKey(std::string_view addressKey);

  bool isRelayed() const { return !session.empty(); }
  // One text for the finest grain: the source, and for a relay session "#" and its token.
  std::string key() const { return isRelayed() ? source + "#" + session : source; }

  friend auto operator<=>(const PeerIdentity&, const PeerIdentity&) = default;
  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

}  // namespace kelvarin
