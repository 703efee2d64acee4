#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"

#include "KelvarinPlatform/Linux/PulseRecordStream.h"

namespace kelvarin::platform {

namespace {

// The monitor of whatever output is the default when capture starts.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr const char* kStreamName = "System audio capture";
// The server delivers about this much per read: small enough for low latency, large enough to keep the
// wake-ups cheap (one 20 ms Opus packet).
constexpr std::uint64_t kFragmentMicros = 20'000;

}  // namespace

PulseSystemAudioSource::PulseSystemAudioSource(std::string server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

std::shared_ptr<AudioStream> PulseSystemAudioSource::start(const AudioCaptureSpec& spec, SerialQueue& queue,
                                                           BufferHandler onBuffer, StopHandler onStopped) {
  PulseRecordSpec record;
  record.server = server_;
  record.applicationName = applicationName_;
  record.device = kDefaultMonitor;
  record.streamName = kStreamName;
  record.sampleRate = spec.sampleRate;
  record.channels = spec.channels;
  record.fragmentMicros = kFragmentMicros;
  // System audio, not whatever becomes the default source later (such as a virtual microphone).
  record.staysOnDevice = true;
  return PulseRecordStream::open(record, queue, std::move(onBuffer), std::move(onStopped));
}

}  // namespace kelvarin::platform
