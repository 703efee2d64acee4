/*
 * Checks how the stream's message structs are read from JSON and written back, and where reading
 * must refuse. Most checks decode a literal text, then compare a field, the whole struct or the
 * re-encoded JSON; refusals must surface as DecodingError. Optional fields get particular care:
 * absent and null both read as nullopt, while a present but empty value stays distinct. The tests
 * share no state and can run in any order; expectRewrite is their one common helper.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/DeviceScreenRequest.h"
#include "KelvarinProtocol/DeviceScreenStatus.h"
#include "KelvarinProtocol/HostTelemetry.h"
#include "KelvarinProtocol/KeyframeRequest.h"
#include "KelvarinProtocol/MediaFallbackNotice.h"
#include "KelvarinProtocol/NackRequest.h"
#include "KelvarinProtocol/QoSReport.h"
#include "KelvarinProtocol/ScreenshotPayload.h"
#include "KelvarinProtocol/ScreenshotRequest.h"
#include "KelvarinProtocol/SessionClosedNotice.h"
#include "KelvarinProtocol/StreamInfo.h"
#include "KelvarinProtocol/StreamRequest.h"
#include "KelvarinProtocol/TimingProbe.h"
#include "KelvarinProtocol/VideoConfig.h"

namespace kelvarin {
namespace {

// Reads `text` as T and writes it back: the written JSON must equal `expected` (as JSON values).
template <class T>
void expectRewrite(const char* text, const char* expected) {
  const T value = json::decode<T>(text);
  // Compares parsed values, so spacing in the written text does not matter. A key missing from
  // `expected` must not be written at all, not even as null.
  EXPECT_EQ(json::parse(json::encode(value)), Json::parse(expected)) << text;
  // Catches a field that encoding loses while `expected` leaves it out too. It needs T's
  // operator==, so a value holding NaN could not pass here.
  EXPECT_EQ(json::decode<T>(json::encode(value)), value) << text;
}

TEST(VideoCodecTest, LenientReaderAcceptsAliasesInAnyCase) {
  const struct {
    const char* text;
    VideoCodec codec;
  } accepted[] = {{"HEVC", VideoCodec::h265}, {"Hvc1", VideoCodec::h265}, {"H265", VideoCodec::h265},
                  {"AVC", VideoCodec::h264},  {"AVC1", VideoCodec::h264}, {"h264", VideoCodec::h264},
                  {"AV01", VideoCodec::av1},  {"av1", VideoCodec::av1}};
  for (const auto& row : accepted) EXPECT_EQ(json::fromJson<VideoCodec>(row.text), row.codec) << row.text;

  // Only case is forgiven: the dot in "h.264" and the trailing space in "h264 " are not stripped.
  // "VP9" is listed beside "vp9" because the error message must quote the text in lower case.
  for (const char* text : {"h.264", "vp9", "", "h264 ", "VP9"}) {
    try {
      json::fromJson<VideoCodec>(text);
      // Reached only when nothing was thrown; it records a failure without ending the loop, so the
      // remaining texts are still tried.
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      std::string lower(text);
      // The cast to unsigned char matters because std::tolower is undefined for negative values
      // other than EOF, and plain char may be signed.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(std::string(e.what()), "unknown video codec " + lower);
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
  }
  // A JSON number is refused even though its digits resemble a codec name.
  EXPECT_THROW(json::fromJson<VideoCodec>(264), DecodingError);
  // Aliases exist on the reading side only: "avc1" comes back out as the canonical "h264", with
  // the quotes of a JSON string.
  EXPECT_EQ(json::dump(json::toJson(json::fromJson<VideoCodec>("avc1"))), "\"h264\"");
  // Outside JSON only the exact raw texts are codecs.
  EXPECT_EQ(fromString<VideoCodec>("hevc"), std::nullopt);
  EXPECT_EQ(fromString<VideoCodec>("h265"), VideoCodec::h265);
}

TEST(StreamSetupPayloadsTest, StreamInfoVideoConfigAudioConfig) {
  expectRewrite<StreamInfo>(
      R"({"displayID":1,"displayName":"Built-in","width":1920,"height":1080,"scaleFactor":2,"frameRate":60})",
      R"({"displayID":1,"displayName":"Built-in","width":1920,"height":1080,"scaleFactor":2.0,"frameRate":60})");
  const auto nullCodec = json::decode<StreamInfo>(
      R"({"displayID":1,"displayName":"x","width":1,"height":1,"scaleFactor":1,"frameRate":1,"codec":null})");
  EXPECT_EQ(nullCodec.codec, std::nullopt);
  // An optional codec may be absent or null, but an unknown name fails the whole decode instead of
  // turning into nullopt.
  EXPECT_THROW(json::decode<StreamInfo>(R"({"displayID":1,"displayName":"x","width":1,"height":1,)"
                                        R"("scaleFactor":1,"frameRate":1,"codec":"vp9"})"),
               DecodingError);
  EXPECT_THROW(json::decode<StreamInfo>(R"({"displayID":-1,"displayName":"x","width":1,"height":1,)"
                                        R"("scaleFactor":1,"frameRate":1})"),
               DecodingError);

  expectRewrite<VideoConfig>(
      R"({"codec":"HEVC","width":1280,"height":720,"nalUnitHeaderLength":4,"parameterSets":[],"frameRate":60})",
      R"({"codec":"h265","width":1280,"height":720,"nalUnitHeaderLength":4,"parameterSets":[],"frameRate":60})");
  // Parameter sets travel as base64: "Z0I=" is the bytes 67 42 and "aM4=" is 68 ce, and their
  // order is kept.
  const auto config = json::decode<VideoConfig>(
      R"({"codec":"h264","width":2,"height":2,"nalUnitHeaderLength":4,"parameterSets":["Z0I=","aM4="],"frameRate":30})");
  EXPECT_EQ(config.parameterSets, (std::vector<Bytes>{{0x67, 0x42}, {0x68, 0xce}}));
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold; it must be refused, not
  // wrapped to a negative length.
  EXPECT_THROW(json::decode<VideoConfig>(R"({"codec":"h264","width":2,"height":2,"nalUnitHeaderLength":2147483648,)"
                                         R"("parameterSets":[],"frameRate":30})"),
               DecodingError);

  // A missing cookie and an empty one are different values, and equality has to keep them apart.
  const auto noCookie = json::decode<AudioConfig>(R"({"codec":"opus","sampleRate":48000,"channels":1,"bitrate":32000})");
  const auto emptyCookie =
      json::decode<AudioConfig>(R"({"codec":"opus","sampleRate":48000,"channels":1,"bitrate":32000,"magicCookie":""})");
  EXPECT_EQ(noCookie.magicCookie, std::nullopt);
  EXPECT_EQ(emptyCookie.magicCookie, Bytes{});
  EXPECT_NE(noCookie, emptyCookie);
  AudioConfig otherRate = noCookie;
  otherRate.sampleRate = 44100;
  EXPECT_NE(otherRate, noCookie);
  // Audio codec names are matched with their case, unlike the video codec aliases.
  EXPECT_THROW(json::decode<AudioConfig>(R"({"codec":"OPUS","sampleRate":48000,"channels":1,"bitrate":1})"),
               DecodingError);

  // JSON has no notation for NaN, so encoding throws instead of writing something a reader could
  // not take back.
  AudioConfig nan = noCookie;
  nan.sampleRate = std::nan("");
  EXPECT_THROW(json::encode(nan), EncodingError);
  EXPECT_NE(nan, nan);  // a NaN field is equal to nothing
}

TEST(StreamRequestPayloadsTest, StreamRequest) {
  expectRewrite<StreamRequest>(R"({"maxWidth":1920,"maxHeight":1080,"maxFrameRate":60,"maxBitrate":0})",
                               R"({"maxWidth":1920,"maxHeight":1080,"maxFrameRate":60,"maxBitrate":0})");
  // Deliberately left open after the last comma: each use appends one more field and the closing
  // brace.
  const std::string base = R"({"maxWidth":1,"maxHeight":1,"maxFrameRate":1,"maxBitrate":1,)";
  EXPECT_EQ(json::decode<StreamRequest>(base + R"("preferredCodec":"HEVC"})").preferredCodec, VideoCodec::h265);
  EXPECT_EQ(json::decode<StreamRequest>(base + R"("preferredCodec":"AVC1"})").preferredCodec, VideoCodec::h264);
  EXPECT_EQ(json::decode<StreamRequest>(base + R"("preferredCodec":null})").preferredCodec, std::nullopt);
  // The message is the same as for a bare codec, while path() adds which field of the request was
  // at fault.
  try {
    json::decode<StreamRequest>(base + R"("preferredCodec":"vp9"})");
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_STREQ(e.what(), "unknown video codec vp9");
    EXPECT_EQ(e.path(), "preferredCodec");
  }
  EXPECT_THROW(json::decode<StreamRequest>(base + R"("colorMode":"YUV444"})"), DecodingError);
  // A bad value inside the nested object fails the whole request; deviceScreen is not silently
  // dropped.
  EXPECT_THROW(json::decode<StreamRequest>(base + R"("deviceScreen":{"kind":"watch","widthPoints":1,"heightPoints":1}})"),
               DecodingError);
  const auto phone =
      json::decode<StreamRequest>(base + R"("deviceScreen":{"kind":"phone","widthPoints":390,"heightPoints":844}})");
  // ASSERT, not EXPECT: the next line dereferences the optional, so the test must stop here if it
  // is empty.
  ASSERT_TRUE(phone.deviceScreen.has_value());
  EXPECT_EQ(phone.deviceScreen->scale, std::nullopt);

  StreamRequest a = json::decode<StreamRequest>(base + "\"enableAudio\":true}");
  StreamRequest b = a;
  // The copy differs in this one flag, so the inequality shows that the flag takes part in
  // comparison.
  b.restoreResolutionOnDisconnect = true;
  EXPECT_NE(a, b);
}

TEST(StreamRequestPayloadsTest, TimingNackFallbackTelemetryQoS) {
  expectRewrite<TimingProbe>(R"({"sequence":0,"sentAtMicros":123})", R"({"sequence":0,"sentAtMicros":123})");
  // 4294967295 is the largest 32-bit frame ID, and an empty chunk list is still written as [].
  expectRewrite<NackRequest>(R"({"frameID":4294967295,"missingChunks":[]})",
                             R"({"frameID":4294967295,"missingChunks":[]})");
  EXPECT_EQ(json::decode<NackRequest>(R"({"frameID":1,"missingChunks":[0,65535]})").missingChunks,
            (std::vector<std::uint16_t>{0, 65535}));
  // Each text breaks one rule: a chunk index one past 16 bits, a negative frame ID, a frame ID one
  // past 32 bits, and an object where the list belongs.
  for (const char* bad : {R"({"frameID":1,"missingChunks":[65536]})", R"({"frameID":-1,"missingChunks":[]})",
                          R"({"frameID":4294967296,"missingChunks":[]})", R"({"frameID":1,"missingChunks":{}})"}) {
    EXPECT_THROW(json::decode<NackRequest>(bad), DecodingError) << bad;
  }
  expectRewrite<MediaFallbackNotice>(R"({"path":"tcpFallback","reason":"UDP unreachable"})",
                                     R"({"path":"tcpFallback","reason":"UDP unreachable"})");
  EXPECT_THROW(json::decode<MediaFallbackNotice>(R"({"path":"tcp","reason":""})"), DecodingError);
  EXPECT_THROW(json::decode<KeyframeRequest>(R"({"lastReceivedFrameID":3})"), DecodingError);

  const char* telemetry = R"({"encodeP50Millis":1,"encodeP90Millis":2,"encodeP99Millis":3,"targetBitrateBps":4,)"
                          R"("targetFrameRate":60,"resolutionScale":1,"fecEnabled":true,"nackRetransmits":0})";
  // Shows that the full text decodes, so the later throw can only come from the erased key.
  EXPECT_NO_THROW(json::decode<HostTelemetry>(telemetry));
  Json noFec = json::parse(telemetry);
  noFec.erase("fecEnabled");
  EXPECT_THROW(json::fromJson<HostTelemetry>(noFec), DecodingError);

  const auto qos = json::decode<QoSReport>(
      R"({"receivedFrames":1,"decodedFrames":1,"droppedFrames":0,"averageDecodeMillis":1.5,)"
      R"("averageEndToEndMillis":20,"roundTripMillis":3,"bytesPerSecond":1000,"requestedBitrate":0})");
  // Measurements that were not sent read as nullopt, which keeps them distinct from a reported 0.
  EXPECT_EQ(qos.packetLossRate, std::nullopt);
  EXPECT_EQ(qos.jitterMillis, std::nullopt);
  EXPECT_THROW(json::decode<QoSReport>(R"({"receivedFrames":-1,"decodedFrames":1,"droppedFrames":0,)"
                                       R"("averageDecodeMillis":1,"averageEndToEndMillis":1,"roundTripMillis":1,)"
                                       R"("bytesPerSecond":1,"requestedBitrate":0})"),
               DecodingError);
}

TEST(DeviceScreenPayloadsTest, RequestStatusNoticeScreenshot) {
  const DeviceScreenRequest phone{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};
  // scale was never set, so no "scale" key may appear; reading an explicit null must give the same
  // struct.
  EXPECT_EQ(json::parse(json::encode(phone)), Json::parse(R"({"kind":"phone","widthPoints":390.0,"heightPoints":844.0})"));
  EXPECT_EQ(json::decode<DeviceScreenRequest>(R"({"kind":"phone","widthPoints":390,"heightPoints":844,"scale":null})"),
            phone);
  EXPECT_THROW(json::decode<DeviceScreenRequest>(R"({"kind":"Phone","widthPoints":1,"heightPoints":1})"), DecodingError);
  EXPECT_TRUE(phone.isPortrait());
  // A square counts as portrait, so the height only has to reach the width. With a NaN width the
  // comparison is false and the screen is not portrait.
  EXPECT_TRUE((DeviceScreenRequest{.widthPoints = 500, .heightPoints = 500}).isPortrait());
  EXPECT_FALSE((DeviceScreenRequest{.widthPoints = 844, .heightPoints = 390}).isPortrait());
  EXPECT_FALSE((DeviceScreenRequest{.widthPoints = std::nan(""), .heightPoints = 390}).isPortrait());

  // Compares the exact text, which also shows that the unset displayID is left out.
  EXPECT_EQ(json::encode(DeviceScreenStatus{.active = false}), R"({"active":false})");
  EXPECT_THROW(json::decode<DeviceScreenStatus>(R"({"active":true,"displayID":4294967296})"), DecodingError);

  EXPECT_THROW(json::decode<SessionClosedNotice>(R"({"reason":"bye"})"), DecodingError);
  EXPECT_EQ(json::decode<ScreenshotRequest>(R"({"id":7})").id, 7u);

  // A failed screenshot carries an error and no jpeg key; the non-ASCII message must survive
  // encoding unchanged.
  const ScreenshotPayload failed{.id = 3, .width = 0, .height = 0, .error = "截图编码失败"};
  EXPECT_EQ(json::parse(json::encode(failed)),
            Json::parse(R"({"id":3,"width":0,"height":0,"error":"截图编码失败"})"));
  ScreenshotPayload a{.id = 1, .jpeg = Bytes{1, 2, 3}, .width = 1, .height = 1};
  ScreenshotPayload b = a;
  // Changes only b's bytes. Once both images are reset the structs are equal again, so the jpeg
  // content was the sole difference.
  b.jpeg->back() = 4;
  EXPECT_NE(a, b);
  a.jpeg.reset();
  b.jpeg.reset();
  EXPECT_EQ(a, b);
  // Text that is not base64 must throw, not yield an empty or partial image.
  EXPECT_THROW(json::decode<ScreenshotPayload>(R"({"id":1,"jpeg":"***","width":0,"height":0})"), DecodingError);
}

}  // namespace
}  // namespace kelvarin
