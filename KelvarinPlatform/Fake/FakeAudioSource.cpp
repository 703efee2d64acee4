/*
 * Plays a microphone whose answers a test scripts beforehand. The refusal, the start error and the
 * input format sit behind one mutex and are read when the code under test asks for them, while the
 * recordings themselves are kept in `streams_`. A recording has to be running before buffers or an
 * error can be sent to it.
 */
#include "KelvarinPlatform/Fake/FakeAudioSource.h"

#include <cstring>

namespace kelvarin::platform {

void FakeAudioSource::refuseVoiceProcessing(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  voiceProcessingRefusal_ = std::move(reason);
}

void FakeAudioSource::setInputFormat(std::optional<AudioFormat> format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void FakeAudioSource::failStart(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}

bool FakeAudioSource::emit(AudioSampleBuffer buffer) { return streams_.emit(std::move(buffer)); }

bool FakeAudioSource::emitFrames(int frames, float value) {
  const auto spec = streams_.runningSpec();
  if (!spec) return false;
  const AudioFormat& format = spec->format;
  AudioSampleBuffer buffer;
  buffer.format = format.sampleFormat;
  buffer.sampleRate = format.sampleRate;
  buffer.channels = format.channels;
  // One sample per channel and frame: 480 frames of stereo make 960 samples.
  const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(format.channels);
  buffer.data.resize(samples * static_cast<std::size_t>(bytesPerSample(format.sampleFormat)));
  for (std::size_t i = 0; i < samples; ++i) {
    if (format.sampleFormat == AudioSampleFormat::float32) {
      std::memcpy(buffer.data.data() + i * sizeof value, &value, sizeof value);
    } else {
      // The cast drops the fraction, so 0.5 becomes 16383.5 and is stored as 16383, while 1.0
      // gives 32767 and -1.0 gives -32767.
      const auto sample = static_cast<std::int16_t>(value * 32767.0f);
      std::memcpy(buffer.data.data() + i * sizeof sample, &sample, sizeof sample);
    }
  }
  return streams_.emit(std::move(buffer));
}

void FakeAudioSource::flush() { streams_.flush(); }

bool FakeAudioSource::stopWithError(const std::string& reason) { return streams_.stopWithError(reason); }

std::vector<FakeAudioSource::StreamRecord> FakeAudioSource::streams() const { return streams_.records(); }

void FakeAudioSource::checkVoiceProcessing() {
  std::lock_guard lock(mutex_);
  if (voiceProcessingRefusal_) throw AudioSourceError(*voiceProcessingRefusal_);
}

std::optional<AudioFormat> FakeAudioSource::inputFormat() {
  std::lock_guard lock(mutex_);
  return format_;
}

std::shared_ptr<AudioStream> FakeAudioSource::start(const AudioInputSpec& spec, SerialQueue& queue,
                                                    BufferHandler onBuffer, StopHandler onStopped) {
  {
    std::lock_guard lock(mutex_);
    // The error stays set after the throw, so each further start fails too until `failStart` is
    // given nullopt. A failed start leaves no record in `streams_`.
    if (startError_) throw AudioSourceError(*startError_);
  }
  return streams_.start(spec, queue, std::move(onBuffer), std::move(onStopped));
}

}  // namespace kelvarin::platform
