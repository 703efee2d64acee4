#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin {

// How one relay node answered a probe.
struct RelayProbeResult {
  std::string url;         // the entry as probed
  bool reachable = false;  // the connection became ready before the time-out
  double rttMillis = 0;    // start to ready (resolution, TCP and, for TLS, the TLS handshake); 9999 when unreachable

  bool operator==(const RelayProbeResult&) const = default;
};

// Picks the fastest of several relay nodes by timing connection set-up to each, all at once. Nothing is
// sent: each probe only connects (and completes a TLS handshake for TLS-like schemes), then hangs up.
namespace RelayNodeSelector {

inline constexpr double unreachableMillis = 9999;
inline constexpr std::uint16_t defaultPort = 9502;
inline constexpr std::uint16_t defaultTLSPort = 443;

// The entries of an option separated by ",", ";" or line feeds, trimmed, empty ones dropped, in order.
std::vector<std::string> parseNodeList(std::string_view option);

// Where and how an entry is probed. An entry with no host (or a port beyond 16 bits) gives nothing.
// Differs from the relay client's endpoint rule on purpose: no scheme port for "ws"/"http" (9502, not 80)
// and no TLS for "tcps".
struct ProbeTarget {
  std::string host;  // without IPv6 brackets
  std::uint32_t port = defaultPort;
  bool usesTLS = false;

  bool operator==(const ProbeTarget&) const = default;
};
std::optional<ProbeTarget> parseHostPort(std::string_view entry);

struct Selection {
  std::optional<std::string> selectedURL;
  std::vector<RelayProbeResult> results;  // reachable first, fastest first; ties keep completion order
};

// Probes every entry at once and waits for all of them (at most about `timeoutSeconds`): the fastest
// reachable entry, else the first entry. The probes run on the calling thread, which this blocks (call it
// off the main thread); everything they opened is closed when it returns. Never throws.
Selection selectFastestNode(const std::vector<std::string>& entries, double timeoutSeconds);

// One probe, the same way. TLS probes always verify the certificate.
RelayProbeResult probeSingle(const std::string& url, double timeoutSeconds);

}  // namespace RelayNodeSelector
}  // namespace kelvarin
