#pragma once

#include <memory>

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

// libopus: 20 ms packets (960 frames at 48 kHz) at a constant bit rate target; no magic cookie. Decoders run
// at 8, 12, 16, 24 or 48 kHz, the rates libopus decodes to.
class OpusAudioCodec {
 public:
  static constexpr int framesPerPacket = 960;
  static constexpr int encodeRate = 48000;

  static std::unique_ptr<AudioEncoderBackend> openEncoder(const AudioEncoderSettings& settings);
  static std::unique_ptr<AudioDecoderBackend> openDecoder(const AudioDecoderSettings& settings);
};

}  // namespace kelvarin::platform
