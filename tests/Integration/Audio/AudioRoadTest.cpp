// The audio road in one process between two private PulseAudio servers, one per side. Host to client: a
// tone played on the host's output is captured from its monitor, encoded, packetized, sealed, sent over
// loopback UDP, opened, reassembled, decoded and played on the client's output, where its monitor hears it.
// Client to host: a tone on the client's microphone is encoded, sent the other way and played into the
// host's virtual microphone, which applications on the host record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Audio/AudioTestSupport.h"
#include "AudioAnalysis.h"
#include "AudioMediaPath.h"
#include "KelvarinCore/RemoteAudioPlayer.h"
#include "KelvarinCore/RemoteMicCapturer.h"
#include "KelvarinHostKit/AudioEncoder.h"
#include "KelvarinHostKit/ReverseMicReceiver.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "KelvarinPlatform/Linux/PulseAudioSink.h"
#include "KelvarinPlatform/Linux/PulseMicrophoneSource.h"
#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"

namespace kelvarin {
namespace {

using testing::AudioMediaPath;
using testing::eventually;
using testing::PulseAudioServer;


// An audio configuration as it travels: encoded as its control message and decoded on the other side.
AudioConfig overControlChannel(const AudioConfig& config, bool microphone) {
  const auto message = microphone ? ControlMessage::micAudioConfig(config) : ControlMessage::audioConfig(config);
  const auto received = ControlMessage::fromJson(message.toJson());
  return microphone ? received.get<ControlKind::micAudioConfig>() : received.get<ControlKind::audioConfig>();
}

// Two servers; the first is the host's.
struct Servers {
  std::unique_ptr<PulseAudioServer> host, client;
  Servers() {
    try {
      host = std::make_unique<PulseAudioServer>();
      client = std::make_unique<PulseAudioServer>();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  ~Servers() {  // in reverse, so each restores the PULSE_SERVER it found
    client.reset();
    host.reset();
  }
  explicit operator bool() const { return host && client; }
};

// Host to client: capture, encoder and path on one side; player on the other.
class SystemAudioRoad {
 public:
  SystemAudioRoad(const Servers& servers, AudioCodec codec)
      : encoder_(codec, encoders_),
        sink_(std::make_shared<platform::PulseAudioSink>(servers.client->server())),
        player_(std::make_shared<RemoteAudioPlayer>(decoders_, sink_)),
        path_(AudioMediaPath::Kind::systemAudio,
              [this](const VideoAssembler::Frame& frame) { player_->enqueue(frame.payload); }),
        capture_(servers.host->server()) {
    encoder_.onAudioConfig = [this](const AudioConfig& config) {
      std::lock_guard lock(mutex_);
      config_ = config;
      player_->configure(overControlChannel(config, false));
    };
    encoder_.onEncodedAudio = [this](const EncodedAudioFrame& frame) {
      path_.send(frame.data, frame.presentationTimeMicros);
    };
    stream_ = capture_.start({}, captureQueue_, [this](platform::AudioSampleBuffer buffer) { encoder_.encode(buffer); },
                             [](std::string) {});
  }
  ~SystemAudioRoad() { stream_->stop(); }

  AudioMediaPath& path() { return path_; }
  platform::PulseAudioSink& sink() { return *sink_; }
  std::optional<AudioConfig> config() {
    std::lock_guard lock(mutex_);
    return config_;
  }

 private:
  platform::LinuxAudioEncoderFactory encoders_;
  platform::LinuxAudioDecoderFactory decoders_;
  AudioEncoder encoder_;
  std::shared_ptr<platform::PulseAudioSink> sink_;
  std::shared_ptr<RemoteAudioPlayer> player_;
  AudioMediaPath path_;
  platform::PulseSystemAudioSource capture_;
  DispatchQueue captureQueue_{"com.kelvarin.capture.audio"};
  std::shared_ptr<platform::AudioStream> stream_;
  std::mutex mutex_;
  std::optional<AudioConfig> config_;
};

class SystemAudioRoadTest : public ::testing::TestWithParam<AudioCodec> {};

TEST_P(SystemAudioRoadTest, AToneOnTheHostIsHeardOnTheClient) {
  Servers servers;
  ASSERT_TRUE(servers);
  testing::SourceRecorder heard(servers.client->server(), std::string(PulseAudioServer::sinkName) + ".monitor");
  SystemAudioRoad road(servers, GetParam());
  testing::TonePlayer tone(servers.host->server(), 1000, 0.5f);
  ASSERT_TRUE(eventually([&] { return testing::holdsTone(heard.tail(testing::kAnalysisWindow), 1000, testing::kToneRate, 0.3); }))
      << road.path().deliveredFrames() << " frames delivered";
  ASSERT_TRUE(road.config().has_value());
  EXPECT_EQ(road.config()->codec, GetParam());
  EXPECT_EQ(road.path().unopenedDatagrams(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SystemAudioRoadTest, ::testing::Values(AudioCodec::opus, AudioCodec::aacLC),
                         [](const auto& info) { return std::string(toString(info.param)); });

// Power at the tone's frequency in each 200 ms of `samples`.
std::vector<double> tonePowerPerWindow(const std::vector<float>& samples) {
  constexpr std::size_t window = testing::kToneRate / 5;
  std::vector<double> powers;
  for (std::size_t start = 0; start + window <= samples.size(); start += window) {
    powers.push_back(testing::blockedGoertzel({samples.begin() + static_cast<std::ptrdiff_t>(start),
                                               samples.begin() + static_cast<std::ptrdiff_t>(start + window)},
                                              1000, testing::kToneRate));
  }
  return powers;
}

TEST(SystemAudioRoadLossTest, ThroughLossAndAStallPlaybackGoesOnWithinItsCap) {
  Servers servers;
  ASSERT_TRUE(servers);
  testing::SourceRecorder heard(servers.client->server(), std::string(PulseAudioServer::sinkName) + ".monitor");
  SystemAudioRoad road(servers, AudioCodec::opus);
  road.path().setLoss(0.10);
  testing::TonePlayer tone(servers.host->server(), 1000, 0.5f);
  ASSERT_TRUE(eventually([&] { return testing::holdsTone(heard.tail(testing::kAnalysisWindow), 1000, testing::kToneRate, 0.2); }));

  // Watch the player's queue from here on.
  std::atomic<bool> watching{true};
  std::atomic<std::uint64_t> largestQueue{0};
  std::thread watcher([&] {
    while (watching.load()) {
      largestQueue.store(std::max(largestQueue.load(), road.sink().queuedMicros()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Three seconds through 10 % loss: the tone never stops for long. A machine too busy to run the sound
  // servers and the road on time silences a stretch even with no loss at all, so the test waits for a
  // stretch the machine kept up with (at most five); playback that stops on loss silences every stretch.
  // A 0.5 sine gives 0.0625; a window with the tone for half of its time gives half of that.
  std::string silentWindows;
  bool held = false;
  for (int stretch = 0; stretch < 5 && !held; ++stretch) {
    const std::size_t from = heard.frames();
    ASSERT_TRUE(eventually([&] { return heard.frames() >= from + 3 * testing::kToneRate; }));
    const auto powers = tonePowerPerWindow(heard.since(from));
    ASSERT_GE(powers.size(), 14u);
    silentWindows += "\n  stretch " + std::to_string(stretch) + ":";
    held = true;
    for (std::size_t i = 0; i < powers.size(); ++i) {
      if (powers[i] > 0.02) continue;
      held = false;
      silentWindows += " " + std::to_string(i);
    }
  }
  EXPECT_TRUE(held) << "every stretch had mostly silent 200 ms windows:" << silentWindows;
  const double lost = static_cast<double>(road.path().droppedDatagrams()) / static_cast<double>(road.path().sentDatagrams());
  EXPECT_NEAR(lost, 0.10, 0.05);

  // A half-second stall, then everything at once: the burst is cut to the cap instead of adding latency.
  road.path().hold();
  const std::size_t stalledAt = heard.frames();
  ASSERT_TRUE(eventually([&] { return heard.frames() >= stalledAt + testing::kToneRate / 2; }));
  road.path().release();
  const std::size_t releasedAt = heard.frames();
  ASSERT_TRUE(eventually([&] { return heard.frames() >= releasedAt + testing::kToneRate; }));
  watching.store(false);
  watcher.join();
  EXPECT_LE(largestQueue.load(), RemoteAudioPlayer::maximumQueuedMicros + 25'000);
  EXPECT_GT(largestQueue.load(), 100'000u) << "the burst did reach the player";
  EXPECT_TRUE(testing::holdsTone(heard.tail(testing::kAnalysisWindow), 1000, testing::kToneRate, 0.2)) << "playing again after the stall";
}

// Client to host: a microphone on one side, the host's virtual microphone on the other.
class MicrophoneRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(MicrophoneRoadTest, AVoiceOnTheClientIsRecordedFromTheHostsVirtualMicrophone) {
  const bool premade = GetParam();
  Servers servers;
  ASSERT_TRUE(servers);
  std::string recordFrom = "kelvarin_mic";
  if (premade) {  // as a loopback driver would have made it
    servers.host->loadModule("module-null-sink", "sink_name=test_cable sink_properties=device.description=Test-Virtual-Cable");
    servers.host->loadModule("module-remap-source", "master=test_cable.monitor source_name=test_cable_mic");
    recordFrom = "test_cable_mic";
  }
  const auto modulesBefore = servers.host->modules();

  platform::LinuxAudioEncoderFactory encoders;
  platform::LinuxAudioDecoderFactory decoders;
  auto receiver = std::make_shared<ReverseMicReceiver>(decoders, std::make_shared<platform::PulseAudioSink>(servers.host->server()));
  AudioMediaPath path(AudioMediaPath::Kind::microphone,
                      [&](const VideoAssembler::Frame& frame) { receiver->enqueue(frame.payload); });
  platform::PulseMicrophoneSource microphone(servers.client->server());
  auto capturer = std::make_shared<RemoteMicCapturer>(true, encoders, microphone);
  capturer->onAudioConfig = [&](const AudioConfig& config) { receiver->configure(overControlChannel(config, true)); };
  capturer->onEncodedPacket = [&](const Bytes& packet, std::uint64_t time) { path.send(packet, time); };

  testing::TonePlayer voice(servers.client->server(), 440, 0.5f);  // the client's only input hears it
  capturer->start();
  ASSERT_TRUE(eventually([&] {
    const auto sources = servers.host->sources();
    return std::find(sources.begin(), sources.end(), recordFrom) != sources.end() &&
           receiver->routedDeviceName() != "Default Output";
  }));
  EXPECT_EQ(receiver->routedDeviceName(), premade ? "Test-Virtual-Cable" : "Kelvarin Virtual Microphone");
  testing::SourceRecorder hostMicrophone(servers.host->server(), recordFrom);
  ASSERT_TRUE(eventually([&] { return testing::holdsTone(hostMicrophone.tail(testing::kAnalysisWindow), 440, testing::kToneRate, 0.3); }))
      << path.deliveredFrames() << " frames delivered";
  EXPECT_EQ(capturer->activeConfig()->codec, AudioCodec::opus);

  capturer->stop();
  receiver->stop();
  // A device the host made goes when playback stops; one that was there stays.
  ASSERT_TRUE(eventually([&] { return servers.host->modules() == modulesBefore; }));
  const auto sinks = servers.host->sinks();
  EXPECT_EQ(std::count(sinks.begin(), sinks.end(), "kelvarin_virtual_mic"), 0);
}

INSTANTIATE_TEST_SUITE_P(VirtualDevice, MicrophoneRoadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "premade" : "madeByTheHost"; });

}  // namespace
}  // namespace kelvarin
