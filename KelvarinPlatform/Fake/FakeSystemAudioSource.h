#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/Fake/FakeAudioStreams.h"
#include "KelvarinPlatform/SystemAudioSource.h"

namespace kelvarin::platform {

// Scripted system audio for tests of the logic above capture. Records every stream started with its spec,
// queue and pause/resume requests. `emitBuffer` posts a buffer to the newest running stream's queue (as the
// real back end does), whether or not the stream is paused, so tests see what the consumer lets through.
class FakeSystemAudioSource final : public SystemAudioSource {
 public:
  using StreamRecord = FakeAudioStreams<AudioCaptureSpec>::Record;

  void failStart(std::optional<std::string> error);    // start throws this text
  void failUpdates(std::optional<std::string> error);  // pause/resume completes with this error

  // Posts a buffer of `frames` frames in the stream's spec, stamped `presentationTimeMicros`. Returns false when
  // no stream runs.
  bool emitBuffer(int frames = 480, std::uint64_t presentationTimeMicros = 0);
  // Waits until everything posted to the newest stream's queue so far has run.
  void flush();
  bool stopWithError(const std::string& reason);

  std::vector<StreamRecord> streams() const;

  std::shared_ptr<AudioStream> start(const AudioCaptureSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                     StopHandler onStopped) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> startError_;
  FakeAudioStreams<AudioCaptureSpec> streams_;
};

}  // namespace kelvarin::platform
