/*
 * Feeds generated tones to AudioEncoder and checks both what it reports and the order in which it
 * reports it. Each test attaches an Output before the first buffer, because configurations and
 * packets arrive through callbacks while encode() runs. The table test uses the Linux codecs and
 * carries the packets on through AudioPayloadDecoder, so the tone is judged after a full round
 * trip. The later tests isolate single rules of set-up, fallback, reset and format, partly with
 * factories that refuse codecs or return fixed bytes. Set-up happens on the first usable buffer
 * and reset() undoes it, so most tests are sequences of encode, inspect, reset, encode.
 */
#include "KelvarinHostKit/AudioEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Fake/RefusingAudioEncoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "Support/AudioAnalysis.h"

namespace kelvarin {
namespace {

using platform::AudioCodecKind;
using testing::toneBuffer;

// At 48 kHz one period is 48 frames, so a buffer of 960 frames holds exactly 20 periods.
constexpr double kTone = 1000;
constexpr float kAmplitude = 0.5f;
constexpr int kBufferFrames = 960;  // what capture delivers: 20 ms

// What the encoder said, in order: configurations and packets.
struct Output {
  // One list for both kinds keeps their relative order, which two separate lists would lose; the
  // tests need it to see that a configuration precedes its packets.
  std::vector<std::variant<AudioConfig, EncodedAudioFrame>> events;

  // The callbacks capture this object's address, so it must stay in place and alive for as long as
  // the encoder may call them.
  void attach(AudioEncoder& encoder) {
    encoder.onAudioConfig = [this](const AudioConfig& config) { events.emplace_back(config); };
    encoder.onEncodedAudio = [this](const EncodedAudioFrame& frame) { events.emplace_back(frame); };
  }
  std::vector<AudioConfig> configs() const {
    std::vector<AudioConfig> out;
    for (const auto& e : events) {
      if (auto* c = std::get_if<AudioConfig>(&e)) out.push_back(*c);
    }
    return out;
  }
  std::vector<EncodedAudioFrame> packets() const {
    std::vector<EncodedAudioFrame> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<EncodedAudioFrame>(&e)) out.push_back(*p);
    }
    return out;
  }
};

// A sampleRate of 0 stands for a capture that reports no rate.
struct Case {
  AudioCodec codec;
  int channels;
  int sampleRate;
};

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// so all three fields go into it.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(toString(info.param.codec)) + "_" + std::to_string(info.param.channels) + "ch_" +
         std::to_string(info.param.sampleRate) + "Hz";
}

class AudioEncoderCodecTable : public ::testing::TestWithParam<Case> {
 protected:
  platform::LinuxAudioEncoderFactory encoders;
  platform::LinuxAudioDecoderFactory decoders;
  ManualClock clock;
  // The fixture is built anew for each case, so the message counts below start from zero.
  testing::LogRecorder log;
};

// Real codecs, no sound server: the announced configuration, its place before the first packet and again
// after a reset, and packets that decode back to the tone.
TEST_P(AudioEncoderCodecTable, AnnouncesItsFormatOnceBeforeThePacketsThatDecodeToTheTone) {
  const Case c = GetParam();
  // Six channels are folded down to two; mono stays mono.
  const int expectedChannels = c.channels >= 2 ? 2 : 1;
  AudioEncoder encoder(c.codec, encoders, clock);
  Output out;
  out.attach(encoder);

  // Runs on across all feeds, the one after the reset included, so the tone keeps its phase from
  // buffer to buffer even if the frequency or buffer size is changed.
  std::uint64_t frame = 0;
  auto feed = [&](int buffers) {
    for (int i = 0; i < buffers; ++i) {
      encoder.encode(toneBuffer(kBufferFrames, c.channels, c.sampleRate, kTone, kAmplitude, frame));
      frame += kBufferFrames;
      // 960 frames at 48 kHz last 20,000 microseconds, so the clock keeps pace with the audio.
      clock.advance(20'000);
    }
  };
  feed(1);
  ASSERT_TRUE(encoder.audioConfig().has_value());  // the first buffer sets the converter up
  if (c.codec == AudioCodec::aacLC) {
    EXPECT_TRUE(out.events.empty()) << "960 frames do not fill a 1,024-frame packet";
  }
  feed(49);  // one second

  const auto configs = out.configs();
  // An assertion that ends the test, since front() below needs an element.
  ASSERT_EQ(configs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AudioConfig>(out.events.front())) << "the configuration comes first";
  const AudioConfig& config = configs.front();
  EXPECT_EQ(config.codec, c.codec);
  EXPECT_EQ(config.sampleRate, 48000);  // a capture without a rate is taken as 48 kHz
  EXPECT_EQ(config.channels, expectedChannels);
  if (c.codec == AudioCodec::opus) {
    EXPECT_EQ(config.bitrate, 96000);
    EXPECT_FALSE(config.magicCookie.has_value());
    EXPECT_EQ(log.count("audio encoder ready: Opus 48000Hz " + std::to_string(expectedChannels) + "ch 96kbps"), 1);
  } else {
    EXPECT_EQ(config.bitrate, 128000);
    // AudioSpecificConfig: AAC-LC (2), 48 kHz (index 3), the channel count (then libavcodec's
    // backward-compatible extension that says there is no SBR).
    ASSERT_TRUE(config.magicCookie.has_value());
    ASSERT_GE(config.magicCookie->size(), 2u);
    EXPECT_EQ((*config.magicCookie)[0], 0x11);
    // The fields are 5 bits of object type, 4 of rate index and 4 of channels, so the last bit of
    // index 3 becomes the top bit here: 0x88 for mono, 0x90 for stereo.
    EXPECT_EQ((*config.magicCookie)[1], 0x80 | (expectedChannels << 3));
    EXPECT_EQ(log.count("audio encoder ready: AAC-LC 48000Hz " + std::to_string(expectedChannels) + "ch 128kbps"), 1);
  }
  EXPECT_EQ(encoder.audioConfig(), config);

  const auto packets = out.packets();
  const int framesPerPacket = c.codec == AudioCodec::opus ? 960 : 1024;
  // For Opus 48,000 / 960 - 2 = 48 packets, for AAC 48,000 / 1,024 = 46, less 2, is 44. The
  // allowance covers audio the encoder still holds back.
  EXPECT_GE(static_cast<int>(packets.size()), 50 * kBufferFrames / framesPerPacket - 2);
  // Built from the announced configuration alone, so a wrong cookie, rate or channel count would
  // show up in the decoded audio.
  AudioPayloadDecoder decoder(decoders, config);
  std::vector<float> decoded;
  std::uint64_t previousTime = 0;
  for (const auto& packet : packets) {
    EXPECT_FALSE(packet.data.empty());
    // Equal times are allowed, because packets completed by the same buffer share one stamp.
    EXPECT_GE(packet.presentationTimeMicros, previousTime);
    previousTime = packet.presentationTimeMicros;
    const auto pcm = decoder.decode(packet.data);
    // Sizes count interleaved samples: a stereo AAC packet gives 1,024 * 2 = 2,048.
    EXPECT_EQ(static_cast<int>(pcm.size()), framesPerPacket * expectedChannels);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  // Past the codec's start-up, every channel carries the tone at about its level.
  for (int ch = 0; ch < expectedChannels; ++ch) {
    auto samples = testing::channel(decoded, expectedChannels, ch);
    // 4,800 samples of one channel are 100 ms.
    samples.erase(samples.begin(), samples.begin() + 4800);
    // The six-channel case gets a lower bar because the fold to stereo need not keep the level of
    // a single channel.
    EXPECT_TRUE(testing::holdsTone(samples, kTone, 48000, c.channels == 6 ? 0.2 : 0.4)) << "channel " << ch;
  }

  // A reset announces the configuration again, before the next packet, even though nothing changed.
  encoder.reset();
  EXPECT_FALSE(encoder.audioConfig().has_value());
  // Emptied so that front() below is the first event after the reset.
  out.events.clear();
  // Ten buffers are 9,600 frames, enough for several AAC packets; a single one would complete none
  // and so announce nothing.
  feed(10);
  ASSERT_FALSE(out.events.empty());
  EXPECT_EQ(out.configs().size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AudioConfig>(out.events.front()));
  EXPECT_EQ(std::get<AudioConfig>(out.events.front()), config);
}

// Both codecs with one, two and six channels, each with and without a capture rate.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioEncoderCodecTable,
                         ::testing::Values(Case{AudioCodec::opus, 1, 0}, Case{AudioCodec::opus, 1, 48000},
                                           Case{AudioCodec::opus, 2, 0}, Case{AudioCodec::opus, 2, 48000},
                                           Case{AudioCodec::opus, 6, 0}, Case{AudioCodec::opus, 6, 48000},
                                           Case{AudioCodec::aacLC, 1, 0}, Case{AudioCodec::aacLC, 1, 48000},
                                           Case{AudioCodec::aacLC, 2, 0}, Case{AudioCodec::aacLC, 2, 48000},
                                           Case{AudioCodec::aacLC, 6, 0}, Case{AudioCodec::aacLC, 6, 48000}),
                         caseName);

TEST(AudioEncoderTest, EveryPacketABufferCompletesComesOutAtOnce) {
  platform::LinuxAudioEncoderFactory encoders;
  // Never advanced in this test, so the time read at the end is also the time of encoding.
  ManualClock clock;
  AudioEncoder encoder(AudioCodec::opus, encoders, clock);
  Output out;
  out.attach(encoder);
  // 100 ms in one buffer holds five 20 ms packets: none may stay behind in the encoder.
  encoder.encode(toneBuffer(4800, 2, 48000, kTone, kAmplitude));
  EXPECT_EQ(out.configs().size(), 1u);
  EXPECT_EQ(out.packets().size(), 5u);
  // Each packet is stamped when it was produced.
  for (const auto& packet : out.packets()) EXPECT_EQ(packet.presentationTimeMicros, clock.nowMicros());
}

TEST(AudioEncoderTest, WithoutOpusFallsBackToAacAndSaysSoAtEachSetUp) {
  platform::LinuxAudioEncoderFactory real;
  platform::RefusingAudioEncoderFactory encoders(real, {AudioCodecKind::opus});
  testing::LogRecorder log;
  AudioEncoder encoder(AudioCodec::opus, encoders);
  Output out;
  out.attach(encoder);
  // Five buffers make 4,800 frames, enough to fill four AAC packets of 1,024.
  for (int i = 0; i < 5; ++i) encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  ASSERT_EQ(out.configs().size(), 1u);
  EXPECT_EQ(out.configs().front().codec, AudioCodec::aacLC);
  EXPECT_EQ(out.configs().front().bitrate, 128000);
  EXPECT_FALSE(out.packets().empty());
  // One message for five buffers: the fallback is settled at set-up and then kept.
  EXPECT_EQ(log.count("libopus Opus encoder unavailable, falling back to AAC-LC"), 1);
  EXPECT_EQ(log.count("audio encoder ready: AAC-LC 48000Hz 2ch 128kbps"), 1);

  // After a reset the preferred codec is tried first again, hence the second message.
  encoder.reset();
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  EXPECT_EQ(log.count("libopus Opus encoder unavailable, falling back to AAC-LC"), 2);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.subsystem, "com.kelvarin.core");
    EXPECT_EQ(entry.category, "audio-encoder");
  }
}

TEST(AudioEncoderTest, PreferredCodecTakesEffectAtTheNextSetUp) {
  platform::LinuxAudioEncoderFactory encoders;
  AudioEncoder encoder(AudioCodec::aacLC, encoders);
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  encoder.setPreferredCodec(AudioCodec::opus);
  // Encoded after the change of preference but before the reset, to show that a running encoder
  // keeps its codec.
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  EXPECT_EQ(encoder.audioConfig()->codec, AudioCodec::aacLC);
  encoder.reset();
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  EXPECT_EQ(encoder.audioConfig()->codec, AudioCodec::opus);
}

TEST(AudioEncoderTest, UnusableBuffersAreDroppedAndSetUpFailuresRetried) {
  platform::LinuxAudioEncoderFactory real;
  platform::RefusingAudioEncoderFactory encoders(real, {AudioCodecKind::opus, AudioCodecKind::aacLC});
  testing::LogRecorder log;
  AudioEncoder encoder(AudioCodec::aacLC, encoders);
  Output out;
  out.attach(encoder);

  encoder.encode(platform::AudioSampleBuffer{.sampleRate = 48000, .channels = 2});  // no samples: ignored
  // The empty buffer names a usable format, yet the factory must not even be asked.
  EXPECT_EQ(encoders.attempts(), 0);
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  EXPECT_EQ(log.count("unable to create AAC-LC libavcodec encoder"), 2);  // tried again with each buffer
  EXPECT_FALSE(encoder.audioConfig().has_value());
  EXPECT_TRUE(out.events.empty());
}

TEST(AudioEncoderTest, TheFirstBufferFixesTheFormatAndOthersAreDropped) {
  platform::LinuxAudioEncoderFactory encoders;
  AudioEncoder encoder(AudioCodec::opus, encoders);
  Output out;
  out.attach(encoder);
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  const auto afterFirst = out.packets().size();
  // Mono bytes read as stereo would be noise at half the length: they are not encoded.
  for (int i = 0; i < 10; ++i) encoder.encode(toneBuffer(kBufferFrames, 1, 48000, kTone, kAmplitude));
  // Had the ten mono buffers been taken as stereo, their 4,800 frames would have made five more
  // packets.
  EXPECT_EQ(out.packets().size(), afterFirst);
  EXPECT_EQ(encoder.audioConfig()->channels, 2);
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  // Dropped buffers leave the encoder usable: the next matching one completes exactly one 20 ms
  // packet.
  EXPECT_EQ(out.packets().size(), afterFirst + 1);
}

// An encoder whose cookie appears only with its first packet, as some converters report it.
class LateCookieFactory final : public platform::AudioEncoderFactory {
 public:
  // Ignores its input and goes by the number of calls, so the test relies on two buffers making
  // two calls; a third call would yield another packet.
  class Backend final : public platform::AudioEncoderBackend {
   public:
    std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t>) override {
      if (++calls_ < 2) return {};
      return {{0xAB, 0xCD}};
    }
    // Empty until the second encode(), so a caller that reads the cookie only at set-up misses it.
    std::vector<std::uint8_t> magicCookie() const override {
      return calls_ >= 2 ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{};
    }

   private:
    int calls_ = 0;
  };
  std::unique_ptr<platform::AudioEncoderBackend> open(const platform::AudioEncoderSettings&) override {
    return std::make_unique<Backend>();
  }
};

TEST(AudioEncoderTest, ACookieThatAppearsWithTheFirstPacketIsTheOneAnnounced) {
  LateCookieFactory encoders;
  AudioEncoder encoder(AudioCodec::aacLC, encoders);
  Output out;
  out.attach(encoder);
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  // The encoder is set up by now, and the empty cookie is reported as none at all.
  EXPECT_FALSE(encoder.audioConfig()->magicCookie.has_value());
  encoder.encode(toneBuffer(kBufferFrames, 2, 48000, kTone, kAmplitude));
  // The announcement waited for the first packet; sent at set-up, it would have lacked the cookie
  // or needed repeating.
  ASSERT_EQ(out.configs().size(), 1u);
  EXPECT_EQ(out.configs().front().magicCookie, (Bytes{1, 2, 3}));
  ASSERT_EQ(out.packets().size(), 1u);
  EXPECT_EQ(out.packets().front().data, (Bytes{0xAB, 0xCD}));
}

}  // namespace
}  // namespace kelvarin
