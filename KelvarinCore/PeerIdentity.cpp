#include "KelvarinCore/PeerIdentity.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace kelvarin {

namespace {

// The first `bits` of an IPv6 address (a multiple of 8), the rest zeroed, written as "[2001:db8:1::]", with the
// zone of a link-local one kept ("[fe80::%eth0]": another link is another network). None when `text` is no
// IPv6 address.
std::optional<std::string> ipv6Prefix(std::string_view text, std::size_t bits) {
  const auto percent = text.find('%');
  const std::string address(text.substr(0, percent));
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return std::nullopt;
  std::fill(std::begin(bytes.s6_addr) + bits / 8, std::end(bytes.s6_addr), std::uint8_t{0});
  char written[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &bytes, written, sizeof written);
  std::string key = "[";
  key += written;
  if (percent != std::string_view::npos) key += text.substr(percent);
  return key + "]";
}

// An IPv6 address counts by its first 64 bits, "[2001:db8:1:2::]/64". An IPv4 address written as IPv6
// (::ffff:192.0.2.7) is that IPv4 address. None when `text` is no IPv6 address.
std::optional<std::string> ipv6Key(std::string_view text) {
  const std::string address(text.substr(0, text.find('%')));
  in6_addr bytes{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
    return std::nullopt;
  }
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    char written[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bytes.s6_addr[12], written, sizeof written);
    return std::string(written);
  }
  const auto prefix = ipv6Prefix(text, 64);
  return prefix ? std::optional(*prefix + "/64") : std::nullopt;
}

}  // namespace

PeerIdentity PeerIdentity::ofAddress(std::string_view remoteDescription) {
  return PeerIdentity{addressKey(remoteDescription), {}};
}

PeerIdentity PeerIdentity::ofRelaySession(std::string relayURL, std::string sessionToken) {
  return PeerIdentity{std::move(relayURL), std::move(sessionToken)};
}

std::string PeerIdentity::addressKey(std::string_view text) {
  std::string_view address = text;
  if (text.starts_with('[')) {
    // "[v6]:port": the bracketed address without the port.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::string(text);
    address = text.substr(1, close - 1);
    if (auto key = ipv6Key(address)) return *key;
    return std::string(text.substr(0, close + 1));
  }
  if (auto key = ipv6Key(text)) return *key;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon));
}

std::string PeerIdentity::networkKey(std::string_view key) {
  if (key.starts_with('[')) {
    // "[prefix]/64": the same prefix cut to 48 bits.
    const auto close = key.find(']');
    const auto prefix = close == std::string_view::npos ? std::nullopt : ipv6Prefix(key.substr(1, close - 1), 48);
    return prefix ? *prefix + "/48" : std::string(key);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(key).c_str(), &v4) != 1) return std::string(key);
  reinterpret_cast<std::uint8_t*>(&v4.s_addr)[3] = 0;
  char written[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, written, sizeof written);
  return std::string(written) + "/24";
}

}  // namespace kelvarin
