/*
 * Pins how the session set-up payloads are read from and written to JSON, and where they are
 * lenient or strict. Capabilities and Hello fill in defaults for missing fields, while the
 * authentication records insist on their required ones. Wrong types are refused in both groups,
 * with the codec list as the exception: it falls back to H.264. Many checks decode hand-written
 * text, encode the result again and look at which keys appear, since an absent optional must stay
 * absent.
 */
#include <gtest/gtest.h>

#include "KelvarinProtocol/AuthChallenge.h"
#include "KelvarinProtocol/AuthResponse.h"
#include "KelvarinProtocol/AuthResult.h"
#include "KelvarinProtocol/DeviceCapabilities.h"
#include "KelvarinProtocol/Hello.h"

namespace kelvarin {
namespace {

using Codecs = std::vector<VideoCodec>;

TEST(DeviceCapabilitiesTest, EmptyObjectReadsWithDefaults) {
  const auto caps = json::decode<DeviceCapabilities>("{}");
  // This default comes from the reader: a capabilities object built in code starts with an empty
  // codec list.
  EXPECT_EQ(caps.codecs, Codecs{VideoCodec::h264});
  EXPECT_FALSE(caps.supportsAudio || caps.supportsFEC || caps.supportsNACK || caps.supportsTCPFallback ||
               caps.supportsClipboard);
  EXPECT_EQ(caps.supportsRSFEC, std::nullopt);
  EXPECT_EQ(caps.supportsDeviceScreen, std::nullopt);
  EXPECT_EQ(caps.primaryMACAddress, std::nullopt);
}

TEST(DeviceCapabilitiesTest, CodecListIsLenient) {
  // Names match without regard to letter case and include aliases, so HEVC gives h265 and AVC1
  // gives h264. Unknown names are dropped, while order and duplicates are kept. A value that is
  // not a list of strings, or a list with no known name, gives H.264 alone. One number among the
  // names discards the whole list, even a valid h265 beside it.
  const struct {
    const char* codecs;
    Codecs expected;
  } rows[] = {
      {R"(["HEVC","vp9","AVC1","h265"])", {VideoCodec::h265, VideoCodec::h264, VideoCodec::h265}},
      {R"([])", {VideoCodec::h264}},
      {R"(null)", {VideoCodec::h264}},
      {R"("h265")", {VideoCodec::h264}},
      {R"(["h265", 3])", {VideoCodec::h264}},
      {R"(["vp9","vp8"])", {VideoCodec::h264}},
      {R"(["av01","h264","av1"])", {VideoCodec::av1, VideoCodec::h264, VideoCodec::av1}},
      // Names are read again as JSON strings: an escape inside a name is interpreted, a quote drops it.
      {R"(["h26\\u0035", "h2\"65", "av1"])", {VideoCodec::h265, VideoCodec::av1}},
  };
  for (const auto& row : rows) {
    const auto caps = json::decode<DeviceCapabilities>(std::string(R"({"codecs":)") + row.codecs + "}");
    EXPECT_EQ(caps.codecs, row.expected) << row.codecs;
  }
}

TEST(DeviceCapabilitiesTest, FlagsKeepThreeStatesAndRefuseWrongTypes) {
  const auto caps = json::decode<DeviceCapabilities>(
      R"({"supportsAudio":null,"supportsRSFEC":false,"supportsHDR10":true,"primaryMACAddress":""})");
  // A plain flag has no absent state, so null becomes false and is written back as false. An
  // optional flag keeps false apart from absent, and only the absent one loses its key.
  EXPECT_FALSE(caps.supportsAudio);
  EXPECT_EQ(caps.supportsRSFEC, false);
  EXPECT_EQ(caps.supportsHDR10, true);
  EXPECT_EQ(caps.primaryMACAddress, Text(""));

  const Json written = json::parse(json::encode(caps));
  EXPECT_EQ(written["supportsRSFEC"], false);
  EXPECT_FALSE(written.contains("supportsCursorSync"));
  EXPECT_EQ(written["supportsAudio"], false);
  // The default codec filled in while reading is a real value by now, so it appears in the output
  // although the input had no codecs key.
  EXPECT_EQ(written["codecs"], Json::parse(R"(["h264"])"));

  // Leniency ends at wrong types: 1 is not accepted as a boolean, nor 42 as text, nor an array in
  // place of the object.
  for (const char* bad : {R"({"supportsAudio":"yes"})", R"({"supportsRSFEC":1})", R"({"primaryMACAddress":42})",
                          R"([])"}) {
    EXPECT_THROW(json::decode<DeviceCapabilities>(bad), DecodingError) << bad;
  }
}

TEST(DeviceCapabilitiesTest, RoundTripsExceptAnEmptyCodecList) {
  DeviceCapabilities full{.codecs = {VideoCodec::av1, VideoCodec::h264}, .supportsAudio = true,
                          .supportsClipboard = true};
  // An explicit false is set on purpose beside true values, since a writer that dropped false
  // optionals would break the equality below.
  full.supportsWindowShare = false;
  full.supportsTextFocus = true;
  full.primaryMACAddress = "AA:BB:CC:DD:EE:FF";
  EXPECT_EQ(json::decode<DeviceCapabilities>(json::encode(full)), full);

  DeviceCapabilities empty;
  EXPECT_EQ(json::parse(json::encode(empty))["codecs"], Json::array());
  // The empty list is written as an empty array, but the reader replaces it with H.264, so this
  // one value does not survive a round trip.
  EXPECT_NE(json::decode<DeviceCapabilities>(json::encode(empty)), empty);
}

TEST(HelloTest, LenientReaderFillsDefaults) {
  // The role is the one field without a default. The others fall back to placeholder text or to
  // absent.
  const auto hello = json::decode<Hello>(R"({"role":"controller"})");
  EXPECT_EQ(hello.role, PeerRole::controller);
  EXPECT_EQ(hello.deviceName, "Unknown");
  EXPECT_EQ(hello.platform, "Unknown");
  EXPECT_EQ(hello.appVersion, "unknown");
  EXPECT_EQ(hello.mediaPort, std::nullopt);
  EXPECT_EQ(hello.capabilities, std::nullopt);
  // The placeholder texts are written out like ordinary values, while the absent port and
  // capabilities leave no key.
  EXPECT_EQ(json::parse(json::encode(hello)),
            Json::parse(R"({"role":"controller","deviceName":"Unknown","platform":"Unknown","appVersion":"unknown"})"));

  // An empty capabilities object is present, not absent, so it is read with its own defaults. A
  // null device name counts as missing.
  const auto withCaps = json::decode<Hello>(R"({"role":"controlled","deviceName":null,"capabilities":{}})");
  ASSERT_TRUE(withCaps.capabilities.has_value());
  EXPECT_EQ(withCaps.capabilities->codecs, Codecs{VideoCodec::h264});
  EXPECT_EQ(withCaps.deviceName, "Unknown");

  EXPECT_EQ(json::decode<Hello>(R"({"role":"controller","mediaPort":65535})").mediaPort, 65535);
  // A missing or misspelled role is refused, including one that differs only in case. The port
  // must fit 16 bits, so 65535 is read while 65536 and -1 are not. A wrong type never falls back
  // to a default.
  for (const char* bad : {R"({})", R"({"role":"Controller"})", R"({"role":"viewer"})",
                          R"({"role":"controller","deviceName":5})", R"({"role":"controller","mediaPort":65536})",
                          R"({"role":"controller","mediaPort":-1})", R"({"role":"controller","capabilities":[]})"}) {
    EXPECT_THROW(json::decode<Hello>(bad), DecodingError) << bad;
  }
}

TEST(AuthPayloadsTest, StrictReadersAndBase64Fields) {
  const AuthChallenge challenge{.nonce = Bytes(32, 7), .hostPublicKey = Bytes(32, 9), .requiresAccessCode = true,
                                .hostDeviceName = "Mac"};
  const Json written = json::parse(json::encode(challenge));
  // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups, so 44
  // characters. The last group has 2 bytes and therefore ends in one equals sign.
  EXPECT_EQ(written["nonce"].get<std::string>().size(), 44u);
  EXPECT_EQ(written["nonce"].get<std::string>().back(), '=');
  EXPECT_FALSE(written.contains("hostDeviceID"));
  EXPECT_EQ(json::decode<AuthChallenge>(json::encode(challenge)), challenge);
  // The nonce has a valid base64 length but uses characters outside the alphabet, so it must be
  // refused.
  EXPECT_THROW(json::decode<AuthChallenge>(
                   R"({"nonce":"@@@@","hostPublicKey":"","requiresAccessCode":true,"hostDeviceName":"x"})"),
               DecodingError);

  const AuthResponse response{.clientPublicKey = Bytes(32, 1), .accessCodeProof = Bytes(32, 2),
                              .requestedAccess = AccessMode::viewOnly, .deviceName = "c", .platform = "macOS",
                              .capabilities = {.codecs = {VideoCodec::h264}}};
  EXPECT_EQ(json::decode<AuthResponse>(json::encode(response)), response);
  Json noCaps = json::parse(json::encode(response));
  // The capabilities reader accepts an empty object, but AuthResponse still requires the key
  // itself.
  noCaps.erase("capabilities");
  EXPECT_THROW(json::fromJson<AuthResponse>(noCaps), DecodingError);

  // Even a refusal carries the granted access, the session and the host capabilities. Only the
  // reason may be left out, and it then reads as absent.
  const char* refused =
      R"({"accepted":false,"grantedAccess":"viewOnly","sessionID":0,"hostCapabilities":{"codecs":["h264"]}})";
  const auto result = json::decode<AuthResult>(refused);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, std::nullopt);
  for (const char* key : {"grantedAccess", "sessionID", "hostCapabilities"}) {
    // The text is parsed afresh for each key, so exactly one field is missing at a time and the
    // failure can be tied to it.
    Json missing = json::parse(refused);
    missing.erase(key);
    EXPECT_THROW(json::fromJson<AuthResult>(missing), DecodingError) << key;
  }
  Json bigSession = json::parse(refused);
  // This is 2^32, one more than an unsigned 32-bit integer can hold. It must be refused, because
  // cutting it to 32 bits would turn it into session 0.
  bigSession["sessionID"] = 4294967296;
  EXPECT_THROW(json::fromJson<AuthResult>(bigSession), DecodingError);
}

}  // namespace
}  // namespace kelvarin
