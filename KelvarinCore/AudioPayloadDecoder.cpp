#include "KelvarinCore/AudioPayloadDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvarin {

namespace {

platform::AudioCodecKind kindOf(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::aacLC: return platform::AudioCodecKind::aacLC;
    case AudioCodec::opus: return platform::AudioCodecKind::opus;
    case AudioCodec::pcm16: return platform::AudioCodecKind::pcm16;
  }
  return platform::AudioCodecKind::aacLC;
}

}  // namespace

int AudioPayloadDecoder::outputChannels(const AudioConfig& config) { return config.channels >= 2 ? 2 : 1; }

bool AudioPayloadDecoder::canMakeOutputFormat(const AudioConfig& config) {
  return std::isfinite(config.sampleRate) && config.sampleRate >= minimumSampleRate &&
         config.sampleRate <= maximumSampleRate;
}

AudioPayloadDecoder::AudioPayloadDecoder(platform::AudioDecoderFactory& factory, const AudioConfig& config)
    : codec_(config.codec),
      // A rate with a fraction is rounded to the nearest whole Hz; both back ends and the sound server count
      // whole frames per second.
      sampleRate_(static_cast<int>(std::lround(config.sampleRate))),
      channels_(outputChannels(config)) {
  platform::AudioDecoderSettings settings;
  settings.codec = kindOf(codec_);
  settings.sampleRate = sampleRate_;
  settings.channels = channels_;
  if (config.magicCookie && !config.magicCookie->empty()) settings.magicCookie = *config.magicCookie;
  converter_ = factory.open(settings);
}

std::span<const float> AudioPayloadDecoder::decode(ByteView payload) {
  if (payload.empty()) return {};
  const std::size_t channels = static_cast<std::size_t>(channels_);
  ByteView input = payload;
  std::size_t frames = 0;
  switch (codec_) {
    case AudioCodec::aacLC: frames = aacFramesPerPacket; break;
    case AudioCodec::opus: frames = opusFramesPerPacket; break;
    case AudioCodec::pcm16: {
      // As many whole frames as the payload holds, at least one; a short tail stays silent, bytes beyond the
      // frames are ignored.
      frames = std::max<std::size_t>(payload.size() / (2 * channels), 1);
      pcmBlock_.assign(frames * 2 * channels, 0);
      std::memcpy(pcmBlock_.data(), payload.data(), std::min(pcmBlock_.size(), payload.size()));
      input = pcmBlock_;
      break;
    }
  }
  output_.resize(frames * channels);
  try {
    const int decoded = converter_->decode(input, output_);
    if (decoded <= 0) return {};
    return std::span<const float>(output_.data(), static_cast<std::size_t>(decoded) * channels);
  } catch (const platform::AudioCodecError&) {
    return {};
  }
}

}  // namespace kelvarin
