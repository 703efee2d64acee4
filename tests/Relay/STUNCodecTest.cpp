// The STUN Binding codec: the request, the response parser's rules over hand-built datagrams, the RFC 5769
// sample response, and the server-side response builder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/STUNCodec.h"
#include "KelvarinProtocol/BigEndian.h"

namespace kelvarin {
namespace {

// Checks STUNCodec from both sides: datagrams put together here by hand go into its parser, and
// packets from its own builders are read back. A parser case starts as a list of attributes,
// with() places them in a Message, and Message::bytes() serialises it along with whatever header
// field the case has spoiled. The parameterised test then compares the endpoint, or the refusal,
// with the expected one. The ID below is both the default of a Message and the one the parser is
// told to expect, so a mismatch needs a case to alter its own copy.
const Bytes transactionID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Attribute {
  std::uint16_t type;
  Bytes value;
};

// An address value: reserved, family, port, address; XORed when asked.
Bytes addressValue(std::uint8_t family, std::uint16_t port, std::array<std::uint8_t, 4> address, bool xored) {
  if (xored) {
    port ^= 0x2112;
    const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) address[i] ^= cookie[i];
  }
  return Bytes{0, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), address[0],
               address[1], address[2], address[3]};
}

Attribute mapped(std::uint16_t port, std::array<std::uint8_t, 4> address) {
  return {STUNCodec::mappedAddressAttribute, addressValue(1, port, address, false)};
}
Attribute xorMapped(std::uint16_t port, std::array<std::uint8_t, 4> address) {
  return {STUNCodec::xorMappedAddressAttribute, addressValue(1, port, address, true)};
}

struct Message {
  // The defaults make a header the parser accepts, so each refusal case changes just the field it
  // is about.
  std::uint16_t type = STUNCodec::bindingResponseType;
  std::uint32_t cookie = STUNCodec::magicCookie;
  Bytes id = transactionID;
  std::vector<Attribute> attributes;
  // Lets the header claim a length that differs from the attributes really present.
  std::optional<std::uint16_t> declaredLength;  // else the real one
  std::size_t truncateTo = SIZE_MAX;

  Bytes bytes() const {
    Bytes out(20, 0);
    BigEndian::write16(out.data(), type);
    BigEndian::write32(out.data() + 4, cookie);
    // Offset 8 leaves exactly 12 bytes of header, so an ID longer than that would overrun the
    // buffer.
    std::copy(id.begin(), id.end(), out.begin() + 8);
    for (const auto& attribute : attributes) {
      // An offset is kept and not a pointer, because growing the vector can move its storage.
      const std::size_t at = out.size();
      out.resize(at + 4);
      BigEndian::write16(out.data() + at, attribute.type);
      // The length field counts the value without its padding: a 6-byte value is recorded as 6 and
      // followed by two zero bytes.
      BigEndian::write16(out.data() + at + 2, static_cast<std::uint16_t>(attribute.value.size()));
      out.insert(out.end(), attribute.value.begin(), attribute.value.end());
      while (out.size() % 4 != 0) out.push_back(0);
    }
    // Written before the cut below, so a truncated datagram still declares the length it had when
    // whole.
    BigEndian::write16(out.data() + 2, declaredLength.value_or(static_cast<std::uint16_t>(out.size() - 20)));
    if (out.size() > truncateTo) out.resize(truncateTo);
    return out;
  }
};

struct ParseCase {
  const char* name;
  Message message;
  // None means that the parser must refuse the whole message, not merely skip an attribute.
  std::optional<std::pair<std::string, std::uint16_t>> expected;
};

// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class STUNResponseParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(STUNResponseParsing, GivesTheReflexiveAddress) {
  const auto& param = GetParam();
  const auto endpoint = STUNCodec::parseBindingResponse(param.message.bytes(), transactionID);
  if (!param.expected) {
    EXPECT_FALSE(endpoint.has_value());
    return;
  }
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host.str(), param.expected->first);
  EXPECT_EQ(endpoint->port, param.expected->second);
  EXPECT_TRUE(endpoint->isReflexive);
}

Message with(std::vector<Attribute> attributes) {
  Message m;
  m.attributes = std::move(attributes);
  return m;
}

// Types from 0x8000 up are optional to understand and lower ones are required. The parser is
// expected to step over both kinds and still reach the address behind them.
const Attribute software{0x8022, Bytes{'t', 'e', 's', 't'}};
const Attribute comprehensionRequired{0x0003, Bytes{0, 0, 0, 0}};

INSTANTIATE_TEST_SUITE_P(
    Vectors, STUNResponseParsing,
    ::testing::Values(
        ParseCase{"XorAfterMappedWins", with({mapped(1000, {10, 0, 0, 1}), xorMapped(2000, {203, 0, 113, 5})}),
                  std::pair<std::string, std::uint16_t>{"203.0.113.5", 2000}},
        ParseCase{"SecondOfTwoMapped", with({mapped(1000, {10, 0, 0, 1}), mapped(3000, {10, 0, 0, 2})}),
                  std::pair<std::string, std::uint16_t>{"10.0.0.2", 3000}},
        ParseCase{"XorOfTheCookieItselfIsZero",
                  with({{STUNCodec::xorMappedAddressAttribute, Bytes{0, 1, 0x21, 0x12, 0x21, 0x12, 0xA4, 0x42}}}),
                  std::pair<std::string, std::uint16_t>{"0.0.0.0", 0}},
        ParseCase{"IPv6FamilySkipped",
                  with({{STUNCodec::xorMappedAddressAttribute, addressValue(2, 1, {1, 2, 3, 4}, true)},
                        mapped(4000, {192, 0, 2, 7})}),
                  std::pair<std::string, std::uint16_t>{"192.0.2.7", 4000}},
        ParseCase{"ShortValueSkipped",
                  with({{STUNCodec::xorMappedAddressAttribute, Bytes{0, 1, 0, 0}}, mapped(4001, {192, 0, 2, 8})}),
                  std::pair<std::string, std::uint16_t>{"192.0.2.8", 4001}},
        ParseCase{"UnknownAttributesSkipped",
                  with({software, comprehensionRequired, xorMapped(5000, {198, 51, 100, 1})}),
                  std::pair<std::string, std::uint16_t>{"198.51.100.1", 5000}},
        ParseCase{"DeclaredLengthBeyondDatagramStopsAtItsEnd",
                  [] {
                    Message m = with({mapped(6000, {10, 1, 1, 1})});
                    // The datagram has 12 bytes after its header, so a walk that trusted 400 would
                    // read past the buffer.
                    m.declaredLength = 400;
                    return m;
                  }(),
                  std::pair<std::string, std::uint16_t>{"10.1.1.1", 6000}},
        ParseCase{"ValueRunningPastTheEndStopsTheWalk",
                  [] {
                    Message m = with({mapped(6001, {10, 1, 1, 2}), xorMapped(6002, {10, 1, 1, 3})});
                    // That is the header, the whole first attribute, then the second one's 4-byte
                    // header with 4 of its 8 value bytes.
                    m.truncateTo = 20 + 12 + 8;  // the XOR attribute's value is cut
                    m.declaredLength = 24;
                    return m;
                  }(),
                  std::pair<std::string, std::uint16_t>{"10.1.1.2", 6001}},
        ParseCase{"DeclaredLengthShorterThanAttributesLimitsTheWalk",
                  [] {
                    Message m = with({mapped(6003, {10, 1, 1, 4}), xorMapped(6004, {10, 1, 1, 5})});
                    // The XOR attribute is still in the datagram, and port 6004 would come back if
                    // the walk went by the datagram's size instead.
                    m.declaredLength = 12;  // only the first attribute
                    return m;
                  }(),
                  std::pair<std::string, std::uint16_t>{"10.1.1.4", 6003}},
        ParseCase{"NineteenBytes",
                  [] {
                    Message m;
                    m.truncateTo = 19;
                    return m;
                  }(),
                  std::nullopt},
        ParseCase{"WrongCookie",
                  [] {
                    Message m = with({xorMapped(1, {1, 1, 1, 1})});
                    // The address is still XORed with the real cookie and would decode, so the
                    // refusal has to come from the header.
                    m.cookie = 0x2112A443;
                    return m;
                  }(),
                  std::nullopt},
        ParseCase{"ErrorResponseType",
                  [] {
                    Message m = with({xorMapped(1, {1, 1, 1, 1})});
                    m.type = 0x0111;
                    return m;
                  }(),
                  std::nullopt},
        ParseCase{"TransactionIDDiffersInLastByte",
                  [] {
                    Message m = with({xorMapped(1, {1, 1, 1, 1})});
                    // Changes the message's copy from 12 to 13 at the end; a comparison that
                    // stopped early would let it through.
                    m.id.back() ^= 1;
                    return m;
                  }(),
                  std::nullopt},
        ParseCase{"NoAddressAttribute", with({software}), std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(STUNCodec, ReadsTheSampleIPv4ResponseOfRFC5769) {
  // Software "test vector ", XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
  const Bytes response{0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                       0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                       0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                       0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                       0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                       0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  const Bytes id(response.begin() + 8, response.begin() + 20);
  // No key is passed, and the integrity and fingerprint attributes behind the address must not
  // keep it from being read. The 11-byte software value also makes the walk step over one byte of
  // padding.
  const auto endpoint = STUNCodec::parseBindingResponse(response, id);
  ASSERT_TRUE(endpoint.has_value());
  // The sample's port bytes A1 47 XOR 21 12 give 0x8055, which is 32853; E1 12 A6 43 XOR the
  // cookie gives C0 00 02 01.
  EXPECT_EQ(*endpoint, (PeerEndpoint{.host = "192.0.2.1", .port = 32853, .isReflexive = true}));
}

TEST(STUNCodec, RefusesAnExpectedIDThatIsNotTwelveBytes) {
  const Bytes response = with({xorMapped(1, {1, 1, 1, 1})}).bytes();
  // These 11 bytes are a true prefix of the ID in the response, so comparing just the bytes given
  // would accept them. The next line shows that the same response parses with the full ID.
  EXPECT_FALSE(STUNCodec::parseBindingResponse(response, Bytes(transactionID.begin(), transactionID.end() - 1)));
  EXPECT_TRUE(STUNCodec::parseBindingResponse(response, transactionID));
}

TEST(STUNCodec, BuildsABindingRequestWithAFreshTransactionID) {
  const auto first = STUNCodec::buildBindingRequest();
  const auto second = STUNCodec::buildBindingRequest();
  ASSERT_EQ(first.packet.size(), 20u);
  EXPECT_EQ(BigEndian::read16(first.packet.data()), 0x0001);
  EXPECT_EQ(BigEndian::read16(first.packet.data() + 2), 0);
  EXPECT_EQ(BigEndian::read32(first.packet.data() + 4), 0x2112A442u);
  ASSERT_EQ(first.transactionID.size(), 12u);
  // The caller matches the response by the returned ID, so it has to be the one that was sent.
  EXPECT_TRUE(std::equal(first.transactionID.begin(), first.transactionID.end(), first.packet.begin() + 8));
  EXPECT_NE(first.transactionID, second.transactionID);
}

TEST(STUNCodec, ResponseBuilderRoundTripsAndRefusesBadInput) {
  // The highest port, 0xFFFF, travels as 0xDEED, so all 16 bits have to survive the round trip.
  const auto response = STUNCodec::buildBindingResponse(transactionID, "203.0.113.250", 65535);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(STUNCodec::parseBindingResponse(*response, transactionID),
            (PeerEndpoint{.host = "203.0.113.250", .port = 65535, .isReflexive = true}));

  EXPECT_FALSE(STUNCodec::buildBindingResponse(Bytes(11, 0), "1.2.3.4", 1));
  // Too few and too many parts, a part above 255, letters, an empty part, a trailing space, a sign
  // and IPv6: the host must be exactly four plain decimal numbers.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "1.2.3.4 ", "-1.2.3.4", "::1"}) {
    EXPECT_FALSE(STUNCodec::buildBindingResponse(transactionID, bad, 1)) << bad;
  }
}

}  // namespace
}  // namespace kelvarin
