/*
 * Maps the codec kind in the settings to the class that implements it, once for encoders and once
 * for decoders. Neither factory keeps state: the settings go unchanged to that class's opener, and
 * the backend it returns goes straight to the caller.
 */
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"

#include "KelvarinPlatform/Linux/AacAudioCodec.h"
#include "KelvarinPlatform/Linux/OpusAudioCodec.h"
#include "KelvarinPlatform/Linux/Pcm16AudioCodec.h"

namespace kelvarin::platform {

std::unique_ptr<AudioEncoderBackend> LinuxAudioEncoderFactory::open(const AudioEncoderSettings& settings) {
  switch (settings.codec) {
    case AudioCodecKind::aacLC: return AacAudioCodec::openEncoder(settings);
    case AudioCodecKind::opus: return OpusAudioCodec::openEncoder(settings);
    case AudioCodecKind::pcm16: return Pcm16AudioCodec::openEncoder(settings);
  }
  // Reached by a kind that no case names; throwing keeps a null backend from standing in for that
  // error.
  throw AudioCodecError("unknown audio codec");
}

std::unique_ptr<AudioDecoderBackend> LinuxAudioDecoderFactory::open(const AudioDecoderSettings& settings) {
  switch (settings.codec) {
    case AudioCodecKind::aacLC: return AacAudioCodec::openDecoder(settings);
    case AudioCodecKind::opus: return OpusAudioCodec::openDecoder(settings);
    case AudioCodecKind::pcm16: return Pcm16AudioCodec::openDecoder(settings);
  }
  throw AudioCodecError("unknown audio codec");
}

}  // namespace kelvarin::platform
