#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/AudioSource.h"
#include "KelvarinPlatform/Fake/FakeAudioStreams.h"

namespace kelvarin::platform {

// A scripted microphone for tests of the logic above it. Records every recording started with its spec and
// queue; `emit` posts a buffer to the running recording's queue, as the real back end does.
class FakeAudioSource final : public AudioSource {
 public:
  using StreamRecord = FakeAudioStreams<AudioInputSpec>::Record;

  void refuseVoiceProcessing(std::optional<std::string> reason);  // checkVoiceProcessing throws this
  void setInputFormat(std::optional<AudioFormat> format);         // 48 kHz mono float until set
  void failStart(std::optional<std::string> error);               // start throws this

  // Posts `buffer` to the running recording's queue; false when none runs.
  bool emit(AudioSampleBuffer buffer);
  // A buffer of `frames` frames in the running recording's format, each sample `value`.
  bool emitFrames(int frames, float value = 0.0f);
  // Waits until everything posted to the newest recording's queue so far has run.
  void flush();
  bool stopWithError(const std::string& reason);

  std::vector<StreamRecord> streams() const;

  void checkVoiceProcessing() override;
  std::optional<AudioFormat> inputFormat() override;
  std::shared_ptr<AudioStream> start(const AudioInputSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                     StopHandler onStopped) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> voiceProcessingRefusal_, startError_;
  std::optional<AudioFormat> format_ = AudioFormat{AudioSampleFormat::float32, 48000, 1};
  FakeAudioStreams<AudioInputSpec> streams_;
};

}  // namespace kelvarin::platform
