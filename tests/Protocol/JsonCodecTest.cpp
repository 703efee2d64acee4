/*
 * Pins down how records are read from and written to JSON, using one sample record with many field
 * types. The tests start from a complete valid text, change one member through sampleWith, and
 * expect either a record or a DecodingError; encoding is checked by decoding or parsing the result
 * again. The later tests cover the pieces that the record codec rests on: strict Base64 for byte
 * fields, and Text, whose equality follows Unicode canonical equivalence rather than raw bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/Base64.h"
#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/PeerRole.h"
#include "KelvarinProtocol/TransportPath.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {
namespace {

// A record with one field of each kind the toolkit handles.
struct Sample {
  std::uint8_t u8{};
  std::uint16_t u16{};
  std::uint32_t u32{};
  std::uint64_t u64{};
  std::int32_t i32{};
  std::int64_t i64{};
  double d{};
  float f{};
  bool b{};
  Text text;
  Bytes bytes;
  VideoDynamicRange range{};
  std::vector<std::uint16_t> list;
  // Optional members may be missing or null in the JSON; the tests below expect a refusal when a
  // required one is.
  std::optional<Text> maybeText;
  std::optional<bool> maybeFlag;

  // Compares member by member, so an absent optional differs from one that holds an empty or false
  // value.
  bool operator==(const Sample&) const = default;
  // The field names listed here double as the JSON keys.
  KELVARIN_JSON_FIELDS(Sample, u8, u16, u32, u64, i32, i64, d, f, b, text, bytes, range, list, maybeText, maybeFlag)
};

// Holds every required key and neither optional one. "AAE=" is Base64 for the bytes 0 and 1.
const char* kSampleJson =
    R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":-5,"i64":-6,"d":1.5,"f":0.25,"b":true,"text":"t",)"
    R"("bytes":"AAE=","range":"hdr10","list":[7,8]})";

// Replaces one member, or adds it if the base text lacks it. The rest stays valid, so a refusal
// can be put down to that one value.
Json sampleWith(const char* key, const Json& value) {
  Json j = Json::parse(kSampleJson);
  j[key] = value;
  return j;
}

TEST(JsonCodecTest, RoundTripWritesOnlyPresentOptionals) {
  const auto sample = json::decode<Sample>(kSampleJson);
  EXPECT_EQ(sample.bytes, (Bytes{0, 1}));
  EXPECT_EQ(sample.range, VideoDynamicRange::hdr10);
  EXPECT_FALSE(sample.maybeText.has_value());
  // Both sides are compared as parsed trees, so the result does not hang on how the encoder
  // formats its text. An absent optional written as null would still show up as a difference.
  EXPECT_EQ(json::parse(json::encode(sample)), Json::parse(kSampleJson));

  Sample withOptionals = sample;
  // Empty and false are present values and must be written; an encoder that tested for truth
  // instead of presence would drop them both.
  withOptionals.maybeText = "";
  withOptionals.maybeFlag = false;
  const Json written = json::parse(json::encode(withOptionals));
  EXPECT_EQ(written["maybeText"], "");
  EXPECT_EQ(written["maybeFlag"], false);
  EXPECT_EQ(json::decode<Sample>(json::encode(withOptionals)), withOptionals);
  EXPECT_NE(withOptionals, sample);  // absent is not "" and not false
}

TEST(JsonCodecTest, PresenceNullAndUnknownKeys) {
  Json j = Json::parse(kSampleJson);
  j["maybeText"] = nullptr;
  // A key that the record does not know is skipped, however deeply its value is nested.
  j["unknown"] = {{"deep", {1, 2, 3}}};
  const auto sample = json::fromJson<Sample>(j);
  EXPECT_FALSE(sample.maybeText.has_value());

  // For a required field, a missing key and an explicit null are both errors; no default is filled
  // in.
  for (const char* key : {"u8", "text", "bytes", "list", "b"}) {
    Json missing = Json::parse(kSampleJson);
    missing.erase(key);
    EXPECT_THROW(json::fromJson<Sample>(missing), DecodingError) << key;
    EXPECT_THROW(json::fromJson<Sample>(sampleWith(key, nullptr)), DecodingError) << key;
  }
  EXPECT_THROW(json::fromJson<Sample>(Json::array()), DecodingError);
  EXPECT_THROW(json::decode<Sample>("{"), DecodingError);
  // The text must end with the value: a complete object followed by more characters is refused.
  EXPECT_THROW(json::decode<Sample>(std::string(kSampleJson) + "//"), DecodingError);
}

TEST(JsonCodecTest, ErrorsNameTheirPath) {
  try {
    json::fromJson<Sample>(sampleWith("list", Json::parse("[1, 70000]")));
    FAIL();
  } catch (const DecodingError& e) {
    // Indices in the path count from zero. The 1 fits a 16-bit element, and 70000 is above 65535,
    // so the second element is the one named.
    EXPECT_EQ(e.path(), "list[1]");
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
  }
}

TEST(JsonCodecTest, IntegersMustFitTheirField) {
  struct Row {
    const char* key;
    const char* value;
    bool ok;
  };
  // What counts is the value, not its spelling: 2.0 and 1e3 are whole numbers and are accepted for
  // an integer field, while 2.5 is not. Booleans and quoted digits are not numbers, and 1 is not a
  // boolean. Range rows pair the largest or smallest value of a type with its neighbour just
  // outside.
  const Row rows[] = {
      {"u8", "255", true},          {"u8", "256", false},
      {"u16", "65535", true},       {"u16", "65536", false},
      {"u16", "-1", false},         {"u32", "4294967295", true},
      {"u32", "4294967296", false}, {"u64", "18446744073709551615", true},
      {"u64", "-1", false},         {"u64", "18446744073709551616", false},
      {"i32", "-2147483648", true}, {"i32", "2147483648", false},
      {"i64", "-9223372036854775808", true}, {"i64", "9223372036854775808", false},
      {"u32", "2.5", false},        {"u32", "2.0", true},
      {"u32", "1e3", true},         {"i64", "9.3e18", false},
      {"u32", "true", false},       {"u32", "\"3\"", false},
      {"d", "true", false},         {"d", "2", true},
      {"f", "3.4e38", true},        {"f", "1e39", false},
      {"b", "1", false},            {"b", "false", true},
      {"text", "5", false},         {"list", "{}", false},
  };
  for (const auto& row : rows) {
    const Json j = sampleWith(row.key, Json::parse(row.value));
    if (row.ok) {
      EXPECT_NO_THROW(json::fromJson<Sample>(j)) << row.key << "=" << row.value;
    } else {
      EXPECT_THROW(json::fromJson<Sample>(j), DecodingError) << row.key << "=" << row.value;
    }
  }
  // Not throwing is not enough here: a detour through double would round this value up to 2^64, so
  // the exact result is checked as well.
  EXPECT_EQ(json::fromJson<Sample>(sampleWith("u64", Json::parse("18446744073709551615"))).u64,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::fromJson<Sample>(sampleWith("d", 2)).d, 2.0);
}

TEST(JsonCodecTest, NestingDeeperThanTheLimitIsRefusedByEitherReader) {
  // Wraps inner in depth arrays. A plain 1 adds no level, but the object {"a":1} adds one, so 63
  // arrays around it reach the limit of 64.
  const auto nested = [](std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::string bom = "\xEF\xBB\xBF";  // the fast reader refuses it; the reference reader takes it
  const std::string refusal = "invalid JSON: nested deeper than 64 levels";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // The 8 MB rows never close their brackets. Expecting the nesting message for them shows that
  // the depth check fires before the end of the text is found to be missing, and before the
  // nesting can grow with the input.
  const Row rows[] = {
      {"at the limit", nested(json::maxNestingDepth), true},
      {"objects and arrays at the limit", nested(json::maxNestingDepth - 1, R"({"a":1})"), true},
      {"one deeper", nested(json::maxNestingDepth + 1), false},
      {"an object one deeper", nested(json::maxNestingDepth, R"({"a":1})"), false},
      {"8 MB of opening brackets", std::string(8'388'608, '['), false},
      {"at the limit, after a byte-order mark", bom + nested(json::maxNestingDepth), true},
      {"one deeper, after a byte-order mark", bom + nested(json::maxNestingDepth + 1), false},
      {"8 MB after a byte-order mark", bom + std::string(8'388'608, '['), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ok) {
      EXPECT_NO_THROW(json::parse(row.text));
      continue;
    }
    try {
      json::parse(row.text);
      // ADD_FAILURE records the problem without leaving the function, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_STREQ(error.what(), refusal.c_str());
    }
  }
}

TEST(JsonCodecTest, NonFiniteFloatsCannotBeWritten) {
  auto sample = json::decode<Sample>(kSampleJson);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    sample.d = bad;
    EXPECT_THROW(json::encode(sample), EncodingError);
  }
  // Back to a finite value, so that the float alone is what makes the next encode fail.
  sample.d = 0;
  sample.f = std::numeric_limits<float>::infinity();
  EXPECT_THROW(json::encode(sample), EncodingError);
  sample.f = 0.1f;
  // A float is written with the digits that a float needs; widened to double first, 0.1f would
  // print as 0.10000000149011612. The comma in the search text marks the end of the number.
  EXPECT_NE(json::encode(sample).find("\"f\":0.1,"), std::string::npos);
  EXPECT_EQ(json::decode<Sample>(json::encode(sample)).f, 0.1f);
}

TEST(JsonCodecTest, EnumerationsMatchExactly) {
  // Letter case, a shortened name, a trailing space and the empty string are all refused; nothing
  // is trimmed or folded.
  for (const char* bad : {"HDR10", "Hdr10", "hdr", "hdr10 ", ""}) {
    EXPECT_THROW(json::fromJson<Sample>(sampleWith("range", bad)), DecodingError) << bad;
  }
  EXPECT_THROW(json::fromJson<Sample>(sampleWith("range", 1)), DecodingError);

  EXPECT_EQ(fromString<PeerRole>("controller"), PeerRole::controller);
  // Outside the JSON codec an unknown name gives nullopt rather than an exception.
  EXPECT_EQ(fromString<AccessMode>("FullControl"), std::nullopt);
  EXPECT_EQ(toString(TransportPath::tcpFallback), "tcpFallback");
  EXPECT_EQ(toString(AccessMode::viewOnly), "viewOnly");
  EXPECT_EQ(allCases<VideoColorMode>(), (std::array{VideoColorMode::yuv420, VideoColorMode::yuv444}));
  EXPECT_EQ(allCases<VideoDynamicRange>(), (std::array{VideoDynamicRange::sdr8, VideoDynamicRange::hdr10}));
}

TEST(Base64Test, StrictStandardAlphabetWithPadding) {
  // "+/8=" uses both non-alphanumeric characters of the standard alphabet; "-_8=" spells the same
  // bytes in the URL-safe one and is refused.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } rows[] = {
      {"", Bytes{}},
      {"Zg==", Bytes{'f'}},
      {"Zm8=", Bytes{'f', 'o'}},
      {"Zm9v", Bytes{'f', 'o', 'o'}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"Zg", std::nullopt},        // no padding
      {"Zg=", std::nullopt},       // short padding
      {"Zg===", std::nullopt},     // too much padding
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg=a", std::nullopt},      // "=" inside
      {"Zm 9v", std::nullopt},     // whitespace
      {"Zm9v\n", std::nullopt},
      {"-_8=", std::nullopt},      // URL-safe alphabet
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Base64::decode(row.text), row.bytes) << row.text;
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The lengths run 0, 37, 74, ... 222. Since 37 leaves a remainder of 1 when divided by 3, they
  // pass through all three padding cases: none, two and one "=".
  for (std::size_t n = 0; n < all.size(); n += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(Base64::decode(Base64::encode(part)), part);
  }
  const Bytes key(32, 0xAB);
  const std::string text = Base64::encode(key);
  // 32 bytes make 10 full groups of three and one of two, so 11 groups of four characters, the
  // last ending in a single "=".
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_THROW(json::fromJson<Sample>(sampleWith("bytes", "not base64!")), DecodingError);
}

TEST(TextTest, CanonicalEquivalence) {
  EXPECT_EQ(Text("caf\xC3\xA9"), Text("cafe\xCC\x81"));   // precomposed é vs e + combining acute
  EXPECT_NE(Text("cafe"), Text("caf\xC3\xA9"));
  EXPECT_NE(Text("abc"), Text("abd"));
  // Texts that compare equal must also hash alike, or lookups in hash containers would miss them.
  EXPECT_EQ(std::hash<Text>{}(Text("caf\xC3\xA9")), std::hash<Text>{}(Text("cafe\xCC\x81")));
  std::optional<Text> a = Text("\xE1\x84\x80\xE1\x85\xA1");  // Hangul jamo, composes to U+AC00
  std::optional<Text> b = Text("\xEA\xB0\x80");
  EXPECT_EQ(a, b);
}

TEST(TextTest, InvalidUTF8IsWrittenWithReplacementCharacters) {
  auto sample = json::decode<Sample>(kSampleJson);
  sample.text = std::string("title \xFF\xFE end");
  const std::string written = json::encode(sample);
  const auto back = json::decode<Sample>(written);
  // Each of the two invalid bytes becomes its own U+FFFD, so the text changes but the encoding
  // does not fail.
  EXPECT_EQ(back.text, Text("title \xEF\xBF\xBD\xEF\xBF\xBD end"));
  EXPECT_FALSE(isValidUTF8("\xFF"));
  EXPECT_TRUE(isValidUTF8("\xE4\xBD\xA0\xE5\xA5\xBD"));
}

}  // namespace
}  // namespace kelvarin
