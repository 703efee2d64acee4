/*
 * Exercises the relay's byte-level formats: length-prefixed JSON envelopes, device codes and UDP
 * probes. Envelopes are encoded into frames and drained back from a buffer that the call itself
 * shortens, so the tests check both the result and what is left in the buffer. Random device codes
 * are produced through an injected byte source, which lets one test script the exact draws. Probes
 * are built and parsed as text fields separated by bars.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/RelayCodec.h"

namespace kelvarin {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RelayCodecTest, EncodeFramesTheEnvelopeJson) {
  const Bytes frame = RelayCodec::encode(relay::KeepAlive{});
  const std::string json = R"({"type":"keepAlive"})";
  // The prefix is a 4-byte big-endian length that counts the JSON only. Here the JSON has 20
  // bytes, so the prefix is 0, 0, 0, 20 and a single byte can carry the size.
  Bytes expected{0, 0, 0, static_cast<std::uint8_t>(json.size())};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(RelayCodec::maxPayloadBytes, 8'388'608u);
}

TEST(RelayCodecTest, DrainReadsEnvelopesAndKeepsThePartialFrame) {
  const RelayEnvelope a = relay::PeerJoined{"s", "Laptop"};
  const RelayEnvelope b = relay::ControlData{"s", Bytes{1, 2}};
  const Bytes fa = RelayCodec::encode(a);
  const Bytes fb = RelayCodec::encode(b);
  Bytes buffer = fa;
  buffer.insert(buffer.end(), fb.begin(), fb.end());
  // Five bytes are the length prefix plus the first payload byte, so the third frame is
  // incomplete. It must stay in the buffer until more bytes arrive.
  buffer.insert(buffer.end(), fa.begin(), fa.begin() + 5);
  EXPECT_EQ(RelayCodec::drain(buffer), (std::vector<RelayEnvelope>{a, b}));
  EXPECT_EQ(buffer.size(), 5u);

  // The frame is well formed, but the registered envelope lacks its port and cannot be decoded. A
  // valid frame is put in front of it.
  Bytes bad = ControlCodec::framePayload(bytesOf(R"({"type":"registered","deviceID":"1"})"));
  bad.insert(bad.begin(), fa.begin(), fa.end());
  EXPECT_THROW(RelayCodec::drain(bad), DecodingError);
  // Both frames are gone after the throw, so the caller does not meet the bad frame again, but the
  // valid envelope before it is not returned either.
  EXPECT_TRUE(bad.empty());

  // The length reads as 8,388,609, one more than the limit. It is refused from the prefix alone,
  // without waiting for a payload, and these four bytes stay in the buffer.
  Bytes overLimit{0x00, 0x80, 0x00, 0x01};
  EXPECT_THROW(RelayCodec::drain(overLimit), KelvarinError);
  EXPECT_EQ(overLimit.size(), 4u);
}

TEST(RelayCodecTest, NormalizesDeviceCodes) {
  // Input with exactly nine digits is regrouped as 3-3-3, whatever other characters stand between
  // them. With any other count, such as 8 or 10, only the surrounding white space is removed, so
  // host names pass through.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"123 456 789", "123-456-789"},
      {"123-456-789", "123-456-789"},
      {"abc123def456ghi789", "123-456-789"},
      {"  123456789\n", "123-456-789"},
      {"  12345678  ", "12345678"},
      {"1234567890", "1234567890"},
      {"\t relay.example.com \r\n", "relay.example.com"},
      {"", ""},
      // Full-width digits from an input method become the ASCII code the relay issued.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 \xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96 \xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99",
       "123-456-789"},
      // Arabic-Indic digits are decimal digits too.
      {"\xD9\xA1\xD9\xA2\xD9\xA3-456-789", "123-456-789"},
      // Other numerals (one half, superscript two, CJK one) are not digits: eight digits remain, so
      // the input comes back trimmed and unchanged.
      {" 12345678\xC2\xBD ", "12345678\xC2\xBD"},
      {"12345678\xC2\xB2", "12345678\xC2\xB2"},
      {"12345678\xE4\xB8\x80", "12345678\xE4\xB8\x80"},
      // Unicode white space (ideographic space) is trimmed as well.
      {"\xE3\x80\x80" "12\xE3\x80\x80", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayCodec::normalizeDeviceID(c.input), c.expected) << c.input;
  }
}

// "ddd-ddd-ddd" with every group between 100 and 999.
bool isDeviceCode(const std::string& code) {
  if (code.size() != 11 || code[3] != '-' || code[7] != '-') return false;
  for (std::size_t group = 0; group < 3; ++group) {
    // Groups start at offsets 0, 4 and 8, which steps over the dashes. The length check above
    // keeps these positions inside the string.
    const std::string digits = code.substr(group * 4, 3);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return false;
  }
  return true;
}

TEST(RelayCodecTest, GeneratesNineDigitCodesInThreeGroups) {
  std::mt19937 generator(13);
  const RelayCodec::RandomBytes random = [&](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = RelayCodec::generateDeviceID(random);
    ASSERT_TRUE(isDeviceCode(code)) << code;
    // A generated code is already in normal form, so normalizing it must change nothing.
    EXPECT_EQ(RelayCodec::normalizeDeviceID(code), code);
    seen.insert(code);
  }
  // 900^3 codes: 200 draws that repeat would mean the draws are not spread over the groups.
  EXPECT_GT(seen.size(), 190u);
}

TEST(RelayCodecTest, DeviceCodeDrawsAreUnbiased) {
  // 2^32 = 4,772,185 × 900 + 796: the last 796 values would favour the low groups and are drawn again.
  std::vector<std::uint32_t> draws{0xFFFFFFFF, 4'294'966'500, 0, 4'294'966'499, 905};
  std::size_t next = 0;
  const RelayCodec::RandomBytes scripted = [&](std::span<std::uint8_t> out) {
    ASSERT_EQ(out.size(), 4u);
    // The draw is written big-endian to match how the generator reads its four bytes. A sixth
    // request would make at() throw instead of reading past the script.
    BigEndian::write32(out.data(), draws.at(next++));
  };
  EXPECT_EQ(RelayCodec::generateDeviceID(scripted), "100-999-105");
  EXPECT_EQ(next, draws.size());
}

TEST(RelayCodecTest, ProbesRoundTripAndMalformedOnesAreRefused) {
  EXPECT_EQ(RelayCodec::makeUDPProbe("tok", PeerRole::controlled), bytesOf("KVRP|tok|controlled"));
  EXPECT_EQ(RelayCodec::parseUDPProbe(RelayCodec::makeUDPProbe("tok", PeerRole::controller)),
            (RelayCodec::UDPProbe{"tok", PeerRole::controller}));
  // An empty token is still a field, so the probe parses.
  EXPECT_EQ(RelayCodec::parseUDPProbe(bytesOf("KVRP||controlled")), (RelayCodec::UDPProbe{"", PeerRole::controlled}));

  // A probe needs exactly three fields, the exact prefix and an exact role name, all
  // case-sensitive. A trailing bar adds a fourth field and is refused.
  for (const char* bad : {"KVRP|a|b|controller", "KVRP|controller", "KVRX|a|controller", "kvrp|a|controller",
                          "KVRP|a|Controller", "KVRP|a|controller|", "", "|||"}) {
    EXPECT_EQ(RelayCodec::parseUDPProbe(bytesOf(bad)), std::nullopt) << bad;
  }
  // The token is not escaped when the probe is built, so a bar inside it yields four fields and
  // the probe cannot be read back.
  EXPECT_EQ(RelayCodec::parseUDPProbe(RelayCodec::makeUDPProbe("a|b", PeerRole::controller)), std::nullopt);
  EXPECT_EQ(RelayCodec::parseUDPProbe(Bytes{'K', 'V', 'R', 'P', '|', 0xFF, '|', 'c'}), std::nullopt);
}

}  // namespace
}  // namespace kelvarin
