#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/AudioCodec.h"

namespace kelvarin {

// Codec, rate, channels and bitrate of an audio stream (system audio or microphone).
struct AudioConfig {
  using Codec = AudioCodec;

  AudioCodec codec{};
  double sampleRate{};
  std::int64_t channels{};
  std::int64_t bitrate{};
  std::optional<Bytes> magicCookie;

  bool operator==(const AudioConfig&) const = default;
  KELVARIN_JSON_FIELDS(AudioConfig, codec, sampleRate, channels, bitrate, magicCookie)
};

}  // namespace kelvarin
