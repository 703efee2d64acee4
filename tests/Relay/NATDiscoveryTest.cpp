// NAT classification through real STUN exchanges with responders on loopback that report the mapped
// address of the test's choice, or stay silent.

#include <gtest/gtest.h>

#include <chrono>

#include "KelvarinCore/NATDiscovery.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using testing::TestSTUNResponder;

NATDiscovery::Server serverAt(const TestSTUNResponder& responder) { return {"127.0.0.1", responder.port()}; }

TEST(NATDiscovery, AMappedAddressOfOursIsOpenInternetWhateverThePort) {
  TestSTUNResponder primary("127.0.0.1", 0);
  TestSTUNResponder secondary("127.0.0.1", 0);
  // The first round leaves the port to the responder, so only a nonzero port can be expected. The
  // second dictates port 1, which must come back unchanged and still not alter the classification.
  for (const std::optional<std::uint16_t> port : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1}}) {
    primary.setMappedAddress(TestSTUNResponder::MappedAddress{"127.0.0.1", port});
    const auto result = NATDiscovery::probe(serverAt(primary), serverAt(secondary), 5.0);
    EXPECT_EQ(result.natType, NATType::openInternet);
    ASSERT_TRUE(result.reflexiveEndpoint.has_value());
    EXPECT_EQ(result.reflexiveEndpoint->host, "127.0.0.1");
    EXPECT_TRUE(result.reflexiveEndpoint->isReflexive);
    if (port) {
      EXPECT_EQ(result.reflexiveEndpoint->port, *port);
    }
    EXPECT_NE(result.reflexiveEndpoint->port, 0);
    ASSERT_TRUE(result.rttMillis.has_value());
    EXPECT_GT(*result.rttMillis, 0.0);
    EXPECT_FALSE(result.secondaryEndpoint.has_value());
  }
  // Counted over both rounds: the primary's answer alone settled each of them.
  EXPECT_EQ(secondary.requestCount(), 0u) << "an open address needs no second opinion";
}

// One row of the classification table. A secondary that does not answer still receives its
// request; without a secondary address the probe is given no second server.
struct NATCase {
  const char* name;
  std::optional<TestSTUNResponder::MappedAddress> secondary;  // none: no secondary server at all
  bool secondaryAnswers;
  NATType expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its raw
// bytes.
void PrintTo(const NATCase& c, std::ostream* out) { *out << c.name; }

class NATClassification : public ::testing::TestWithParam<NATCase> {};

TEST_P(NATClassification, ComparesWhatTheServersSaw) {
  const auto& param = GetParam();
  TestSTUNResponder primary("127.0.0.1", 0);
  TestSTUNResponder secondary("127.0.0.1", 0);
  // An address that is not this machine's, so the result is not open internet and the second
  // server's view matters.
  primary.setMappedAddress(TestSTUNResponder::MappedAddress{"203.0.113.5", 40000});
  if (param.secondary) secondary.setMappedAddress(*param.secondary);
  secondary.setAnswering(param.secondaryAnswers);
  const std::optional<NATDiscovery::Server> second =
      param.secondary ? std::optional(serverAt(secondary)) : std::nullopt;

  // The silent row has to sit out the whole timeout, so it gets a short one. The others return
  // once answered, and their five seconds are only slack for a busy machine.
  const auto result = NATDiscovery::probe(serverAt(primary), second, param.secondaryAnswers ? 5.0 : 0.3);

  EXPECT_EQ(result.natType, param.expected);
  EXPECT_EQ(result.reflexiveEndpoint, (PeerEndpoint{.host = "203.0.113.5", .port = 40000, .isReflexive = true}));
  EXPECT_TRUE(result.rttMillis.has_value());
  if (param.secondary && param.secondaryAnswers) {
    ASSERT_TRUE(result.secondaryEndpoint.has_value());
    EXPECT_EQ(result.secondaryEndpoint->host.str(), param.secondary->host);
    // Dereferencing the port relies on every row with an answering secondary naming one.
    EXPECT_EQ(result.secondaryEndpoint->port, *param.secondary->port);
  } else {
    EXPECT_FALSE(result.secondaryEndpoint.has_value());
  }
  // The request is counted even when the responder stays silent, which shows that the secondary
  // was asked and not skipped.
  EXPECT_EQ(secondary.requestCount(), param.secondary ? 1u : 0u);
}

// A different port or a different address at the second server is enough for symmetric NAT. The
// silent row is set up with a different address too, yet expects cone NAT: with no second answer
// there is nothing to compare. The names become part of the test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, NATClassification,
    ::testing::Values(NATCase{"NoSecondaryServer", std::nullopt, true, NATType::coneNAT},
                      NATCase{"SameMapping", TestSTUNResponder::MappedAddress{"203.0.113.5", 40000}, true, NATType::coneNAT},
                      NATCase{"OtherPort", TestSTUNResponder::MappedAddress{"203.0.113.5", 40001}, true,
                              NATType::symmetricNAT},
                      NATCase{"OtherAddress", TestSTUNResponder::MappedAddress{"203.0.113.6", 40000}, true,
                              NATType::symmetricNAT},
                      NATCase{"SecondarySilent", TestSTUNResponder::MappedAddress{"203.0.113.6", 40000}, false,
                              NATType::coneNAT}),
    [](const ::testing::TestParamInfo<NATCase>& info) { return std::string(info.param.name); });

TEST(NATDiscovery, NoAnswerFromThePrimaryIsUDPBlockedAfterTheTimeout) {
  TestSTUNResponder silent("127.0.0.1", 0);
  silent.setAnswering(false);
  const auto start = std::chrono::steady_clock::now();
  const auto result = NATDiscovery::probe(serverAt(silent), std::nullopt, 0.3);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Compares the whole result, so the endpoints and the round-trip time must have kept their
  // defaults.
  EXPECT_EQ(result, NATDiscoveryResult{.natType = NATType::udpBlocked});
  // Ten milliseconds below the 0.3 s timeout, as tolerance for timer rounding.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_EQ(silent.requestCount(), 1u) << "one request, no retransmission";

  // A name that does not resolve is the same as no answer.
  EXPECT_EQ(NATDiscovery::probe({"no-such-relay.invalid", 9503}, std::nullopt, 0.3).natType, NATType::udpBlocked);
}

TEST(NATDiscovery, TypesReadAndWriteAsTheirLabels) {
  EXPECT_EQ(toString(NATType::openInternet), "Open Internet");
  EXPECT_EQ(toString(NATType::udpBlocked), "UDP 受限 (WSS/TCP 中继)");
  // Covers every enumerator, so a type whose label does not read back fails here.
  for (const auto type : allCases<NATType>()) EXPECT_EQ(fromString<NATType>(toString(type)), type);
  // Only the exact label is read: neither the enumerator's name nor another letter case will do.
  EXPECT_FALSE(fromString<NATType>("coneNAT").has_value());
  EXPECT_FALSE(fromString<NATType>("open internet").has_value());
}

}  // namespace
}  // namespace kelvarin
