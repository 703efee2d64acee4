/*
 * Checks how relay envelopes map to and from flat JSON, where the type name and the fields share
 * one object. One sample of each kind is written and read back, and a table of hand-written texts
 * covers optional, missing, mistyped and surplus fields. A table row either gives the JSON
 * expected after reading and writing again, or marks the text as unreadable. Further tests pin the
 * exact text written and the equality and hash rules.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KelvarinProtocol/RelayEnvelope.h"

namespace kelvarin {
namespace {

// One sample of each kind, in wire order.
std::vector<RelayEnvelope> everyKind() {
  return {
      relay::RegisterHost{"123-456-789", "Studio Mac", "secret", "owner"},
      relay::Registered{"123-456-789", 9503, std::nullopt},
      relay::ConnectToDevice{"123-456-789", "Laptop", std::nullopt},
      relay::PeerJoined{"s1", "Laptop"},
      relay::PeerCandidate{"s1", PeerEndpoint{"203.0.113.7", 40000, true}},
      relay::ControlData{"s1", Bytes{1, 2, 3}},
      relay::MediaData{"s1", Bytes{}},
      relay::KeepAlive{},
      relay::PeerDisconnected{"s1", "timeout"},
      relay::RelayError{"device not found"},
  };
}

TEST(RelayEnvelopeTest, EveryKindRoundTripsInFlatForm) {
  const auto envelopes = everyKind();
  // A kind added without a sample here makes the counts differ, so this stops the test before it
  // passes with a gap.
  ASSERT_EQ(envelopes.size(), relayKindCount);
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const RelayEnvelope& e = envelopes[i];
    SCOPED_TRACE(std::string(e.typeName()));
    // The position in the list doubles as the expected kind value, so samples must be kept in the
    // order of the kinds.
    EXPECT_EQ(static_cast<std::size_t>(e.kind()), i);
    const std::string text = e.toJson();
    const Json written = Json::parse(text);
    EXPECT_EQ(written.at("type"), std::string(e.typeName()));
    // The data kinds have a field that is itself called payload, written as base64 text. Only an
    // object under that key would mean that the fields had been nested.
    EXPECT_FALSE(written.contains("payload") && written.at("payload").is_object()) << text;
    EXPECT_EQ(RelayEnvelope::fromJson(text), e);
  }
}

// One row of the reading table. The name becomes part of the test name, so it must be unique and
// use only letters, digits and underscores.
struct EnvelopeCase {
  const char* name;
  const char* json;
  const char* rewritten;  // nullptr: reading must fail
};

// Null counts as absent for optional fields but is refused for a required one such as the
// controlData payload. Keys that do not belong to the kind are ignored and not written back. A
// port of 70000 exceeds 65535, and the base64 text AA lacks its padding, so both are refused.
const EnvelopeCase kEnvelopeCases[] = {
    {"registerHostMinimal", R"({"type":"registerHost","deviceName":"Mac"})", R"({"type":"registerHost","deviceName":"Mac"})"},
    {"registerHostNullOptionals", R"({"type":"registerHost","deviceName":"Mac","deviceID":null,"authToken":null})",
     R"({"type":"registerHost","deviceName":"Mac"})"},
    {"registerHostWithoutName", R"({"type":"registerHost","deviceID":"123-456-789"})", nullptr},
    {"keepAlive", R"({"type":"keepAlive"})", R"({"type":"keepAlive"})"},
    {"keepAliveExtraKeys", R"({"type":"keepAlive","sessionToken":"s","x":[1]})", R"({"type":"keepAlive"})"},
    {"registeredWithoutOwner", R"({"type":"registered","deviceID":"1","udpRelayPort":9503})",
     R"({"type":"registered","deviceID":"1","udpRelayPort":9503})"},
    {"registeredWithoutPort", R"({"type":"registered","deviceID":"1"})", nullptr},
    {"registeredPortTooLarge", R"({"type":"registered","deviceID":"1","udpRelayPort":70000})", nullptr},
    {"candidateWithoutReflexive", R"({"type":"peerCandidate","sessionToken":"s","endpoint":{"host":"h","port":1}})",
     nullptr},
    {"candidateEndpointNotObject", R"({"type":"peerCandidate","sessionToken":"s","endpoint":"h:1"})", nullptr},
    {"controlDataBadBase64", R"({"type":"controlData","sessionToken":"s","payload":"AA"})", nullptr},
    {"controlDataNullPayload", R"({"type":"controlData","sessionToken":"s","payload":null})", nullptr},
    {"otherKindsFieldsIgnored", R"({"type":"error","message":"m","deviceName":"x","reason":"y"})",
     R"({"type":"error","message":"m"})"},
    {"typeLetterCase", R"({"type":"KeepAlive"})", nullptr},
    {"unknownType", R"({"type":"hello"})", nullptr},
    {"missingType", R"({"message":"m"})", nullptr},
    {"typeNotText", R"({"type":["error"],"message":"m"})", nullptr},
    {"notAnObject", R"("keepAlive")", nullptr},
};

class RelayEnvelopeReadTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(RelayEnvelopeReadTest, ReadsOrFails) {
  const EnvelopeCase& c = GetParam();
  if (c.rewritten == nullptr) {
    EXPECT_THROW(RelayEnvelope::fromJson(std::string_view(c.json)), DecodingError);
    return;
  }
  // Both sides are compared as parsed JSON, so key order and spacing do not matter here. The exact
  // text is checked in a separate test.
  EXPECT_EQ(Json::parse(RelayEnvelope::fromJson(std::string_view(c.json)).toJson()), Json::parse(c.rewritten));
}

// Turns each row into its own test named after the row, so a failure points at the case directly.
INSTANTIATE_TEST_SUITE_P(Cases, RelayEnvelopeReadTest, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayEnvelopeTest, WritesTypeThenFieldsAndLeavesAbsentOptionalsOut) {
  // Comparing raw text fixes the key order, with type first, and shows that absent optionals leave
  // no null behind.
  EXPECT_EQ(RelayEnvelope::registerHost({std::nullopt, "Mac", std::nullopt, std::nullopt}).toJson(),
            R"({"type":"registerHost","deviceName":"Mac"})");
  EXPECT_EQ(RelayEnvelope::keepAlive({}).toJson(), R"({"type":"keepAlive"})");
  // The single byte 0xFF becomes /w== in base64: six one bits give the slash, the remaining two
  // bits padded with zeros give w. The slash is written without a backslash.
  EXPECT_EQ(RelayEnvelope(relay::ControlData{"s", Bytes{0xFF}}).toJson(),
            R"({"type":"controlData","sessionToken":"s","payload":"/w=="})");
}

TEST(RelayEnvelopeTest, EqualityAndEndpointHashing) {
  // The kind takes part in equality, so the same token and bytes under two kinds are different
  // envelopes.
  EXPECT_NE(RelayEnvelope(relay::ControlData{"s", {1}}), RelayEnvelope(relay::MediaData{"s", {1}}));
  // The first name has é as one code point, the second as e plus a combining accent. Text compares
  // by canonical equivalence, so they are equal although their bytes differ.
  EXPECT_EQ(RelayEnvelope(relay::PeerJoined{"s", "caf\xC3\xA9"}), RelayEnvelope(relay::PeerJoined{"s", "cafe\xCC\x81"}));

  const PeerEndpoint a{"10.0.0.2", 5000, false};
  const PeerEndpoint b{"10.0.0.2", 5000, true};
  // The endpoints a and b differ only in the last flag, which must keep them apart in the set,
  // while the repeated a collapses into one entry.
  std::unordered_set<PeerEndpoint> set{a, a, b};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<PeerEndpoint>{}(a), std::hash<PeerEndpoint>{}(PeerEndpoint{"10.0.0.2", 5000, false}));
}

}  // namespace
}  // namespace kelvarin
