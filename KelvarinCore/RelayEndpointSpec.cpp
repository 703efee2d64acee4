/*
 * Turns a line of text into a relay endpoint and writes one back as text. URLComponents::parse is
 * the strict half: it cuts a URL into views of the input, checks the characters of each piece, and
 * returns nothing at the first violation. RelayEndpointSpec::parse is the lenient half: it maps
 * the scheme to a mode and a port, asks the strict parser for host, port and path, and falls back
 * to reading plain "host" or "host:port" when that gives no host. Nothing here keeps state or
 * opens a connection.
 */
#include "KelvarinCore/RelayEndpointSpec.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "KelvarinProtocol/Text.h"

namespace kelvarin {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is allowed by `allowed`, or is a complete percent escape.
template <class Allowed>
bool allCharacters(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A percent sign needs two more characters. In "%4" the index 0 + 2 reaches the size 2, so
      // it is refused; in "%41" the size is 3 and both digits can be read.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A decimal unsigned 16-bit number, digits only.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "70000" fits in unsigned and is caught by the range test; a run of digits too long for
  // unsigned is caught by the error code.
  if (error != std::errc() || end != text.data() + text.size() || value > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view displayBadge(RelayTransportMode mode) {
  switch (mode) {
    case RelayTransportMode::rawTCP: return "TCP";
    case RelayTransportMode::tls: return "TLS";
    case RelayTransportMode::ws: return "WS";
    case RelayTransportMode::wss: return "WSS-443";
  }
  return "TCP";
}

// Order matters: the fragment is cut off first, then the query, then the path, so that a delimiter
// inside a later piece cannot split an earlier one. An empty host is accepted here, so callers
// check for it themselves.
std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, schemeEnd);
  if (!isAlpha(scheme.front())) return std::nullopt;
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }

  std::string_view rest = text.substr(schemeEnd + 3);
  std::string_view fragment, query;
  // '#' goes before '?' because a question mark after the hash belongs to the fragment: "/a#b?c"
  // has the fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // Query and fragment are only checked, not kept: a bad character in them rejects the whole URL,
  // but the result has no field for either.
  const auto queryCharacter = [](char c) { return isPathCharacter(c) || c == '?'; };
  if (!allCharacters(query, queryCharacter) || !allCharacters(fragment, queryCharacter)) return std::nullopt;

  const std::size_t pathStart = rest.find('/');
  // Without a slash pathStart is npos, and substr then takes all of the rest as the authority.
  std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (!allCharacters(path, isPathCharacter)) return std::nullopt;

  // Splitting at the last '@' leaves an earlier one inside the user info, whose character check
  // refuses it. User info that passes is dropped.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!allCharacters(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
      return std::nullopt;
    }
    authority = authority.substr(at + 1);
  }

  std::string_view host, portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The closing bracket stays in the host and only the port may follow it: "[::1]:8080" gives
    // the host "[::1]" and the port text "8080".
    host = authority.substr(0, close + 1);
    const std::string_view literal = host.substr(1, host.size() - 2);
    // This looks at characters only, not at the shape of the address. '%' is let through, so a
    // zone as in "fe80::1%eth0" passes.
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) {
          return isHex(c) || c == ':' || c == '.' || c == '%' || isUnreserved(c);
        })) {
      return std::nullopt;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // The first colon ends the host. A second one lands in the port text, where the digits-only
    // check below rejects the URL.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (!allCharacters(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
  }

  URLComponents components;
  components.scheme = std::string(scheme);
  components.host = std::string(host);
  components.path = std::string(path);
  if (hasPort && !portText.empty()) {
    if (!std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
    // Long digit runs are valid URL syntax; they just name no usable port.
    const std::string_view significant = portText.substr(std::min(portText.find_first_not_of('0'), portText.size()));
    // Leading zeros are not counted. Eighteen significant digits stay below 10^18 and so fit in 64
    // bits, which is why from_chars needs no error check below. Anything longer becomes the
    // largest value, which callers see as beyond 65535.
    if (significant.size() > 18) {
      components.port = UINT64_MAX;
    } else {
      std::uint64_t value = 0;
      std::from_chars(portText.data(), portText.data() + portText.size(), value);
      components.port = value;
    }
  }
  return components;
}

RelayEndpointSpec RelayEndpointSpec::parse(std::string_view text, std::uint16_t defaultPort) {
  const std::string_view trimmed = trimmedWhitespace(text);

  if (const std::size_t separator = trimmed.find("://"); separator != std::string_view::npos) {
    const std::string scheme = lowercased(trimmed.substr(0, separator));
    RelayTransportMode mode = RelayTransportMode::rawTCP;
    // A scheme that none of the branches names, such as "relay" or "tcp", keeps raw TCP and the
    // caller's default port.
    std::uint16_t schemePort = defaultPort;
    if (scheme == "wss" || scheme == "https") {
      mode = RelayTransportMode::wss;
      schemePort = 443;
    } else if (scheme == "ws" || scheme == "http") {
      mode = RelayTransportMode::ws;
      schemePort = 80;
    } else if (scheme == "tls" || scheme == "tcps") {
      mode = RelayTransportMode::tls;
      schemePort = 443;
    }
    const auto components = URLComponents::parse(trimmed);
    // If the URL does not parse or names no host, control drops to the plain-text reading below,
    // which sets raw TCP whatever the scheme was.
    if (components && !components->host.empty()) {
      RelayEndpointSpec spec;
      spec.host = components->host;
      spec.port = components->port && *components->port <= 65'535 ? static_cast<std::uint16_t>(*components->port)
                                                                     : schemePort;
      spec.path = components->path.empty() ? std::string(defaultPath) : components->path;
      spec.mode = mode;
      return spec;
    }
  }

  RelayEndpointSpec spec;
  spec.mode = RelayTransportMode::rawTCP;
  spec.path = std::string(defaultPath);
  // The whole text is the host until a valid port is found, so each early return below already has
  // a complete spec.
  spec.host = std::string(trimmed);
  spec.port = defaultPort;
  const std::size_t lastColon = trimmed.rfind(':');
  if (lastColon == std::string_view::npos || trimmed.find(']') != std::string_view::npos) return spec;
  // "relay.example:9000" is split into host and port. In "relay.example:abc" the tail is no port,
  // so the text stays whole and the default port holds.
  if (const auto port = parsePort(trimmed.substr(lastColon + 1))) {
    spec.host = std::string(trimmed.substr(0, lastColon));
    spec.port = *port;
  }
  return spec;
}

// The port is written even when it is the scheme's usual one, so reading the text back does not
// depend on a default. The path appears only for the WebSocket modes. "relay" has no branch in
// parse and therefore comes back as raw TCP.
std::string RelayEndpointSpec::urlString() const {
  const std::string hostAndPort = host + ":" + std::to_string(port);
  switch (mode) {
    case RelayTransportMode::rawTCP: return "relay://" + hostAndPort;
    case RelayTransportMode::tls: return "tls://" + hostAndPort;
    case RelayTransportMode::ws: return "ws://" + hostAndPort + path;
    case RelayTransportMode::wss: return "wss://" + hostAndPort + path;
  }
  return "relay://" + hostAndPort;
}

}  // namespace kelvarin
