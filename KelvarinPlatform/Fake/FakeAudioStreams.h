#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/AudioSampleBuffer.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

// The recordings of a fake audio source (system audio or microphone), started with a `Spec`: each delivers
// what the test posts to the queue it was started on, as the real back ends do, and none after it stopped.
template <class Spec>
class FakeAudioStreams {
 public:
  using BufferHandler = std::function<void(AudioSampleBuffer)>;
  using StopHandler = std::function<void(std::string)>;

  struct Record {
    Spec spec;
    std::string queueLabel;              // label of the queue buffers are delivered on
    std::vector<bool> capturingChanges;  // every pause/resume request, in order
    bool stopped = false;
  };

  // Pause and resume complete with this error (none by default).
  void failUpdates(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->updateError = std::move(error);
  }

  std::shared_ptr<AudioStream> start(const Spec& spec, SerialQueue& queue, BufferHandler onBuffer, StopHandler onStopped) {
    auto stream = std::make_shared<Stream>();
    stream->state = state_;
    stream->queue = &queue;
    stream->record.spec = spec;
    stream->record.queueLabel = queue.label();
    stream->onBuffer = std::move(onBuffer);
    stream->onStopped = std::move(onStopped);
    std::lock_guard lock(state_->mutex);
    state_->streams.push_back(stream);
    return stream;
  }

  // The spec of the running recording, if any.
  std::optional<Spec> runningSpec() const {
    auto stream = newest(true);
    if (!stream) return std::nullopt;
    return stream->record.spec;
  }
  // Posts `buffer` to the running recording's queue; false when none runs.
  bool emit(AudioSampleBuffer buffer) {
    auto stream = newest(true);
    if (!stream) return false;
    stream->queue->async([live = stream->live, handler = stream->onBuffer, buffer = std::move(buffer)]() mutable {
      if (live->load() && handler) handler(std::move(buffer));
    });
    return true;
  }
  // Waits until everything posted to the newest recording's queue so far has run.
  void flush() {
    if (auto stream = newest(false)) stream->queue->sync([] {});
  }
  bool stopWithError(const std::string& reason) {
    auto stream = newest(true);
    if (!stream) return false;
    stream->queue->async([live = stream->live, handler = stream->onStopped, reason] {
      if (live->load() && handler) handler(reason);
    });
    return true;
  }
  std::vector<Record> records() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Record> out;
    for (const auto& stream : state_->streams) out.push_back(stream->record);
    return out;
  }

 private:
  struct Stream;
  struct State {
    std::mutex mutex;
    std::optional<std::string> updateError;
    std::vector<std::shared_ptr<Stream>> streams;
  };
  struct Stream final : AudioStream {
    std::weak_ptr<State> state;  // the source keeps its streams, not the other way round
    SerialQueue* queue = nullptr;
    Record record;
    BufferHandler onBuffer;
    StopHandler onStopped;
    // Shared with the posted deliveries, so none runs after stop() returned.
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);

    void setCapturing(bool capturing, std::function<void(std::optional<std::string>)> completion) override {
      std::optional<std::string> error;
      if (auto owner = state.lock()) {
        std::lock_guard lock(owner->mutex);
        record.capturingChanges.push_back(capturing);
        error = owner->updateError;
      }
      if (completion) completion(error);
    }
    void stop() override {
      live->store(false);
      if (auto owner = state.lock()) {
        std::lock_guard lock(owner->mutex);
        record.stopped = true;
      }
    }
  };

  std::shared_ptr<Stream> newest(bool runningOnly) const {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->streams.rbegin(); it != state_->streams.rend(); ++it) {
      if (!runningOnly || !(*it)->record.stopped) return *it;
    }
    return nullptr;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvarin::platform
