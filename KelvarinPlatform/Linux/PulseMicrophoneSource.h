#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "KelvarinPlatform/AudioSource.h"

namespace kelvarin::platform {

class PulseConnection;

// The microphone on a PulseAudio server: records the default source as 32-bit float at 48 kHz mono (the
// server converts whatever the device delivers). Echo cancellation is asked of the server with the stream
// property filter.want=echo-cancel, which a server running module-filter-heuristics and
// module-filter-apply answers by putting module-echo-cancel between the microphone and the recording, paired
// with this program's playback that asks for the same.
class PulseMicrophoneSource final : public AudioSource {
 public:
  static constexpr int sampleRate = 48000;
  static constexpr int channels = 1;

  // `server` as for PulseConnection: empty means the user's own server.
  explicit PulseMicrophoneSource(std::string server = {}, std::string applicationName = "Kelvarin");
  ~PulseMicrophoneSource() override;

  void checkVoiceProcessing() override;
  std::optional<AudioFormat> inputFormat() override;
  std::shared_ptr<AudioStream> start(const AudioInputSpec& spec, SerialQueue& queue, BufferHandler onBuffer,
                                     StopHandler onStopped) override;

 private:
  // The connection for queries, made again when the last one broke. Throws PulseConnection::Error.
  PulseConnection& connection();

  std::string server_;
  std::string applicationName_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace kelvarin::platform
