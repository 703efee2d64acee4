#pragma once

#include <atomic>
#include <set>

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

// An encoder factory without some codecs, as on a machine that cannot make them: the refused ones fail to
// open, the others come from `inner`.
class RefusingAudioEncoderFactory final : public AudioEncoderFactory {
 public:
  RefusingAudioEncoderFactory(AudioEncoderFactory& inner, std::set<AudioCodecKind> refused)
      : inner_(inner), refused_(std::move(refused)) {}

  std::unique_ptr<AudioEncoderBackend> open(const AudioEncoderSettings& settings) override {
    ++attempts_;
    if (refused_.count(settings.codec)) throw AudioCodecError("encoder unavailable on this machine");
    return inner_.open(settings);
  }
  int attempts() const { return attempts_.load(); }

 private:
  AudioEncoderFactory& inner_;
  std::set<AudioCodecKind> refused_;
  std::atomic<int> attempts_{0};
};

}  // namespace kelvarin::platform
