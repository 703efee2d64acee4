// The Linux codec back ends on their own: the AAC decoder configuration in its two forms, the codecs' limits,
// and conversion between PCM layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "KelvarinPlatform/Linux/AacMagicCookie.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "KelvarinPlatform/Linux/SwrAudioConverter.h"
#include "Support/AudioAnalysis.h"

namespace kelvarin::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An ES descriptor around `asc`, with the optional fields its flags announce.
Bytes esDescriptor(const Bytes& asc, std::uint8_t flags) {
  Bytes decoderConfig{0x40, 0x15, 0, 0, 0, 0, 0, 0x01, 0xF4, 0, 0, 0x01, 0xF4, 0x05, static_cast<std::uint8_t>(asc.size())};
  decoderConfig.insert(decoderConfig.end(), asc.begin(), asc.end());
  Bytes body{0x00, 0x01, flags};
  if (flags & 0x80) body.insert(body.end(), {0x00, 0x02});
  if (flags & 0x40) body.insert(body.end(), {0x03, 'a', 'b', 'c'});
  if (flags & 0x20) body.insert(body.end(), {0x00, 0x03});
  body.push_back(0x04);
  body.insert(body.end(), {0x80, 0x80, static_cast<std::uint8_t>(decoderConfig.size())});  // a padded length
  body.insert(body.end(), decoderConfig.begin(), decoderConfig.end());
  body.insert(body.end(), {0x06, 0x01, 0x02});  // SLConfigDescriptor
  Bytes es{0x03, static_cast<std::uint8_t>(body.size())};
  es.insert(es.end(), body.begin(), body.end());
  return es;
}

TEST(AacMagicCookieTest, FindsTheAudioSpecificConfigBareOrInsideAnEsDescriptor) {
  const Bytes asc{0x11, 0x90, 0x56, 0xE5, 0x00};
  EXPECT_EQ(AacMagicCookie::audioSpecificConfig(asc), asc);
  for (std::uint8_t flags : {0x00, 0x80, 0x40, 0x20, 0xE0}) {
    SCOPED_TRACE(static_cast<int>(flags));
    EXPECT_EQ(AacMagicCookie::audioSpecificConfig(esDescriptor(asc, flags)), asc);
  }
  // Cut anywhere, or with a length that runs past the end, a descriptor yields nothing (and reads nothing
  // beyond its bytes).
  const Bytes whole = esDescriptor(asc, 0xE0);
  for (std::size_t length = 1; length < whole.size() - 3; ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(AacMagicCookie::audioSpecificConfig({whole.data(), length}).has_value());
  }
  EXPECT_FALSE(AacMagicCookie::audioSpecificConfig(Bytes{0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}).has_value());
}

TEST(AacMagicCookieTest, LowComplexityConfigurations) {
  EXPECT_EQ(AacMagicCookie::lowComplexityConfig(48000, 2), (Bytes{0x11, 0x90}));
  EXPECT_EQ(AacMagicCookie::lowComplexityConfig(44100, 1), (Bytes{0x12, 0x08}));
  // A rate outside the table is written out in full behind the escape index 15.
  EXPECT_EQ(AacMagicCookie::lowComplexityConfig(50000, 2), (Bytes{0x17, 0x80, 0x61, 0xA8, 0x10}));
}

TEST(AudioCodecBackendTest, AacDecodesWithOrWithoutItsCookie) {
  LinuxAudioEncoderFactory encoders;
  LinuxAudioDecoderFactory decoders;
  auto encoder = encoders.open({.codec = AudioCodecKind::aacLC,
                                .input = {AudioSampleFormat::float32, 44100, 1},
                                .sampleRate = 44100,
                                .channels = 1,
                                .bitrate = 64000});
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 20; ++i) {
    auto more = encoder->encode(kelvarin::testing::toneBuffer(1024, 1, 44100, 1000, 0.5f, i * 1024ull).data);
    packets.insert(packets.end(), more.begin(), more.end());
  }
  ASSERT_GE(packets.size(), 15u);
  for (const Bytes& cookie : {encoder->magicCookie(), Bytes{}, esDescriptor(encoder->magicCookie(), 0)}) {
    auto decoder = decoders.open({.codec = AudioCodecKind::aacLC, .sampleRate = 44100, .channels = 1, .magicCookie = cookie});
    std::vector<float> out(1024), all;
    for (const auto& packet : packets) {
      const int frames = decoder->decode(packet, out);
      ASSERT_EQ(frames, 1024);
      all.insert(all.end(), out.begin(), out.end());
    }
    all.erase(all.begin(), all.begin() + 4096);
    EXPECT_TRUE(kelvarin::testing::holdsTone(all, 1000, 44100, 0.4));
  }
  // A decoder told stereo gets the mono stream on both channels.
  auto stereo = decoders.open(
      {.codec = AudioCodecKind::aacLC, .sampleRate = 44100, .channels = 2, .magicCookie = encoder->magicCookie()});
  std::vector<float> out(2048);
  EXPECT_EQ(stereo->decode(packets[5], out), 1024);
  EXPECT_NEAR(out[1000], out[1001], 1e-3);
  // Garbage is refused, not played.
  auto decoder = decoders.open({.codec = AudioCodecKind::aacLC, .sampleRate = 44100, .channels = 1});
  EXPECT_THROW(decoder->decode(Bytes(300, 0xFF), out), AudioCodecError);
}

TEST(AudioCodecBackendTest, CodecLimits) {
  LinuxAudioEncoderFactory encoders;
  LinuxAudioDecoderFactory decoders;
  // libopus decodes at 8, 12, 16, 24 and 48 kHz only, and encodes here at 48 kHz.
  for (int rate : {8000, 12000, 16000, 24000, 48000}) {
    EXPECT_NO_THROW(decoders.open({.codec = AudioCodecKind::opus, .sampleRate = rate, .channels = 2})) << rate;
  }
  EXPECT_THROW(decoders.open({.codec = AudioCodecKind::opus, .sampleRate = 44100, .channels = 2}), AudioCodecError);
  EXPECT_THROW(encoders.open({.codec = AudioCodecKind::opus,
                              .input = {AudioSampleFormat::float32, 48000, 2},
                              .sampleRate = 44100,
                              .channels = 2,
                              .bitrate = 96000}),
               AudioCodecError);
  // The AAC encoder knows the standard rates only.
  EXPECT_THROW(encoders.open({.codec = AudioCodecKind::aacLC,
                              .input = {AudioSampleFormat::float32, 50000, 2},
                              .sampleRate = 50000,
                              .channels = 2,
                              .bitrate = 128000}),
               AudioCodecError);
  // An Opus packet of 40 ms does not fit the 20 ms a payload may give.
  auto encoder = encoders.open({.codec = AudioCodecKind::opus,
                                .input = {AudioSampleFormat::float32, 48000, 1},
                                .sampleRate = 48000,
                                .channels = 1,
                                .bitrate = 32000});
  const auto packets = encoder->encode(kelvarin::testing::toneBuffer(960, 1, 48000, 440, 0.5f).data);
  ASSERT_EQ(packets.size(), 1u);
  auto decoder = decoders.open({.codec = AudioCodecKind::opus, .sampleRate = 48000, .channels = 1});
  std::vector<float> small(480);
  EXPECT_THROW(decoder->decode(packets[0], small), AudioCodecError);
}

TEST(AudioCodecBackendTest, ConversionKeepsTheToneAcrossRatesAndLayouts) {
  // 5.1 at 44.1 kHz with the tone on every channel, to stereo at 48 kHz.
  SwrAudioConverter converter({AudioSampleFormat::float32, 44100, 6}, {AudioSampleFormat::float32, 48000, 2});
  EXPECT_FALSE(converter.isPassThrough());
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 10; ++i) {
    converter.convert(kelvarin::testing::toneBuffer(4410, 6, 44100, 1000, 0.1f, i * 4410ull).data, out);
  }
  std::vector<float> samples(out.size() / sizeof(float));
  std::memcpy(samples.data(), out.data(), out.size());
  EXPECT_NEAR(static_cast<double>(samples.size()) / 2, 48000, 200);  // one second, less the resampler's delay
  const auto left = kelvarin::testing::channel(samples, 2, 0);
  EXPECT_TRUE(kelvarin::testing::holdsTone(left, 1000, 48000, 0.1));
  EXPECT_NEAR(kelvarin::testing::zeroCrossingFrequency(left, 48000), 1000, 5);

  SwrAudioConverter same({AudioSampleFormat::float32, 48000, 2}, {AudioSampleFormat::float32, 48000, 2});
  EXPECT_TRUE(same.isPassThrough());
  EXPECT_THROW(SwrAudioConverter({AudioSampleFormat::float32, 0, 2}, {AudioSampleFormat::float32, 48000, 2}),
               AudioCodecError);
}

}  // namespace
}  // namespace kelvarin::platform
