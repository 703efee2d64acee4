/*
 * Turns scripted requests into audio streams and buffers, leaving stream records, posting and
 * update errors to FakeAudioStreams. The mutex here guards just the start error.
 */
#include "KelvarinPlatform/Fake/FakeSystemAudioSource.h"

namespace kelvarin::platform {

void FakeSystemAudioSource::failStart(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}

void FakeSystemAudioSource::failUpdates(std::optional<std::string> error) { streams_.failUpdates(std::move(error)); }

bool FakeSystemAudioSource::emitBuffer(int frames, std::uint64_t presentationTimeMicros) {
  const auto spec = streams_.runningSpec();
  if (!spec) return false;
  AudioSampleBuffer buffer;
  buffer.sampleRate = spec->sampleRate;
  buffer.channels = spec->channels;
  buffer.presentationTimeMicros = presentationTimeMicros;
  // Sized from the running stream's spec: 480 frames of 2 channels at 4 bytes a sample, for
  // example, would take 3840 bytes.
  buffer.data.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(buffer.channels) *
                     static_cast<std::size_t>(bytesPerSample(buffer.format)));
  return streams_.emit(std::move(buffer));
}

void FakeSystemAudioSource::flush() { streams_.flush(); }

bool FakeSystemAudioSource::stopWithError(const std::string& reason) { return streams_.stopWithError(reason); }

std::vector<FakeSystemAudioSource::StreamRecord> FakeSystemAudioSource::streams() const { return streams_.records(); }

std::shared_ptr<AudioStream> FakeSystemAudioSource::start(const AudioCaptureSpec& spec, SerialQueue& queue,
                                                          BufferHandler onBuffer, StopHandler onStopped) {
  {
    std::lock_guard lock(mutex_);
    // Thrown before streams_ sees the request, so a failed start leaves no record. The lock is
    // released before streams_.start runs.
    if (startError_) throw AudioSourceError(*startError_);
  }
  return streams_.start(spec, queue, std::move(onBuffer), std::move(onStopped));
}

}  // namespace kelvarin::platform
