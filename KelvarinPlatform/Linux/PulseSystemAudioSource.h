#pragma once

#include <string>

#include "KelvarinPlatform/SystemAudioSource.h"

namespace kelvarin::platform {

// System audio from a PulseAudio server (or PipeWire's PulseAudio service): records the monitor of the
// default output as interleaved 32-bit float PCM at the requested rate and channel count, the server resampling
// and remixing as needed. Each stream has its own server connection and event thread; buffers are stamped
// with the monotonic clock from the count of frames read, re-anchored to the server's latency when capture
// resumes, overflows or drifts.
//
// The server offers no way to record an output's mix without one client's streams, short of re-routing the
// user's audio, so `excludesCurrentProcessAudio` is not honoured: whatever this process plays is captured too.
class PulseSystemAudioSource final : public SystemAudioSource {
 public:
  // `server` is a server string ("unix:/run/user/1000/pulse/native"); empty means the user's own server
  // (PULSE_SERVER, then the session's). A server is never spawned.
  explicit PulseSystemAudioSource(std::string server = {}, std::string applicationName = "Kelvarin");

  std::shared_ptr<AudioStream> start(const AudioCaptureSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                     StopHandler onStopped) override;

 private:
  std::string server_;
  std::string applicationName_;
};

}  // namespace kelvarin::platform
