#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin::platform {

// Interleaved PCM from one format to another (sample type, rate, channels) with libswresample; formats that
// differ only in nothing pass straight through. Keeps the resampler's delay line between calls.
class SwrAudioConverter {
 public:
  // Throws AudioCodecError when libswresample cannot convert between the two.
  SwrAudioConverter(AudioFormat from, AudioFormat to);
  ~SwrAudioConverter();
  SwrAudioConverter(const SwrAudioConverter&) = delete;
  SwrAudioConverter& operator=(const SwrAudioConverter&) = delete;

  const AudioFormat& from() const { return from_; }
  const AudioFormat& to() const { return to_; }
  bool isPassThrough() const { return !context_; }

  // Converts whole input frames and appends the result (whole output frames) to `out`. Throws
  // AudioCodecError.
  void convert(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  struct Context;
  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Context> context_;
};

}  // namespace kelvarin::platform
