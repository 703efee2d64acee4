#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KelvarinPlatform/AudioSink.h"

namespace kelvarin::platform {

class PulseConnection;

// Playback on a PulseAudio server with the asynchronous API on the connection's own event thread. The
// stream keeps about `targetLatencyMicros` buffered in the server (its target length); written audio waits
// in the sink's queue until the server asks for more, so the owner can still drop it. The server starts
// playing, and after an underrun starts again, once the target length is buffered.
//
// Virtual microphones are a null sink with a remapped source over its monitor, loaded as modules for as
// long as the returned object lives.
class PulseAudioSink final : public AudioSink {
 public:
  // One hand-over of queued audio to the server, for latency measurements.
  struct HandOver {
    std::uint64_t firstFrame = 0;     // index of its first frame among all frames given to `write` since `open`
    std::uint64_t frames = 0;
    std::uint64_t atMicros = 0;       // monotonic clock when it was handed over
    std::uint64_t latencyMicros = 0;  // the server's estimate, then, of when its first frame will be heard
  };

  // `server` as for PulseConnection: empty means the user's own server.
  explicit PulseAudioSink(std::string server = {}, std::string applicationName = "Kelvarin");
  ~PulseAudioSink() override;

  std::vector<AudioOutputDevice> outputDevices() override;
  std::unique_ptr<VirtualAudioDevice> createVirtualMicrophone(const VirtualMicrophoneSpec& spec) override;

  void open(const AudioPlaybackSpec& spec) override;
  bool isOpen() const override;
  void write(std::span<const float> interleaved) override;
  std::uint64_t queuedMicros() const override;
  void discardOldest(std::uint64_t micros) override;
  void setVolume(float volume) override;
  void close() override;

  // Set before `open`; called on the connection's thread for every hand-over, with the server lock held: it
  // must not call the sink, nor wait for anyone who might.
  std::function<void(const HandOver&)> onHandOver;

  struct Playback;

 private:
  // The connection, made again when the last one broke. With mutex_ held. Throws AudioSinkError.
  std::shared_ptr<PulseConnection> connection();
  void closeLocked();

  std::string server_;
  std::string applicationName_;
  mutable std::mutex mutex_;  // the owner's calls; never taken on the connection's thread
  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<Playback> playback_;
  float volume_ = 1.0f;
};

}  // namespace kelvarin::platform
