#pragma once

#include <memory>
#include <span>
#include <vector>

#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// The decode path of one audio stream configuration, shared by the remote audio player and the host's
// microphone playback: the formats by codec, one converter, and one payload (a compressed packet, or a block
// of 16-bit PCM) in, interleaved float PCM out.
class AudioPayloadDecoder {
 public:
  // Sample rates a peer's configuration may name; others cannot make an output format.
  static constexpr double minimumSampleRate = 8'000;
  static constexpr double maximumSampleRate = 192'000;
  // Output room per payload, in frames.
  static constexpr int aacFramesPerPacket = 1024;
  static constexpr int opusFramesPerPacket = 960;

  // The channel count decoded to: 2 when the configuration has 2 or more, else 1.
  static int outputChannels(const AudioConfig& config);
  // Whether the decoded format can be made: a finite rate within the bounds above.
  static bool canMakeOutputFormat(const AudioConfig& config);

  // Makes the converter for `config` (its magic cookie given when not empty, whatever the codec). Throws
  // platform::AudioCodecError when it cannot be made. Check canMakeOutputFormat first.
  AudioPayloadDecoder(platform::AudioDecoderFactory& factory, const AudioConfig& config);

  int sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }

  // One payload to interleaved float frames; empty when it cannot be decoded or yields no frame. The span
  // stays valid until the next call.
  std::span<const float> decode(ByteView payload);

 private:
  AudioCodec codec_;
  int sampleRate_;
  int channels_;
  std::unique_ptr<platform::AudioDecoderBackend> converter_;
  std::vector<float> output_;
  Bytes pcmBlock_;
};

}  // namespace kelvarin
