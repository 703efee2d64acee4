/*
 * Drives a RemoteMicCapturer with a fake microphone and a hand-moved clock, and checks what leaves
 * through its two callbacks: the announced configuration and the timed packets. The fixture starts
 * without a capturer, so a test calls make() first, then start, then speak() once for each buffer.
 * The callbacks append to vectors under a mutex, and the tests read copies of them through
 * announced() and received(). Starting and speaking both end with a flush of the microphone, so
 * results can be counted right after they return.
 */
#include "KelvarinCore/RemoteMicCapturer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinPlatform/Fake/FakeAudioSource.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Fake/RefusingAudioEncoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "Support/AudioAnalysis.h"

namespace kelvarin {
namespace {

using platform::AudioCodecKind;
using testing::eventually;

constexpr double kVoice = 440;

struct Packet {
  Bytes data;
  std::uint64_t time;
};

class RemoteMicCapturerTest : public ::testing::Test {
 protected:
  // Recorded configurations, packets, log lines and the count of spoken frames are not cleared
  // here, so a test that calls this twice sees the totals of both capturers.
  void make(bool preferOpus, std::set<AudioCodecKind> refused = {}) {
    // The old capturer is let go before the factory it was built with is replaced.
    capturer.reset();
    encoders = std::make_unique<platform::RefusingAudioEncoderFactory>(real, std::move(refused));
    capturer = std::make_shared<RemoteMicCapturer>(preferOpus, *encoders, microphone, clock);
    capturer->onAudioConfig = [this](const AudioConfig& config) {
      std::lock_guard lock(mutex);
      configs.push_back(config);
    };
    capturer->onEncodedPacket = [this](const Bytes& data, std::uint64_t time) {
      std::lock_guard lock(mutex);
      packets.push_back({data, time});
    };
  }
  // Starts and waits until the recording runs.
  void startRecording() {
    // The list keeps stopped recordings, so only growth past the earlier count shows that the new
    // one runs; waiting for a non-empty list would pass at once on a second start.
    const auto before = microphone.streams().size();
    capturer->start();
    ASSERT_TRUE(eventually([&] { return microphone.streams().size() > before; }));
    microphone.flush();  // the start finished on the capturer's queue
  }
  std::vector<AudioConfig> announced() {
    std::lock_guard lock(mutex);
    return configs;
  }
  std::vector<Packet> received() {
    std::lock_guard lock(mutex);
    return packets;
  }
  // One buffer of the microphone's voice, after the frames sent so far.
  void speak(int frames) {
    // Starting the tone at the running frame count keeps its phase unbroken from buffer to buffer:
    // after two buffers of 480 frames the third starts at frame 960.
    auto buffer = testing::toneBuffer(frames, 1, 48000, kVoice, 0.5f, spoken);
    spoken += static_cast<std::uint64_t>(frames);
    ASSERT_TRUE(microphone.emit(std::move(buffer)));
    microphone.flush();
  }

  platform::LinuxAudioEncoderFactory real;
  std::unique_ptr<platform::RefusingAudioEncoderFactory> encoders;
  platform::FakeAudioSource microphone;
  ManualClock clock;
  testing::LogRecorder log;
  std::shared_ptr<RemoteMicCapturer> capturer;
  std::mutex mutex;
  std::vector<AudioConfig> configs;
  std::vector<Packet> packets;
  std::uint64_t spoken = 0;
};

TEST_F(RemoteMicCapturerTest, OpusPacketsCarryTheVoiceAndEveryCompletePacketLeavesAtOnce) {
  make(true);
  startRecording();
  const auto streams = microphone.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].queueLabel, "com.kelvarin.audio.mic");
  EXPECT_TRUE(streams[0].spec.voiceProcessing);
  // 960 frames at 48 kHz are 20 ms, the length of one packet.
  EXPECT_EQ(streams[0].spec.framesPerBuffer, 960);
  ASSERT_EQ(announced().size(), 1u);
  const AudioConfig expected{.codec = AudioCodec::opus, .sampleRate = 48000, .channels = 1, .bitrate = 32000};
  EXPECT_EQ(announced()[0], expected);
  EXPECT_EQ(capturer->activeConfig(), expected);
  EXPECT_EQ(log.count("mic capturer started: opus 48kHz mono"), 1);

  for (int i = 0; i < 25; ++i) {
    clock.advance(20'000);
    speak(960);
  }
  EXPECT_EQ(received().size(), 25u);
  // 100 ms in one buffer: five packets at once, all with the time that buffer began processing.
  clock.advance(20'000);
  speak(4800);
  const auto all = received();
  ASSERT_EQ(all.size(), 30u);
  // The clock moves only when a test advances it, so it still shows the time at which the large
  // buffer was handled.
  for (std::size_t i = 25; i < 30; ++i) EXPECT_EQ(all[i].time, clock.nowMicros());

  platform::LinuxAudioDecoderFactory decoders;
  AudioPayloadDecoder decoder(decoders, expected);
  std::vector<float> voice;
  for (const auto& packet : all) {
    const auto pcm = decoder.decode(packet.data);
    EXPECT_EQ(pcm.size(), 960u);
    voice.insert(voice.end(), pcm.begin(), pcm.end());
  }
  // The codec needs a moment to settle, so the first 100 ms (five packets of 960 samples) are left
  // out; 24,000 of the 28,800 samples remain to be checked.
  voice.erase(voice.begin(), voice.begin() + 4800);
  EXPECT_TRUE(testing::holdsTone(voice, kVoice, 48000, 0.4));
}

TEST_F(RemoteMicCapturerTest, WithoutOpusTheAccumulatorCutsPcm16Packets) {
  // Opus is still preferred here, but the factory refuses it, which forces the fallback to pcm16.
  make(true, {AudioCodecKind::opus});
  startRecording();
  const AudioConfig expected{.codec = AudioCodec::pcm16, .sampleRate = 48000, .channels = 1, .bitrate = 768000};
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0], expected);
  EXPECT_FALSE(announced()[0].magicCookie.has_value());
  // No line about the fallback: only the start.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "mic capturer started: pcm16 48kHz mono");

  // 480 mono frames of two bytes each are half of a 1,920-byte packet, so nothing may leave yet.
  speak(480);  // 960 bytes wait
  EXPECT_TRUE(received().empty());
  clock.advance(10'000);
  speak(480);  // completes one packet
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].data.size(), 1920u);
  // A packet carries the time of the buffer that completed it, not of the one that began it 10 ms
  // earlier.
  EXPECT_EQ(received()[0].time, clock.nowMicros());

  clock.advance(10'000);
  speak(1024);  // one packet, 128 bytes left over
  ASSERT_EQ(received().size(), 2u);
  clock.advance(20'000);
  speak(896);  // 128 + 1,792 bytes: exactly one more
  ASSERT_EQ(received().size(), 3u);
  clock.advance(20'000);
  speak(2000);  // two packets from one buffer share its time; 160 bytes stay
  const auto all = received();
  // In total 4,880 frames were spoken, or 9,760 bytes: five packets of 1,920 and the 160 bytes
  // still waiting.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].time, all[4].time);
  EXPECT_EQ(all[3].time, clock.nowMicros());

  // The samples are the voice as signed 16-bit little-endian, in order and without gaps.
  std::vector<float> voice;
  for (const auto& packet : all) {
    ASSERT_EQ(packet.data.size(), 1920u);
    for (std::size_t i = 0; i < packet.data.size(); i += 2) {
      // The low byte comes first, and the cast to a signed type below restores negative samples:
      // bytes 0x00 0xC0 give 0xC000, which is -16384, or -0.5.
      const auto bits = static_cast<std::uint16_t>(packet.data[i] | (packet.data[i + 1] << 8));
      voice.push_back(static_cast<float>(static_cast<std::int16_t>(bits)) / 32768.0f);
    }
  }
  // The reference is made in one piece from frame 0, so a sample lost or repeated at a packet
  // border would shift all that follows and fail the comparison. The tolerance of two 16-bit steps
  // leaves room for rounding.
  const auto reference = testing::toneBuffer(static_cast<int>(voice.size()), 1, 48000, kVoice, 0.5f);
  for (std::size_t i = 0; i < voice.size(); ++i) ASSERT_NEAR(voice[i], reference.sample(i), 2.0 / 32768) << i;
}

TEST_F(RemoteMicCapturerTest, EachStartAnnouncesOnceAndStopKeepsTheConfiguration) {
  make(true);
  capturer->start();
  // The second start follows without waiting, so it may arrive while the first is still under way;
  // either way there must be one recording and one announcement.
  capturer->start();
  ASSERT_TRUE(eventually([&] { return !microphone.streams().empty(); }));
  microphone.flush();
  EXPECT_EQ(announced().size(), 1u);
  EXPECT_EQ(microphone.streams().size(), 1u);

  capturer->stop();
  capturer->stop();
  microphone.flush();
  EXPECT_TRUE(microphone.streams()[0].stopped);
  EXPECT_EQ(log.count("mic capturer stopped"), 1);
  // The configuration outlives the recording, so it can still be read after a stop.
  EXPECT_EQ(capturer->activeConfig()->codec, AudioCodec::opus);
  EXPECT_FALSE(microphone.emitFrames(960)) << "no recording runs";

  startRecording();
  // A restart announces again even though nothing changed, so the receiving side must accept an
  // identical configuration.
  EXPECT_EQ(announced().size(), 2u);
  EXPECT_EQ(announced()[0], announced()[1]);
}

TEST_F(RemoteMicCapturerTest, MissingVoiceProcessingIsLoggedAndRecordingGoesOn) {
  make(true);
  microphone.refuseVoiceProcessing("the sound server has not loaded module-filter-apply");
  startRecording();
  EXPECT_EQ(log.count("echo cancellation unavailable, continuing with standard mic input: the sound server has not "
                      "loaded module-filter-apply"),
            1);
  // The refused attempt leaves no entry in the list: its first stream is already the one opened
  // without voice processing.
  EXPECT_FALSE(microphone.streams()[0].spec.voiceProcessing);
  EXPECT_EQ(announced().size(), 1u);
}

TEST_F(RemoteMicCapturerTest, FailedStartsAreLoggedAndLeaveItStopped) {
  // With pcm16 refused as well there is no codec left to fall back to.
  make(true, {AudioCodecKind::opus, AudioCodecKind::pcm16});
  capturer->start();
  ASSERT_TRUE(eventually([&] { return log.count("unable to build PCM16 mic converter") == 1; }));

  make(true);
  microphone.setInputFormat(std::nullopt);
  capturer->start();
  ASSERT_TRUE(eventually([&] { return log.count("microphone input format unavailable") == 1; }));
  // The input format is restored so that the next failure can come only from starting the stream.
  microphone.setInputFormat(platform::AudioFormat{platform::AudioSampleFormat::float32, 48000, 1});

  microphone.failStart("pa_stream_connect_record failed: No such entity");
  capturer->start();
  ASSERT_TRUE(eventually([&] {
    return log.count("mic capture start failed: pa_stream_connect_record failed: No such entity") == 1;
  }));
  // This covers all three failed starts: a configuration is announced only once a recording runs,
  // even if its encoder could be made.
  EXPECT_TRUE(announced().empty());
  microphone.failStart(std::nullopt);
  startRecording();  // not running, so a later start tries again
  EXPECT_EQ(announced().size(), 1u);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.subsystem, "com.kelvarin.core");
    EXPECT_EQ(entry.category, "mic-capturer");
  }
}

TEST_F(RemoteMicCapturerTest, ARecordingTheServerEndsStopsTheCapturerSoItCanStartAgain) {
  make(true);
  startRecording();
  ASSERT_TRUE(microphone.stopWithError("Connection terminated"));
  microphone.flush();
  EXPECT_EQ(log.count("mic capturer stopped"), 1);
  // There was no call to stop() in between. Had the capturer still counted itself as running, this
  // start would be ignored like a repeated one and no second stream would appear.
  startRecording();
  EXPECT_EQ(microphone.streams().size(), 2u);
  EXPECT_EQ(announced().size(), 2u);
}

}  // namespace
}  // namespace kelvarin
