#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin {
class SerialQueue;
}

namespace kelvarin::platform {

// What a system-audio capture produces.
struct AudioCaptureSpec {
  int sampleRate = 48000;
  int channels = 2;
  // Leave this process's own playback out of the capture, where the sound server can.
  bool excludesCurrentProcessAudio = true;

  bool operator==(const AudioCaptureSpec&) const = default;
};

// What the machine plays: capture of the default output's mix.
class SystemAudioSource {
 public:
  using BufferHandler = std::function<void(AudioSampleBuffer)>;
  using StopHandler = std::function<void(std::string reason)>;

  virtual ~SystemAudioSource() = default;
  // Starts capturing; buffers go to `onBuffer` on `queue`; `onStopped` tells when the sound server ended the
  // stream by itself (server gone, device removed). Throws AudioSourceError.
  virtual std::shared_ptr<AudioStream> start(const AudioCaptureSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                             StopHandler onStopped) = 0;
};

}  // namespace kelvarin::platform
