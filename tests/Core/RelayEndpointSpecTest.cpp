#include <gtest/gtest.h>

#include "KelvarinCore/RelayEndpointSpec.h"

namespace kelvarin {
namespace {

using Mode = RelayTransportMode;

TEST(RelayEndpointSpecTest, ModesAndTheirProperties) {
  EXPECT_EQ(allCases<Mode>(), (std::array{Mode::rawTCP, Mode::tls, Mode::ws, Mode::wss}));
  const struct {
    Mode mode;
    const char* raw;
    bool tls;
    bool webSocket;
    const char* badge;
  } rows[] = {
      {Mode::rawTCP, "rawTCP", false, false, "TCP"},
      {Mode::tls, "tls", true, false, "TLS"},
      {Mode::ws, "ws", false, true, "WS"},
      {Mode::wss, "wss", true, true, "WSS-443"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toString(row.mode), row.raw);
    EXPECT_EQ(fromString<Mode>(row.raw), row.mode);
    EXPECT_EQ(usesTLS(row.mode), row.tls) << row.raw;
    EXPECT_EQ(usesWebSocket(row.mode), row.webSocket) << row.raw;
    EXPECT_EQ(displayBadge(row.mode), row.badge);
  }
  EXPECT_EQ(fromString<Mode>("WSS"), std::nullopt);
  EXPECT_EQ(fromString<Mode>("tcp"), std::nullopt);
}

TEST(RelayEndpointSpecTest, Parse) {
  const struct {
    const char* text;
    RelayEndpointSpec expected;
  } rows[] = {
      // host-and-port text
      {"relay.example.com", {"relay.example.com", 9502, Mode::rawTCP, "/ws"}},
      {"  relay.example.com:7000\n", {"relay.example.com", 7000, Mode::rawTCP, "/ws"}},
      {"10.0.0.2:0", {"10.0.0.2", 0, Mode::rawTCP, "/ws"}},
      {"10.0.0.2:", {"10.0.0.2:", 9502, Mode::rawTCP, "/ws"}},
      {"10.0.0.2:http", {"10.0.0.2:http", 9502, Mode::rawTCP, "/ws"}},
      {"10.0.0.2:65536", {"10.0.0.2:65536", 9502, Mode::rawTCP, "/ws"}},
      {"10.0.0.2:65535", {"10.0.0.2", 65535, Mode::rawTCP, "/ws"}},
      {"[::1]", {"[::1]", 9502, Mode::rawTCP, "/ws"}},
      {"[::1]:7000", {"[::1]:7000", 9502, Mode::rawTCP, "/ws"}},
      {"fe80::1:7000", {"fe80::1", 7000, Mode::rawTCP, "/ws"}},
      {"", {"", 9502, Mode::rawTCP, "/ws"}},
      {"\u3000relay.example.com\t", {"relay.example.com", 9502, Mode::rawTCP, "/ws"}},
      // URLs
      {"wss://relay.example.com", {"relay.example.com", 443, Mode::wss, "/ws"}},
      {"WSS://relay.example.com", {"relay.example.com", 443, Mode::wss, "/ws"}},
      {"https://relay.example.com/", {"relay.example.com", 443, Mode::wss, "/"}},
      {"ws://relay.example.com/relay/v2", {"relay.example.com", 80, Mode::ws, "/relay/v2"}},
      {"http://relay.example.com:8080", {"relay.example.com", 8080, Mode::ws, "/ws"}},
      {"tls://relay.example.com", {"relay.example.com", 443, Mode::tls, "/ws"}},
      {"tcps://relay.example.com:9443", {"relay.example.com", 9443, Mode::tls, "/ws"}},
      {"relay://relay.example.com", {"relay.example.com", 9502, Mode::rawTCP, "/ws"}},
      {"tcp://relay.example.com:9600", {"relay.example.com", 9600, Mode::rawTCP, "/ws"}},
      {"wss://relay.example.com:70000/x", {"relay.example.com", 443, Mode::wss, "/x"}},
      {"wss://user:secret@relay.example.com:444", {"relay.example.com", 444, Mode::wss, "/ws"}},
      {"wss://[2001:db8::1]:8443/ws", {"[2001:db8::1]", 8443, Mode::wss, "/ws"}},
      {"wss://relay.example.com/ws?x=1#top", {"relay.example.com", 443, Mode::wss, "/ws"}},
      // a scheme without a host falls back to the host-and-port rule
      {"ws://:9000", {"ws://", 9000, Mode::rawTCP, "/ws"}},
      {"wss://", {"wss://", 9502, Mode::rawTCP, "/ws"}},
      {"ws://bad host:80", {"ws://bad host", 80, Mode::rawTCP, "/ws"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RelayEndpointSpec::parse(row.text, 9502), row.expected) << row.text;
  }
  EXPECT_EQ(RelayEndpointSpec::parse("tcp://relay.example.com", 7777).port, 7777);
}

TEST(RelayEndpointSpecTest, UrlStringRoundTrips) {
  const struct {
    RelayEndpointSpec spec;
    const char* text;
  } rows[] = {
      {{"relay.example.com", 9502, Mode::rawTCP, "/ws"}, "relay://relay.example.com:9502"},
      {{"relay.example.com", 443, Mode::tls, "/ws"}, "tls://relay.example.com:443"},
      {{"relay.example.com", 80, Mode::ws, "/a/b"}, "ws://relay.example.com:80/a/b"},
      {{"relay.example.com", 443, Mode::wss, "/ws"}, "wss://relay.example.com:443/ws"},
      {{"[::1]", 9502, Mode::rawTCP, "/ws"}, "relay://[::1]:9502"},
      {{"[::1]", 8443, Mode::wss, "/"}, "wss://[::1]:8443/"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.spec.urlString(), row.text);
    EXPECT_EQ(RelayEndpointSpec::parse(row.spec.urlString(), 1), row.spec) << row.text;
  }
  const auto fromURL = RelayEndpointSpec::parse("wss://relay.example.com", 9502);
  EXPECT_EQ(fromURL.urlString(), "wss://relay.example.com:443/ws");
  EXPECT_EQ(RelayEndpointSpec::parse(fromURL.urlString(), 9502), fromURL);
}

}  // namespace
}  // namespace kelvarin
