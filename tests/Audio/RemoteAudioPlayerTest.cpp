#include "KelvarinCore/RemoteAudioPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "KelvarinHostKit/AudioEncoder.h"
#include "KelvarinPlatform/Fake/FakeAudioSink.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "Support/AudioAnalysis.h"

namespace kelvarin {
namespace {

using testing::eventually;
using testing::pcmBlock;

AudioConfig pcm16Config(std::int64_t channels, double sampleRate = 48000) {
  return {.codec = AudioCodec::pcm16, .sampleRate = sampleRate, .channels = channels, .bitrate = 768000};
}

class RemoteAudioPlayerTest : public ::testing::Test {
 protected:
  platform::LinuxAudioDecoderFactory decoders;
  std::shared_ptr<platform::FakeAudioSink> sink = std::make_shared<platform::FakeAudioSink>();
  testing::LogRecorder log;
  std::shared_ptr<RemoteAudioPlayer> player = std::make_shared<RemoteAudioPlayer>(decoders, sink);

  // The player works in call order: once a later payload was written, everything before it was handled.
  void awaitWrites(std::size_t count) {
    ASSERT_TRUE(eventually([&] { return sink->writeCount() >= count; })) << sink->writeCount() << " writes";
  }
};

TEST_F(RemoteAudioPlayerTest, Pcm16BlocksBecomeWholeFramesOfTheirChannelLayout) {
  struct Case {
    std::int64_t channels;
    std::size_t payloadBytes;
    int openedChannels;
    std::size_t frames;
  };
  // 3,841 bytes of stereo hold 960 frames, the last byte is ignored; no channels is mono; six channels are
  // read as stereo, each payload giving length ÷ 4 frames.
  for (const Case c : {Case{2, 3841, 2, 960}, Case{0, 1920, 1, 960}, Case{6, 4000, 2, 1000}}) {
    SCOPED_TRACE(c.channels);
    const std::size_t writesBefore = sink->writeCount();
    const std::string ready = "audio player ready: pcm16 48000Hz " + std::to_string(c.openedChannels) + "ch";
    const int readyBefore = log.count(ready);
    player->configure(pcm16Config(c.channels));
    player->enqueue(pcmBlock(c.payloadBytes, 16384));
    awaitWrites(writesBefore + 1);
    ASSERT_FALSE(sink->opens().empty());
    EXPECT_EQ(sink->opens().back().spec.channels, c.openedChannels);
    EXPECT_EQ(sink->opens().back().spec.sampleRate, 48000);
    EXPECT_EQ(sink->waitingFrames(), c.frames);
    const auto written = sink->written();
    EXPECT_FLOAT_EQ(written.back(), 0.5f);
    EXPECT_EQ(log.count(ready), readyBefore + 1);
  }
}

TEST_F(RemoteAudioPlayerTest, PayloadsBeforeAConfigurationAreDroppedNotKept) {
  player->enqueue(pcmBlock(1920, 1000));
  player->enqueue(Bytes{});  // ignored before it reaches the queue
  player->configure(pcm16Config(1));
  player->enqueue(pcmBlock(1920, 2000));
  awaitWrites(1);
  EXPECT_EQ(sink->writeCount(), 1u);
  EXPECT_FLOAT_EQ(sink->written().front(), 2000.0f / 32768.0f);
}

TEST_F(RemoteAudioPlayerTest, AnIdenticalConfigurationChangesNothingAndACookieChangeRestarts) {
  platform::LinuxAudioEncoderFactory encoders;
  AudioEncoder encoder(AudioCodec::aacLC, encoders);
  std::optional<AudioConfig> config;
  std::vector<Bytes> packets;
  encoder.onAudioConfig = [&](const AudioConfig& c) { config = c; };
  encoder.onEncodedAudio = [&](const EncodedAudioFrame& frame) { packets.push_back(frame.data); };
  for (int i = 0; i < 10; ++i) encoder.encode(testing::toneBuffer(960, 2, 48000, 1000, 0.5f, i * 960ull));
  ASSERT_TRUE(config.has_value());

  player->configure(*config);
  player->enqueue(packets[0]);
  awaitWrites(1);
  player->configure(*config);  // the host re-announces it: playback goes on, nothing is discarded
  player->enqueue(packets[1]);
  awaitWrites(2);
  EXPECT_EQ(sink->opens().size(), 1u);
  EXPECT_FALSE(sink->opens().back().closed);
  EXPECT_EQ(sink->waitingFrames(), 2048u);

  // The same stream with its configuration wrapped in an MPEG-4 ES descriptor, as another peer's converter
  // sends it: only the cookie differs, which restarts playback.
  const Bytes& asc = *config->magicCookie;
  Bytes wrapped{0x03, static_cast<std::uint8_t>(3 + 2 + 13 + 2 + asc.size() + 3), 0x00, 0x00, 0x00,
                0x04, static_cast<std::uint8_t>(13 + 2 + asc.size()), 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0x05, static_cast<std::uint8_t>(asc.size())};
  wrapped.insert(wrapped.end(), asc.begin(), asc.end());
  wrapped.insert(wrapped.end(), {0x06, 0x01, 0x02});
  AudioConfig rewrapped = *config;
  rewrapped.magicCookie = wrapped;
  player->configure(rewrapped);
  player->enqueue(packets[2]);
  awaitWrites(3);
  ASSERT_EQ(sink->opens().size(), 2u);
  EXPECT_TRUE(sink->opens().front().closed);
  EXPECT_EQ(sink->waitingFrames(), 1024u);  // what was queued went with the restart
}

TEST_F(RemoteAudioPlayerTest, MutingStopsDecodingAndSilencesTheOutput) {
  player->setVolume(0.8f);
  player->configure(pcm16Config(1));
  player->setMuted(true);
  player->enqueue(pcmBlock(1920, 1000));  // not decoded while muted
  player->setMuted(false);
  player->enqueue(pcmBlock(1920, 3000));
  awaitWrites(1);
  EXPECT_EQ(sink->writeCount(), 1u);
  EXPECT_FLOAT_EQ(sink->written().front(), 3000.0f / 32768.0f);
  EXPECT_FALSE(player->isMuted());
  // Volume 0.8 applied, then 0.8 again at configuration, 0 while muted, then back to 0.8.
  EXPECT_EQ(sink->volumes(), (std::vector<float>{0.8f, 0.8f, 0.0f, 0.8f}));
}

TEST_F(RemoteAudioPlayerTest, QueuedPlaybackIsCappedByDroppingTheOldest) {
  player->configure(pcm16Config(1));
  // Twenty 20 ms blocks arrive at once after a stall; the device plays nothing meanwhile.
  for (int i = 1; i <= 20; ++i) player->enqueue(pcmBlock(1920, static_cast<std::int16_t>(i * 100)));
  awaitWrites(20);
  const std::size_t capFrames = RemoteAudioPlayer::maximumQueuedMicros * 48000 / 1'000'000;
  // The oldest are dropped just after the last write.
  ASSERT_TRUE(eventually([&] { return sink->waitingFrames() == capFrames; })) << sink->waitingFrames() << " frames";
  // What is left is the newest 200 ms: the last ten blocks, in order.
  const auto waiting = sink->play(capFrames);
  EXPECT_FLOAT_EQ(waiting.front(), 1100.0f / 32768.0f);
  EXPECT_FLOAT_EQ(waiting.back(), 2000.0f / 32768.0f);
}

TEST_F(RemoteAudioPlayerTest, ConfigurationFailuresLeaveItStoppedUntilOneSucceeds) {
  struct Case {
    AudioConfig config;
    std::string line;
  };
  AudioConfig opusAt44k{.codec = AudioCodec::opus, .sampleRate = 44100, .channels = 2, .bitrate = 96000};
  AudioConfig brokenCookie{.codec = AudioCodec::aacLC, .sampleRate = 48000, .channels = 2, .bitrate = 128000};
  brokenCookie.magicCookie = Bytes{0x03, 0x7F};  // an ES descriptor cut short
  std::vector<Case> cases;
  cases.push_back({pcm16Config(2, std::nan("")), "failed to create output sound format"});
  cases.push_back({pcm16Config(2, 1e300), "failed to create output sound format"});
  cases.push_back({pcm16Config(2, 4000), "failed to create output sound format"});
  cases.push_back({opusAt44k, "failed to create audio decoder for opus"});  // libopus decodes to 48 kHz and below
  cases.push_back({brokenCookie, "failed to create audio decoder for aacLC"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int before = log.count(c.line);
    player->configure(c.config);
    player->enqueue(pcmBlock(1920, 100));
    ASSERT_TRUE(eventually([&] { return log.count(c.line) == before + 1; }));
  }
  EXPECT_TRUE(sink->opens().empty());

  sink->failOpen("pa_stream_connect_playback failed: No such entity");
  player->configure(pcm16Config(2));
  ASSERT_TRUE(eventually([&] {
    return log.count("audio playback start failed: pa_stream_connect_playback failed: No such entity") == 1;
  }));
  player->enqueue(pcmBlock(1920, 100));
  sink->failOpen(std::nullopt);
  player->configure(pcm16Config(2));  // the same configuration tries again: the player is not started
  player->enqueue(pcmBlock(1920, 200));
  awaitWrites(1);
  EXPECT_EQ(sink->writeCount(), 1u);
  EXPECT_FLOAT_EQ(sink->written().front(), 200.0f / 32768.0f);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.subsystem, "com.kelvarin.core");
    EXPECT_EQ(entry.category, "audio");
  }
}

TEST_F(RemoteAudioPlayerTest, StopDiscardsWhatWaitsAndDropsLaterPayloads) {
  player->configure(pcm16Config(1));
  player->enqueue(pcmBlock(1920, 100));
  awaitWrites(1);
  player->stop();
  player->enqueue(pcmBlock(1920, 100));
  ASSERT_TRUE(eventually([&] { return !sink->isOpen(); }));
  player->configure(pcm16Config(1));
  player->enqueue(pcmBlock(1920, 300));
  awaitWrites(2);
  EXPECT_EQ(sink->writeCount(), 2u);
  EXPECT_EQ(sink->waitingFrames(), 960u);
}

// A sink whose next open waits until the test lets it go on, holding up the player's queue meanwhile.
class HeldOpenSink final : public platform::AudioSink {
 public:
  explicit HeldOpenSink(std::shared_ptr<platform::FakeAudioSink> inner) : inner_(std::move(inner)) {}
  void holdNextOpen() {
    std::lock_guard guard(mutex_);
    holding_ = true;
    entered_ = false;
  }
  bool openEntered() {
    std::lock_guard guard(mutex_);
    return entered_;
  }
  void release() {
    std::lock_guard guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  std::vector<platform::AudioOutputDevice> outputDevices() override { return inner_->outputDevices(); }
  std::unique_ptr<platform::VirtualAudioDevice> createVirtualMicrophone(
      const platform::VirtualMicrophoneSpec& spec) override {
    return inner_->createVirtualMicrophone(spec);
  }
  void open(const platform::AudioPlaybackSpec& spec) override {
    {
      std::unique_lock guard(mutex_);
      entered_ = true;
      changed_.wait(guard, [&] { return !holding_; });
    }
    inner_->open(spec);
  }
  bool isOpen() const override { return inner_->isOpen(); }
  void write(std::span<const float> interleaved) override { inner_->write(interleaved); }
  std::uint64_t queuedMicros() const override { return inner_->queuedMicros(); }
  void discardOldest(std::uint64_t micros) override { inner_->discardOldest(micros); }
  void setVolume(float volume) override { inner_->setVolume(volume); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<platform::FakeAudioSink> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool entered_ = false;
};

TEST_F(RemoteAudioPlayerTest, OfTheConfigurationsGivenWhileBusyOnlyTheNewestIsApplied) {
  auto held = std::make_shared<HeldOpenSink>(sink);
  auto busy = std::make_shared<RemoteAudioPlayer>(decoders, held);
  held->holdNextOpen();
  busy->configure(pcm16Config(1));
  ASSERT_TRUE(eventually([&] { return held->openEntered(); }));
  for (int i = 0; i < 100; ++i) busy->configure(pcm16Config(1 + i % 2, 44100));
  busy->configure(pcm16Config(2, 32000));
  held->release();
  busy->enqueue(pcmBlock(1920, 100));
  awaitWrites(1);
  ASSERT_EQ(sink->opens().size(), 2u);
  EXPECT_EQ(sink->opens().back().spec.sampleRate, 32000);
  EXPECT_EQ(sink->opens().back().spec.channels, 2);

  // One still waiting when playback is stopped was given before the stop: it is not applied after it.
  held->holdNextOpen();
  busy->configure(pcm16Config(1));
  ASSERT_TRUE(eventually([&] { return held->openEntered(); }));
  busy->configure(pcm16Config(2, 44100));
  busy->stop();
  held->release();
  busy->enqueue(pcmBlock(1920, 100));
  ASSERT_TRUE(eventually([&] { return sink->opens().size() == 3u && !sink->isOpen(); }));
  busy.reset();
  EXPECT_EQ(sink->opens().size(), 3u);
  EXPECT_EQ(sink->writeCount(), 1u);
}

// While the device opens slowly, set-ups and stops still take effect in the order they were given: a set-up
// given after a stop (a quick reconnect) is the one in force, and one given before a stop is not.
TEST_F(RemoteAudioPlayerTest, SetUpsAndStopsGivenWhileTheDeviceOpensSlowlyTakeEffectInCallOrder) {
  struct Case {
    std::string steps;  // a digit: a set-up at that many times 8 kHz; 's': a stop
    std::optional<int> inForce;  // the sample rate playing at the end; none when stopped
  };
  const std::vector<Case> cases{
      {"2s3", 24000},      // a set-up waiting behind the slow one, a stop, then a reconnect's set-up
      {"2s34", 32000},     // of those after the stop, only the newest
      {"2s3s", std::nullopt},
      {"2s3s5", 40000},
      {"s23", 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    auto fake = std::make_shared<platform::FakeAudioSink>();
    auto held = std::make_shared<HeldOpenSink>(fake);
    auto slow = std::make_shared<RemoteAudioPlayer>(decoders, held);
    held->holdNextOpen();
    slow->configure(pcm16Config(1));
    ASSERT_TRUE(eventually([&] { return held->openEntered(); }));
    for (const char step : c.steps) {
      if (step == 's') {
        slow->stop();
      } else {
        slow->configure(pcm16Config(2, 8000.0 * (step - '0')));
      }
    }
    held->release();
    slow->enqueue(pcmBlock(1920, 100));
    if (!c.inForce) {
      // Stopped: the payload goes nowhere, as a later set-up's payload shows.
      slow->configure(pcm16Config(1, 16000));
      slow->enqueue(pcmBlock(1920, 300));
    }
    if (!eventually([&] { return fake->writeCount() >= 1; })) {
      ADD_FAILURE() << "nothing played";
      continue;
    }
    EXPECT_EQ(fake->writeCount(), 1u);
    EXPECT_FLOAT_EQ(fake->written().front(), (c.inForce ? 100.0f : 300.0f) / 32768.0f);
    ASSERT_FALSE(fake->opens().empty());
    EXPECT_EQ(fake->opens().back().spec.sampleRate, c.inForce.value_or(16000));
  }
}

TEST_F(RemoteAudioPlayerTest, ReleasingThePlayerClosesItsOutput) {
  player->configure(pcm16Config(1));
  player->enqueue(pcmBlock(1920, 100));
  awaitWrites(1);
  // The last owner may be the queue's block still finishing that write: the player then goes, and closes
  // its output, on the queue's thread a moment later.
  player.reset();
  EXPECT_TRUE(eventually([&] { return !sink->isOpen(); }));
}

}  // namespace
}  // namespace kelvarin
