// Relay node selection: splitting the option, where each entry is probed, and real probes against loopback
// listeners (plain, trusted TLS, untrusted TLS, silent, closed).

#include <gtest/gtest.h>

#include <chrono>

#include "KelvarinCore/RelayNodeSelector.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using test::RawSocket;
using test::RelayTestEnvironment;

// Commas, semicolons and newlines separate entries, and the blanks around an entry are trimmed.
// The empty piece between the two commas and the one after the final newline yield no entry.
TEST(RelayNodeSelector, SplitsTheOptionIntoEntries) {
  EXPECT_EQ(RelayNodeSelector::parseNodeList(" relay-a.example ;relay-b.example,,\trelay-c.example\n"),
            (std::vector<std::string>{"relay-a.example", "relay-b.example", "relay-c.example"}));
  // Colons, slashes and brackets don't split, so a URL with a port and path or a bracketed IPv6
  // address stays whole.
  EXPECT_EQ(RelayNodeSelector::parseNodeList("wss://r.example:8443/ws\nrelay://[::1]:9502"),
            (std::vector<std::string>{"wss://r.example:8443/ws", "relay://[::1]:9502"}));
  EXPECT_TRUE(RelayNodeSelector::parseNodeList(" , ;\n ,").empty());
  EXPECT_TRUE(RelayNodeSelector::parseNodeList("").empty());
}

// An explicit port beats the scheme's default. Without one, wss and tls (in either case) give 443
// with TLS, while a bare host, ws, http and tcps give 9502 without it. Paths and IPv6 brackets are
// dropped from the target. An empty host, or a port above 65535 such as 70000, gives no target at
// all.
TEST(RelayNodeSelector, ProbesEachEntryWhereItsSchemeSays) {
  using Target = RelayNodeSelector::ProbeTarget;
  const std::vector<std::pair<std::string, std::optional<Target>>> cases{
      {"relay.example", Target{"relay.example", 9502, false}},
      {" relay.example:7000 ", Target{"relay.example", 7000, false}},
      {"wss://relay.example", Target{"relay.example", 443, true}},
      {"https://relay.example:8443/ws", Target{"relay.example", 8443, true}},
      {"TLS://relay.example", Target{"relay.example", 443, true}},
      {"ws://relay.example", Target{"relay.example", 9502, false}},
      {"http://relay.example/ws", Target{"relay.example", 9502, false}},
      {"tcps://relay.example", Target{"relay.example", 9502, false}},
      {"relay://[::1]:9600", Target{"::1", 9600, false}},
      {"tcp://:9000", std::nullopt},
      {"relay.example:70000", std::nullopt},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(RelayNodeSelector::parseHostPort(entry), expected) << entry;
}

std::uint16_t closedPort() {
  RawSocket socket(SOCK_STREAM);
  return socket.localPort();  // closed again when the socket goes
}

// Results are compared by their exact URL text, so each test keeps the string built here and
// expects it back unchanged.
std::string at(std::uint16_t port, const char* scheme = "tcp") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

testing::TestRelay::Options tlsListener(const testing::TestPKI& pki) {
  testing::TestRelay::Options options;
  options.certificateFile = pki.certificateFile();
  options.keyFile = pki.keyFile();
  options.udpPort = std::nullopt;
  return options;
}

TEST(RelayNodeSelector, PutsTheReachableNodesFirstFastestFirst) {
  RawSocket first(SOCK_STREAM);
  // Nothing ever accepts on this socket. The kernel completes the TCP handshake from the backlog,
  // which is enough for a probe without TLS.
  first.listen(8);
  testing::TestRelay trusted(tlsListener(RelayTestEnvironment::pki()));
  const std::string closed = at(closedPort());
  const std::string plain = at(first.localPort());
  const std::string tls = at(trusted.port(RelayTransportMode::tls), "tls");

  const auto start = std::chrono::steady_clock::now();
  // The blank entry is dropped, so four inputs give three results.
  const auto selection = RelayNodeSelector::selectFastestNode({closed, " ", plain, tls}, 10.0);
  // A refused connection is known at once; nobody waits for the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ASSERT_EQ(selection.results.size(), 3u);
  EXPECT_TRUE(selection.results[0].reachable);
  EXPECT_TRUE(selection.results[1].reachable);
  // Either listener may be the faster one, so only the order of the times is checked here, and the
  // two URLs are compared as a set below.
  EXPECT_LE(selection.results[0].rttMillis, selection.results[1].rttMillis);
  // An unreachable node carries 9999 as its time and sorts last, although it was first in the
  // input.
  EXPECT_EQ(selection.results[2], (RelayProbeResult{closed, false, 9999}));
  EXPECT_EQ(selection.selectedURL, selection.results[0].url);
  std::set<std::string> reachable{selection.results[0].url, selection.results[1].url};
  EXPECT_EQ(reachable, (std::set<std::string>{plain, tls}));
}

TEST(RelayNodeSelector, AnUntrustedCertificateIsUnreachable) {
  testing::TestPKI stranger;  // its CA is not trusted by this process
  testing::TestRelay untrusted(tlsListener(stranger));
  const std::string url = at(untrusted.port(RelayTransportMode::tls), "wss");
  // The TCP connection succeeds here; the node counts as unreachable because the TLS handshake
  // must succeed too.
  EXPECT_EQ(RelayNodeSelector::probeSingle(url, 10.0), (RelayProbeResult{url, false, 9999}));
}

TEST(RelayNodeSelector, ANodeReadyOnlyAfterTheTimeoutIsUnreachable) {
  RawSocket silent(SOCK_STREAM);  // takes the connection, never answers the TLS handshake
  silent.listen(8);
  const std::string url = at(silent.localPort(), "tls");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RelayNodeSelector::probeSingle(url, 0.4), (RelayProbeResult{url, false, 9999}));
  // The lower bound shows that the probe used up its 0.4 s instead of failing early; 10 ms are
  // left for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
}

TEST(RelayNodeSelector, FallsBackToTheFirstEntryWhenNothingAnswers) {
  // The middle entry has no host and so no probe target, yet it still gets its own unreachable
  // result, which makes three.
  const std::string a = at(closedPort()), b = "tcp://:9000", c = at(closedPort());
  const auto start = std::chrono::steady_clock::now();
  const auto none = RelayNodeSelector::selectFastestNode({a, b, c}, 10.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(none.selectedURL, a);
  ASSERT_EQ(none.results.size(), 3u);
  for (const auto& result : none.results) EXPECT_FALSE(result.reachable);

  // Selection and result both hold the trimmed entry, not the padded text passed in.
  const auto one = RelayNodeSelector::selectFastestNode({"  " + c + " "}, 10.0);
  EXPECT_EQ(one.selectedURL, c);
  EXPECT_EQ(one.results, (std::vector<RelayProbeResult>{{c, false, 9999}}));

  // With only blank entries there is no first one to fall back to, so nothing is selected.
  EXPECT_EQ(RelayNodeSelector::selectFastestNode({" ", ""}, 1.0).selectedURL, std::nullopt);
}

}  // namespace
}  // namespace kelvarin
