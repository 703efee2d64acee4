#pragma once

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

// The audio codecs of both programs: AAC-LC with libavcodec's native encoder and decoder, Opus with
// libopus, and 16-bit PCM by hand.
class LinuxAudioEncoderFactory final : public AudioEncoderFactory {
 public:
  std::unique_ptr<AudioEncoderBackend> open(const AudioEncoderSettings& settings) override;
};

class LinuxAudioDecoderFactory final : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoderBackend> open(const AudioDecoderSettings& settings) override;
};

}  // namespace kelvarin::platform
