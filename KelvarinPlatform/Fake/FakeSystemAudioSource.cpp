#include "KelvarinPlatform/Fake/FakeSystemAudioSource.h"

#include <atomic>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

struct FakeSystemAudioSource::Stream final : AudioStream {
  FakeSystemAudioSource* owner = nullptr;
  SerialQueue* queue = nullptr;
  StreamRecord record;
  BufferHandler onBuffer;
  StopHandler onStopped;
  // Shared with the posted deliveries, so none runs after stop() returned.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);

  void setCapturing(bool capturing, std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> error;
    {
      std::lock_guard lock(owner->mutex_);
      record.capturingChanges.push_back(capturing);
      error = owner->updateError_;
    }
    if (completion) completion(error);
  }
  void stop() override {
    live->store(false);
    std::lock_guard lock(owner->mutex_);
    record.stopped = true;
  }
};

void FakeSystemAudioSource::failStart(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}

void FakeSystemAudioSource::failUpdates(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  updateError_ = std::move(error);
}

std::shared_ptr<FakeSystemAudioSource::Stream> FakeSystemAudioSource::newest(bool runningOnly) const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (!runningOnly || !(*it)->record.stopped) return *it;
  }
  return nullptr;
}

bool FakeSystemAudioSource::emitBuffer(int frames, std::uint64_t presentationTimeMicros) {
  auto stream = newest(true);
  if (!stream) return false;
  AudioSampleBuffer buffer;
  buffer.sampleRate = stream->record.spec.sampleRate;
  buffer.channels = stream->record.spec.channels;
  buffer.presentationTimeMicros = presentationTimeMicros;
  buffer.data.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(buffer.channels) *
                     static_cast<std::size_t>(bytesPerSample(buffer.format)));
  stream->queue->async([live = stream->live, handler = stream->onBuffer, buffer = std::move(buffer)]() mutable {
    if (live->load() && handler) handler(std::move(buffer));
  });
  return true;
}

void FakeSystemAudioSource::flush() {
  if (auto stream = newest(false)) stream->queue->sync([] {});
}

bool FakeSystemAudioSource::stopWithError(const std::string& reason) {
  auto stream = newest(true);
  if (!stream) return false;
  stream->queue->async([live = stream->live, handler = stream->onStopped, reason] {
    if (live->load() && handler) handler(reason);
  });
  return true;
}

std::vector<FakeSystemAudioSource::StreamRecord> FakeSystemAudioSource::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> records;
  for (const auto& stream : streams_) records.push_back(stream->record);
  return records;
}

std::shared_ptr<AudioStream> FakeSystemAudioSource::start(const AudioCaptureSpec& spec, SerialQueue& queue,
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
