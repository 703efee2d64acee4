#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {

// How the relay client reaches the relay server: plain TCP, TLS over TCP, WebSocket, or WebSocket
// over TLS.
KELVARIN_STRING_ENUM(RelayTransportMode, rawTCP, tls, ws, wss);

constexpr bool usesTLS(RelayTransportMode mode) {
  return mode == RelayTransportMode::tls || mode == RelayTransportMode::wss;
}
constexpr bool usesWebSocket(RelayTransportMode mode) {
  return mode == RelayTransportMode::ws || mode == RelayTransportMode::wss;
}
// The short label of the relay client's registration log line.
std::string_view displayBadge(RelayTransportMode mode);

// One relay server, as named by a line of text (an option, the settings file, a launcher field).
struct RelayEndpointSpec {
  static constexpr std::string_view defaultPath = "/ws";

  std::string host;  // exactly as parsed: a bracketed IPv6 literal keeps its brackets
  std::uint16_t port = KelvarinProtocol::defaultRelayPort;
  RelayTransportMode mode = RelayTransportMode::rawTCP;
  std::string path = std::string(defaultPath);  // the WebSocket request path; only ws and wss use it

  // Never fails: any text yields a spec. A URL ("wss://relay.example:8443/ws") picks the mode from
  // its scheme; anything else is "host", "host:port" or a bracketed IPv6 literal over raw TCP.
  static RelayEndpointSpec parse(std::string_view text, std::uint16_t defaultPort);

  // The canonical text: "relay://h:p", "tls://h:p", "ws://h:p/path", "wss://h:p/path". Parsing it
  // again gives the same spec.
  std::string urlString() const;

  bool operator==(const RelayEndpointSpec&) const = default;
};

// The pieces of an RFC 3986 URL with an authority ("scheme://[user@]host[:port][/path][?q][#f]"):
// absent when the text is not such a URL. A bracketed IPv6 host keeps its brackets; `port` is absent
// when the URL names none, and holds the number as written (it may exceed 65535).
struct URLComponents {
  std::string scheme;
  std::string host;
  std::optional<std::uint64_t> port;
  std::string path;

  static std::optional<URLComponents> parse(std::string_view text);
};

}  // namespace kelvarin
