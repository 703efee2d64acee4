#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarin::platform {

enum class AudioSampleFormat { float32, int16 };

constexpr int bytesPerSample(AudioSampleFormat format) { return format == AudioSampleFormat::float32 ? 4 : 2; }

// Interleaved PCM: sample type, frames per second and channels per frame.
struct AudioFormat {
  AudioSampleFormat sampleFormat = AudioSampleFormat::float32;
  int sampleRate = 0;
  int channels = 0;

  int bytesPerFrame() const { return channels * bytesPerSample(sampleFormat); }
  bool operator==(const AudioFormat&) const = default;
};

// One block of recorded audio: interleaved PCM in the machine's byte order.
struct AudioSampleBuffer {
  AudioSampleFormat format = AudioSampleFormat::float32;
  int sampleRate = 0;
  int channels = 0;
  // Monotonic clock (microseconds) of the first frame, as near to when it was played as the desktop tells.
  std::uint64_t presentationTimeMicros = 0;
  std::vector<std::uint8_t> data;

  AudioFormat audioFormat() const { return {format, sampleRate, channels}; }
  int frameCount() const {
    const int frameBytes = channels * bytesPerSample(format);
    return frameBytes > 0 ? static_cast<int>(data.size() / static_cast<std::size_t>(frameBytes)) : 0;
  }
  std::uint64_t durationMicros() const {
    return sampleRate > 0 ? static_cast<std::uint64_t>(frameCount()) * 1'000'000 / static_cast<std::uint64_t>(sampleRate)
                          : 0;
  }
  // Sample `index` of the interleaved data as a float in -1…1, whatever the format.
  float sample(std::size_t index) const {
    if (format == AudioSampleFormat::float32) {
      float value;
      std::memcpy(&value, data.data() + index * sizeof value, sizeof value);
      return value;
    }
    std::int16_t value;
    std::memcpy(&value, data.data() + index * sizeof value, sizeof value);
    return static_cast<float>(value) / 32768.0f;
  }
};

// A failure of the sound server while recording; `what()` is the description shown in logs.
class AudioSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running recording. Its callbacks run on the queue the stream was started on.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Pauses or resumes capture and returns at once; `completion` gets the failure text, if any, on a thread
  // of the back end's choosing.
  virtual void setCapturing(bool capturing, std::function<void(std::optional<std::string> error)> completion) = 0;
  // Ends capture; after it returns no further buffer is delivered. Never fails.
  virtual void stop() = 0;
};

}  // namespace kelvarin::platform
