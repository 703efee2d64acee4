#pragma once

#include <memory>

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

// Signed 16-bit little-endian interleaved PCM, converted by hand (libswresample only when the rate or the
// channel count changes too).
class Pcm16AudioCodec {
 public:
  static std::unique_ptr<AudioEncoderBackend> openEncoder(const AudioEncoderSettings& settings);
  static std::unique_ptr<AudioDecoderBackend> openDecoder(const AudioDecoderSettings& settings);
};

}  // namespace kelvarin::platform
