#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarin::platform {

// A failure of the sound server while playing or managing devices; `what()` names the failed step.
class AudioSinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output device as the sound server lists it.
struct AudioOutputDevice {
  std::string name;         // the server's identifier, what a sink is opened on
  std::string description;  // the name people see
  int outputChannels = 0;   // 0: the device has no output stream

  bool operator==(const AudioOutputDevice&) const = default;
};

struct AudioPlaybackSpec {
  int sampleRate = 48000;
  int channels = 2;
  std::optional<std::string> device;  // absent: the default output
  // How much audio the server keeps buffered ahead of the device.
  std::uint64_t targetLatencyMicros = 40'000;
  // The stream is what the microphone's echo canceller should take out of the recording.
  bool echoCancellationReference = false;
};

// Names of the virtual microphone pair: an output device whose sound is offered as a recording device.
struct VirtualMicrophoneSpec {
  std::string outputName;
  std::string outputDescription;
  std::string inputName;
  std::string inputDescription;
};

// A virtual microphone made by `AudioSink::createVirtualMicrophone`; removed from the server when this goes.
class VirtualAudioDevice {
 public:
  virtual ~VirtualAudioDevice() = default;
  virtual const AudioOutputDevice& output() const = 0;
};

// One playback stream on the sound server. Written audio waits in the sink's own queue until the server
// asks for it, keeping about `targetLatencyMicros` buffered in the server, so queued audio can still be
// dropped. One caller at a time (its owner's queue); `queuedMicros` may be read from anywhere.
class AudioSink {
 public:
  virtual ~AudioSink() = default;

  // The output devices in the server's order. Throws AudioSinkError.
  virtual std::vector<AudioOutputDevice> outputDevices() = 0;
  // Adds an output device whose sound applications can record from as a microphone, for as long as the
  // returned object lives. Throws AudioSinkError.
  virtual std::unique_ptr<VirtualAudioDevice> createVirtualMicrophone(const VirtualMicrophoneSpec& spec) = 0;

  // Starts a playback stream (closing the one open before). Throws AudioSinkError.
  virtual void open(const AudioPlaybackSpec& spec) = 0;
  virtual bool isOpen() const = 0;
  // Interleaved float frames in the open stream's format, queued behind what waits. Dropped when closed.
  virtual void write(std::span<const float> interleaved) = 0;
  // Audio written and not yet played: the sink's queue and the server's buffer.
  virtual std::uint64_t queuedMicros() const = 0;
  // Drops up to `micros` of the oldest audio that has not reached the server yet.
  virtual void discardOldest(std::uint64_t micros) = 0;
  // Gain applied to what is handed to the server from now on: 0 silent, 1 as written.
  virtual void setVolume(float volume) = 0;
  // Ends the stream; what waits is discarded.
  virtual void close() = 0;
};

}  // namespace kelvarin::platform
