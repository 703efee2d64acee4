#pragma once

#include <memory>

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

// AAC-LC with libavcodec's native "aac" encoder and decoder: 1,024 frames per packet, raw packets (no ADTS),
// the AudioSpecificConfig as magic cookie.
class AacAudioCodec {
 public:
  static constexpr int framesPerPacket = 1024;

  static std::unique_ptr<AudioEncoderBackend> openEncoder(const AudioEncoderSettings& settings);
  static std::unique_ptr<AudioDecoderBackend> openDecoder(const AudioDecoderSettings& settings);
};

}  // namespace kelvarin::platform
