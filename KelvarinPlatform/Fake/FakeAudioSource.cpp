#include "KelvarinPlatform/Fake/FakeAudioSource.h"

#include <atomic>
#include <cstring>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

struct FakeAudioSource::Stream final : AudioStream {
  FakeAudioSource* owner = nullptr;
  SerialQueue* queue = nullptr;
  StreamRecord record;
  BufferHandler onBuffer;
  StopHandler onStopped;
  // Shared with the posted deliveries, so none runs after stop() returned.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);

  void setCapturing(bool, std::function<void(std::optional<std::string>)> completion) override {
    if (completion) completion(std::nullopt);
  }
  void stop() override {
    live->store(false);
    std::lock_guard lock(owner->mutex_);
    record.stopped = true;
  }
};

FakeAudioSource::FakeAudioSource() : format_(AudioFormat{AudioSampleFormat::float32, 48000, 1}) {}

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

std::shared_ptr<FakeAudioSource::Stream> FakeAudioSource::newest(bool runningOnly) const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (!runningOnly || !(*it)->record.stopped) return *it;
  }
  return nullptr;
}

bool FakeAudioSource::emit(AudioSampleBuffer buffer) {
  auto stream = newest(true);
  if (!stream) return false;
  stream->queue->async([live = stream->live, handler = stream->onBuffer, buffer = std::move(buffer)]() mutable {
    if (live->load() && handler) handler(std::move(buffer));
  });
  return true;
}

bool FakeAudioSource::emitFrames(int frames, float value) {
  auto stream = newest(true);
  if (!stream) return false;
  const AudioFormat& format = stream->record.spec.format;
  AudioSampleBuffer buffer;
  buffer.format = format.sampleFormat;
  buffer.sampleRate = format.sampleRate;
  buffer.channels = format.channels;
  const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(format.channels);
  buffer.data.resize(samples * static_cast<std::size_t>(bytesPerSample(format.sampleFormat)));
  for (std::size_t i = 0; i < samples; ++i) {
    if (format.sampleFormat == AudioSampleFormat::float32) {
      std::memcpy(buffer.data.data() + i * sizeof value, &value, sizeof value);
    } else {
      const auto sample = static_cast<std::int16_t>(value * 32767.0f);
      std::memcpy(buffer.data.data() + i * sizeof sample, &sample, sizeof sample);
    }
  }
  return emit(std::move(buffer));
}

void FakeAudioSource::flush() {
  if (auto stream = newest(false)) stream->queue->sync([] {});
}

bool FakeAudioSource::stopWithError(const std::string& reason) {
  auto stream = newest(true);
  if (!stream) return false;
  stream->queue->async([live = stream->live, handler = stream->onStopped, reason] {
    if (live->load() && handler) handler(reason);
  });
  return true;
}

std::vector<FakeAudioSource::StreamRecord> FakeAudioSource::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> records;
  for (const auto& stream : streams_) records.push_back(stream->record);
  return records;
}

int FakeAudioSource::voiceProcessingChecks() const {
  std::lock_guard lock(mutex_);
  return voiceProcessingChecks_;
}

void FakeAudioSource::checkVoiceProcessing() {
  std::lock_guard lock(mutex_);
  ++voiceProcessingChecks_;
  if (voiceProcessingRefusal_) throw AudioSourceError(*voiceProcessingRefusal_);
}

std::optional<AudioFormat> FakeAudioSource::inputFormat() {
  std::lock_guard lock(mutex_);
  return format_;
}

std::shared_ptr<AudioStream> FakeAudioSource::start(const AudioInputSpec& spec, SerialQueue& queue,
                                                    BufferHandler onBuffer, StopHandler onStopped) {
  std::lock_guard lock(mutex_);
  if (startError_) throw AudioSourceError(*startError_);
  auto stream = std::make_shared<Stream>();
  stream->owner = this;
  stream->queue = &queue;
  stream->record.spec = spec;
  stream->record.queueLabel = queue.label();
  stream->onBuffer = std::move(onBuffer);
  stream->onStopped = std::move(onStopped);
  streams_.push_back(stream);
  return stream;
}

}  // namespace kelvarin::platform
