// Feeds an arbitrary audio configuration (codec, rate, channels, magic cookie) and arbitrary payloads to the
// decode path of the remote audio player and the host's microphone playback, on the real decoders (libopus,
// libavcodec's AAC, 16-bit PCM). A configuration is either refused or decodes every payload into at most
// the room its codec gives; nothing may crash, hang or read out of bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"

namespace {

using kelvarin::AudioCodec;
using kelvarin::AudioConfig;
using kelvarin::AudioPayloadDecoder;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvarin::platform::LinuxAudioDecoderFactory decoders;
  FuzzedDataProvider in(data, size);

  AudioConfig config;
  config.codec = in.PickValueInArray({AudioCodec::aacLC, AudioCodec::opus, AudioCodec::pcm16});
  config.sampleRate = in.ConsumeBool() ? in.PickValueInArray({8000.0, 11025.0, 12000.0, 16000.0, 24000.0, 44100.0,
                                                              48000.0, 96000.0, 192000.0})
                                       : in.ConsumeFloatingPoint<double>();
  config.channels = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-1, 8) : in.ConsumeIntegral<std::int64_t>();
  config.bitrate = in.ConsumeIntegral<std::int64_t>();
  if (in.ConsumeBool()) config.magicCookie = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));

  if (!AudioPayloadDecoder::canMakeOutputFormat(config)) {
    check(!std::isfinite(config.sampleRate) || config.sampleRate < AudioPayloadDecoder::minimumSampleRate ||
          config.sampleRate > AudioPayloadDecoder::maximumSampleRate);
    return 0;
  }
  std::unique_ptr<AudioPayloadDecoder> decoder;
  try {
    decoder = std::make_unique<AudioPayloadDecoder>(decoders, config);
  } catch (const kelvarin::platform::AudioCodecError&) {
    return 0;  // refused: the player stays stopped
  }
  const int channels = AudioPayloadDecoder::outputChannels(config);
  check(decoder->channels() == channels);
  while (in.remaining_bytes() > 0) {
    const auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    const auto frames = decoder->decode(payload);
    check(frames.size() % static_cast<std::size_t>(channels) == 0);
    std::size_t room = 0;
    switch (config.codec) {
      case AudioCodec::aacLC: room = AudioPayloadDecoder::aacFramesPerPacket; break;
      case AudioCodec::opus: room = AudioPayloadDecoder::opusFramesPerPacket; break;
      case AudioCodec::pcm16: room = std::max<std::size_t>(payload.size() / (2 * channels), 1); break;
    }
    check(frames.size() <= room * static_cast<std::size_t>(channels));
    for (float sample : frames) check(std::isfinite(sample));
  }
  return 0;
}
