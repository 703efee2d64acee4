// Added latency of the system-audio road, between two private PulseAudio servers (one per side), from a tone
// burst's onset heard at the host's output to the same onset leaving the client's output, with its stages:
//   capture   onset heard at the host → the captured buffer holding it reaches the encoder
//   encode    → the packet holding it leaves the encoder (codec frame and look-ahead included)
//   transport → packetized, sealed, sent over loopback UDP, opened and reassembled
//   decode    → decoded and written to the player's sink (queue hop included)
//   playback  → handed to the server and heard, from the server's own latency report
// The host's onset is when its first sample was written plus the playback latency its stream reported; the
// client's is when the buffer holding it was handed to the server plus that stream's reported latency.
// Counters: p50/p90/max of the total and the median of each stage, in milliseconds, over the bursts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioMediaPath.h"
#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinCore/PlaybackQueue.h"
#include "KelvarinCore/RemoteAudioPlayer.h"
#include "KelvarinHostKit/AudioEncoder.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "KelvarinPlatform/Linux/PulseAudioSink.h"
#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"

namespace {

using namespace kelvarin;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kBursts = 20;
constexpr auto kBurstLength = 200ms;
constexpr auto kGap = 400ms;
constexpr float kOnsetLevel = 0.1f;  // of a 0.5 tone: well above codec noise, well below the tone
constexpr std::uint64_t kSilenceBeforeOnset = kRate / 10;  // an onset follows 100 ms of silence

// Finds onsets in a stream of samples: the first sample above the level after enough silence.
class OnsetDetector {
 public:
  // Index (within `samples`, stepping `stride`) of an onset, if one starts here.
  std::optional<std::size_t> scan(const float* samples, std::size_t count, std::size_t stride) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < count; i += stride) {
      if (std::abs(samples[i]) >= kOnsetLevel) {
        if (quiet_ >= kSilenceBeforeOnset && !found) found = i / stride;
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
    return found;
  }

 private:
  std::uint64_t quiet_ = 0;
};

// Times of one burst along the road, in microseconds of the monotonic clock.
struct Burst {
  std::uint64_t heardAtHost = 0, captured = 0, encoded = 0, assembled = 0, written = 0, heardAtClient = 0;
  std::uint32_t frameID = 0;
  std::uint64_t writtenFrame = 0;  // the onset's index among the frames written to the client's sink
  bool complete() const { return heardAtClient != 0; }
};

// The player's sink, watched: which write holds an onset, and when it was handed to the server.
class WatchedSink final : public platform::AudioSink {
 public:
  explicit WatchedSink(const std::string& server, std::function<void(std::uint64_t frame, std::uint64_t at)> onWrite,
                       std::function<void(std::uint64_t frame, std::uint64_t heardAt)> onHeard)
      : inner_(server), onWrite_(std::move(onWrite)), onHeard_(std::move(onHeard)) {
    inner_.onHandOver = [this](const platform::PulseAudioSink::HandOver& h) {
      std::lock_guard lock(mutex_);
      while (!pending_.empty() && pending_.front() < h.firstFrame) pending_.erase(pending_.begin());  // dropped
      while (!pending_.empty() && pending_.front() < h.firstFrame + h.frames) {
        const std::uint64_t frame = pending_.front();
        pending_.erase(pending_.begin());
        onHeard_(frame, h.atMicros + h.latencyMicros + (frame - h.firstFrame) * 1'000'000 / kRate);
      }
    };
  }
  std::vector<platform::AudioOutputDevice> outputDevices() override { return inner_.outputDevices(); }
  std::unique_ptr<platform::VirtualAudioDevice> createVirtualMicrophone(const platform::VirtualMicrophoneSpec& s) override {
    return inner_.createVirtualMicrophone(s);
  }
  void open(const platform::AudioPlaybackSpec& spec) override {
    channels_ = spec.channels;
    written_ = 0;
    inner_.open(spec);
  }
  bool isOpen() const override { return inner_.isOpen(); }
  void write(std::span<const float> interleaved) override {
    if (const auto onset = detector_.scan(interleaved.data(), interleaved.size(), static_cast<std::size_t>(channels_))) {
      const std::uint64_t frame = written_ + *onset;
      {
        std::lock_guard lock(mutex_);
        pending_.push_back(frame);
      }
      onWrite_(frame, monotonicMicros());
    }
    written_ += interleaved.size() / static_cast<std::size_t>(channels_);
    inner_.write(interleaved);
  }
  std::uint64_t queuedMicros() const override { return inner_.queuedMicros(); }
  void discardOldest(std::uint64_t micros) override { inner_.discardOldest(micros); }
  void setVolume(float volume) override { inner_.setVolume(volume); }
  void close() override { inner_.close(); }

 private:
  platform::PulseAudioSink inner_;
  std::function<void(std::uint64_t, std::uint64_t)> onWrite_;
  std::function<void(std::uint64_t, std::uint64_t)> onHeard_;
  int channels_ = 2;
  std::uint64_t written_ = 0;
  OnsetDetector detector_;
  std::mutex mutex_;
  std::vector<std::uint64_t> pending_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void measure(benchmark::State& state, AudioCodec codec) {
  std::unique_ptr<testing::PulseAudioServer> hostServer, clientServer;
  try {
    hostServer = std::make_unique<testing::PulseAudioServer>();
    clientServer = std::make_unique<testing::PulseAudioServer>();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Burst> bursts;  // the last one is in flight
  std::map<std::uint32_t, std::uint64_t> encodedAt;
  std::atomic<std::uint32_t> nextFrameID{0};
  auto current = [&]() -> Burst* { return bursts.empty() ? nullptr : &bursts.back(); };

  platform::LinuxAudioEncoderFactory encoders;
  platform::LinuxAudioDecoderFactory decoders;
  // A device that already plays, as a real one does: a null sink only settles its timing once a stream ran.
  testing::TonePlayer keepAwake(clientServer->server(), 1000, 0.0f);
  auto sink = std::make_shared<WatchedSink>(
      clientServer->server(),
      [&](std::uint64_t frame, std::uint64_t at) {
        std::lock_guard lock(mutex);
        Burst* burst = current();
        if (!burst || burst->written || !burst->assembled) return;
        burst->written = at;
        burst->writtenFrame = frame;
      },
      [&](std::uint64_t frame, std::uint64_t heardAt) {
        std::lock_guard lock(mutex);
        Burst* burst = current();
        if (burst && burst->written && burst->writtenFrame == frame) {
          burst->heardAtClient = heardAt;
          changed.notify_all();
        }
      });
  auto player = std::make_shared<RemoteAudioPlayer>(decoders, sink);
  // A decoder of our own on the receiving side finds the frame that holds the onset.
  std::unique_ptr<AudioPayloadDecoder> watcher;
  OnsetDetector frameDetector;
  testing::AudioMediaPath path(testing::AudioMediaPath::Kind::systemAudio, [&](const VideoAssembler::Frame& frame) {
    const std::uint64_t assembled = monotonicMicros();
    {
      // Before the player gets it, so the burst knows its frame when the player writes the onset.
      std::lock_guard lock(mutex);
      if (watcher) {
        const auto pcm = watcher->decode(frame.payload);
        if (frameDetector.scan(pcm.data(), pcm.size(), static_cast<std::size_t>(watcher->channels()))) {
          if (Burst* burst = current(); burst && !burst->assembled) {
            burst->assembled = assembled;
            burst->frameID = frame.frameID;
          }
        }
      }
    }
    player->enqueue(frame.payload);
  });
  AudioEncoder encoder(codec, encoders);
  encoder.onAudioConfig = [&](const AudioConfig& config) {
    {
      std::lock_guard lock(mutex);
      watcher = std::make_unique<AudioPayloadDecoder>(decoders, config);
    }
    player->configure(config);
  };
  encoder.onEncodedAudio = [&](const EncodedAudioFrame& frame) {
    const std::uint32_t id = nextFrameID++;
    {
      std::lock_guard lock(mutex);
      encodedAt[id] = monotonicMicros();
    }
    path.send(frame.data, frame.presentationTimeMicros);
  };
  OnsetDetector captureDetector;
  platform::PulseSystemAudioSource capture(hostServer->server());
  DispatchQueue captureQueue("com.kelvarin.capture.audio");
  auto stream = capture.start({}, captureQueue, [&](platform::AudioSampleBuffer buffer) {
    std::vector<float> samples(buffer.data.size() / sizeof(float));
    std::memcpy(samples.data(), buffer.data.data(), buffer.data.size());
    if (captureDetector.scan(samples.data(), samples.size(), static_cast<std::size_t>(buffer.channels))) {
      std::lock_guard lock(mutex);
      if (Burst* burst = current(); burst && !burst->captured) burst->captured = monotonicMicros();
    }
    encoder.encode(buffer);
  }, [](std::string) {});
  testing::ToneBurstPlayer tone(hostServer->server(), 1000, 0.5f);
  // Measure once the road runs and the player's queue has settled.
  const auto settleLimit = std::chrono::steady_clock::now() + 20s;
  while (!(sink->isOpen() && sink->queuedMicros() < PlaybackQueue::standingLimitMicros) &&
         std::chrono::steady_clock::now() < settleLimit) {
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> totals, captureStage, encodeStage, transportStage, decodeStage, playbackStage;
  for (auto _ : state) {
    for (int n = 0; n < kBursts; ++n) {
      std::this_thread::sleep_for(kGap);  // the silence an onset needs before it
      {
        std::lock_guard lock(mutex);
        bursts.emplace_back();
      }
      const std::uint64_t heard = tone.burst(kBurstLength);
      std::unique_lock lock(mutex);
      bursts.back().heardAtHost = heard;
      if (!changed.wait_for(lock, 5s, [&] { return bursts.back().complete(); })) continue;
      Burst& b = bursts.back();
      b.encoded = encodedAt[b.frameID];
      auto ms = [](std::uint64_t from, std::uint64_t to) { return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0; };
      totals.push_back(ms(b.heardAtHost, b.heardAtClient));
      captureStage.push_back(ms(b.heardAtHost, b.captured));
      encodeStage.push_back(ms(b.captured, b.encoded));
      transportStage.push_back(ms(b.encoded, b.assembled));
      decodeStage.push_back(ms(b.assembled, b.written));
      playbackStage.push_back(ms(b.written, b.heardAtClient));
    }
  }
  stream->stop();
  state.counters["bursts"] = static_cast<double>(totals.size());
  state.counters["total_p50_ms"] = percentile(totals, 0.5);
  state.counters["total_p90_ms"] = percentile(totals, 0.9);
  state.counters["total_max_ms"] = percentile(totals, 1.0);
  state.counters["capture_ms"] = percentile(captureStage, 0.5);
  state.counters["encode_ms"] = percentile(encodeStage, 0.5);
  state.counters["transport_ms"] = percentile(transportStage, 0.5);
  state.counters["decode_ms"] = percentile(decodeStage, 0.5);
  state.counters["playback_ms"] = percentile(playbackStage, 0.5);
}

void BM_AudioRoadLatencyOpus(benchmark::State& state) { measure(state, AudioCodec::opus); }
void BM_AudioRoadLatencyAac(benchmark::State& state) { measure(state, AudioCodec::aacLC); }

}  // namespace

BENCHMARK(BM_AudioRoadLatencyOpus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudioRoadLatencyAac)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
