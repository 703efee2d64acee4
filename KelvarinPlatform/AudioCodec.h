#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin::platform {

// The audio coding formats the codec back ends speak (the protocol's aacLC, opus and pcm16).
enum class AudioCodecKind { aacLC, opus, pcm16 };

// What an encoder is tuned for: general audio (music, the desktop's sounds) or speech.
enum class AudioEncoderApplication { audio, voice };

// A converter could not be made, or refused a packet; `what()` names the failed step.
class AudioCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioEncoderSettings {
  AudioCodecKind codec = AudioCodecKind::aacLC;
  // What `encode` is given; rate, channels and sample type are converted to the output as needed.
  AudioFormat input;
  int sampleRate = 48000;  // of the encoded stream
  int channels = 2;        // of the encoded stream: 1 or 2
  int bitrate = 0;         // bit/s; pcm16 has none
  AudioEncoderApplication application = AudioEncoderApplication::audio;
};

// One open encoder: a converter from PCM to the compressed stream. Input that does not fill a packet yet
// stays inside for the next call.
class AudioEncoderBackend {
 public:
  virtual ~AudioEncoderBackend() = default;
  // Whole frames of interleaved PCM in the input format. Returns every packet completed by them, oldest
  // first: one compressed packet each for aacLC and opus (exactly as the codec wrote it); for pcm16 one block
  // holding all the converted samples (signed 16-bit, little-endian, interleaved). Throws AudioCodecError.
  virtual std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pcm) = 0;
  // What a decoder must be told besides the packets (AAC: the AudioSpecificConfig); empty when nothing.
  virtual std::vector<std::uint8_t> magicCookie() const = 0;
};

class AudioEncoderFactory {
 public:
  virtual ~AudioEncoderFactory() = default;
  // Throws AudioCodecError when the codec, or the codec with these settings, cannot be had.
  virtual std::unique_ptr<AudioEncoderBackend> open(const AudioEncoderSettings& settings) = 0;
};

struct AudioDecoderSettings {
  AudioCodecKind codec = AudioCodecKind::aacLC;
  int sampleRate = 48000;  // of the decoded audio, and of pcm16 blocks
  int channels = 2;        // of the decoded audio, and of pcm16 blocks: 1 or 2
  // aacLC: the AudioSpecificConfig, bare or inside an MPEG-4 ES descriptor; empty means plain AAC-LC at the
  // rate and channels above. Ignored by the others.
  std::vector<std::uint8_t> magicCookie;
};

// One open decoder: a converter from one compressed packet (or one block of 16-bit PCM) to float PCM.
class AudioDecoderBackend {
 public:
  virtual ~AudioDecoderBackend() = default;
  // Decodes one packet into `out` as interleaved float at the output rate and channels, and returns the
  // frames written. Throws AudioCodecError when the packet cannot be decoded or its audio does not fit.
  virtual int decode(std::span<const std::uint8_t> packet, std::span<float> out) = 0;
};

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;
  // Throws AudioCodecError when the codec, or the codec with these settings, cannot be had.
  virtual std::unique_ptr<AudioDecoderBackend> open(const AudioDecoderSettings& settings) = 0;
};

}  // namespace kelvarin::platform
