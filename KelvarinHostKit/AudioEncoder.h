#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSampleBuffer.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// One compressed system-audio packet.
struct EncodedAudioFrame {
  Bytes data;  // exactly one packet as the codec wrote it
  std::uint64_t presentationTimeMicros = 0;  // the monotonic clock read right after the packet was produced

  bool operator==(const EncodedAudioFrame&) const = default;
};

// Turns the system audio that capture delivers into compressed packets plus the `AudioConfig` a controller
// decodes them with: AAC-LC at 128 kbit/s (the default), or Opus at 48 kHz and 96 kbit/s in 20 ms packets,
// falling back to AAC-LC when Opus cannot be had. The first buffer after creation or `reset()` fixes the
// formats; the configuration is announced once per converter, right before its first packet. Every packet an
// input completes is emitted at once, each as its own frame.
//
// `encode` runs on the capture's audio queue, `reset` may come from any thread; one lock serialises them and
// is held while the callbacks run, so the callbacks must not call `encode` or `reset`.
class AudioEncoder {
 public:
  static constexpr int opusSampleRate = 48000;
  static constexpr int opusBitrate = 96000;
  static constexpr int aacBitrate = 128000;
  // The AAC rate when the capture reports none.
  static constexpr int defaultSampleRate = 48000;

  explicit AudioEncoder(AudioConfig::Codec preferredCodec, platform::AudioEncoderFactory& encoders,
                        const Clock& clock = MonotonicClock::shared());

  // Takes effect at the next converter set-up: after `reset()`, or on a fresh encoder.
  AudioConfig::Codec preferredCodec() const { return preferredCodec_.load(); }
  void setPreferredCodec(AudioConfig::Codec codec) { preferredCodec_.store(codec); }

  // One buffer of system audio; results arrive through the callbacks before it returns.
  void encode(const platform::AudioSampleBuffer& sampleBuffer);
  // Drops the converter, so the next buffer builds a new one and the configuration is announced again.
  void reset();

  // The current converter's configuration.
  std::optional<AudioConfig> audioConfig() const;

  // Set before any audio flows; called on the encoding thread with the lock held.
  std::function<void(const AudioConfig&)> onAudioConfig;
  std::function<void(const EncodedAudioFrame&)> onEncodedAudio;

 private:
  void setupConverter(const platform::AudioFormat& source);
  bool openConverter(platform::AudioCodecKind codec, const platform::AudioFormat& input, int sampleRate, int channels,
                     int bitrate);

  platform::AudioEncoderFactory& encoders_;
  const Clock& clock_;
  const ComponentLog log_{"com.kelvarin.core", "audio-encoder"};
  std::atomic<AudioConfig::Codec> preferredCodec_;

  std::mutex lock_;  // held for the whole of each encode and reset
  std::unique_ptr<platform::AudioEncoderBackend> converter_;
  std::optional<platform::AudioFormat> inputFormat_;
  bool emittedConfig_ = false;

  mutable std::mutex configMutex_;  // guards audioConfig_, which is read from outside
  std::optional<AudioConfig> audioConfig_;
};

}  // namespace kelvarin
