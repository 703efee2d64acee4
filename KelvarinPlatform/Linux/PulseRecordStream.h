#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin {
class SerialQueue;
}

namespace kelvarin::platform {

struct PulseRecordSpec {
  std::string server;  // empty: the user's own server
  std::string applicationName = "Kelvarin";
  std::string device;  // a source name, or "@DEFAULT_SOURCE@" / "@DEFAULT_MONITOR@"
  std::string streamName;
  std::vector<std::pair<std::string, std::string>> properties;  // set on the stream
  int sampleRate = 48000;
  int channels = 2;
  std::uint64_t fragmentMicros = 20'000;  // about this much per delivered buffer
  // Kept on the device it started on. Otherwise the server moves a stream that recorded its default to each
  // new default source, and a monitor recording would end up on a microphone.
  bool staysOnDevice = false;
};

// A recording from a PulseAudio server as interleaved 32-bit float PCM at the requested rate and channel
// count, the server resampling and remixing as needed. Each stream has its own server connection and event
// thread; buffers are stamped with the monotonic clock from the count of frames read, re-anchored to the
// server's latency when capture resumes, overflows or drifts.
class PulseRecordStream final : public AudioStream {
 public:
  using BufferHandler = std::function<void(AudioSampleBuffer)>;
  using StopHandler = std::function<void(std::string reason)>;

  // Connects and starts recording; buffers go to `onBuffer` on `queue`. Throws AudioSourceError with the
  // failed step.
  static std::shared_ptr<PulseRecordStream> open(const PulseRecordSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                                 StopHandler onStopped);
  ~PulseRecordStream() override;

  void setCapturing(bool capturing, std::function<void(std::optional<std::string>)> completion) override;
  void stop() override;

  struct State;

 private:
  explicit PulseRecordStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin::platform
