#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSource.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Records the controlling machine's microphone, with the sound server's echo canceller where it has one, and
// turns it into 48 kHz mono packets for the host: Opus at 32 kbit/s in 20 ms packets, or, when Opus cannot be
// had, 16-bit PCM in 20 ms packets of 1,920 bytes. Announces the stream once per start and hands every packet
// to its owner with the time its microphone buffer began processing. All work and both callbacks run on its
// own queue "com.kelvarin.audio.mic"; `start` and `stop` return at once and may be called from any thread.
// Must be owned by a std::shared_ptr (queued work holds it weakly).
class RemoteMicCapturer : public std::enable_shared_from_this<RemoteMicCapturer> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.audio.mic";
  static constexpr int sampleRate = 48000;
  static constexpr int opusBitrate = 32000;
  static constexpr int pcm16Bitrate = 768000;
  static constexpr int framesPerBuffer = 960;         // asked of the microphone
  static constexpr std::size_t pcm16PacketBytes = 1920;  // 960 mono samples, 20 ms

  RemoteMicCapturer(bool preferOpus, platform::AudioEncoderFactory& encoders, platform::AudioSource& microphone,
                    const Clock& clock = MonotonicClock::shared());
  ~RemoteMicCapturer();
  RemoteMicCapturer(const RemoteMicCapturer&) = delete;
  RemoteMicCapturer& operator=(const RemoteMicCapturer&) = delete;

  void start();
  void stop();

  // The configuration of the last successful start; `stop` keeps it.
  std::optional<AudioConfig> activeConfig() const;

  // Set before `start`; called on the capturer's queue.
  std::function<void(const AudioConfig&)> onAudioConfig;
  std::function<void(const Bytes& packet, std::uint64_t timeMicros)> onEncodedPacket;

 private:
  void startLocked();
  void stopLocked();
  void processInputBufferLocked(const platform::AudioSampleBuffer& buffer);

  platform::AudioEncoderFactory& encoders_;
  platform::AudioSource& microphone_;
  const Clock& clock_;
  const bool preferOpus_;
  const ComponentLog log_{"com.kelvarin.core", "mic-capturer"};

  mutable std::mutex configMutex_;  // guards activeConfig_, which is read from outside
  std::optional<AudioConfig> activeConfig_;

  // On the queue only.
  std::unique_ptr<platform::AudioEncoderBackend> converter_;
  std::optional<platform::AudioFormat> inputFormat_;
  AudioCodec outputCodec_ = AudioCodec::opus;
  Bytes pcmAccumulator_;
  std::shared_ptr<platform::AudioStream> stream_;
  bool isRunning_ = false;

  DispatchQueue queue_{std::string(queueLabel)};  // last: stops before the state above goes
};

}  // namespace kelvarin
