#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin {
class SerialQueue;
}

namespace kelvarin::platform {

struct AudioInputSpec {
  AudioFormat format;            // as `inputFormat` gave it
  bool voiceProcessing = false;  // ask the sound server to cancel echo in front of the recording
  int framesPerBuffer = 960;     // about this many frames per delivered buffer
};

// The machine's microphone: recording of the default input.
class AudioSource {
 public:
  using BufferHandler = std::function<void(AudioSampleBuffer)>;
  using StopHandler = std::function<void(std::string reason)>;

  virtual ~AudioSource() = default;
  // Whether the sound server can put its echo canceller in front of a recording; throws AudioSourceError
  // with the reason when it cannot (recording still works, without it).
  virtual void checkVoiceProcessing() = 0;
  // The format recordings are delivered in; absent when there is no input device (or no server).
  virtual std::optional<AudioFormat> inputFormat() = 0;
  // Starts recording; buffers go to `onBuffer` on `queue`; `onStopped` tells when the sound server ended the
  // recording by itself. Throws AudioSourceError.
  virtual std::shared_ptr<AudioStream> start(const AudioInputSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                             StopHandler onStopped) = 0;
};

}  // namespace kelvarin::platform
