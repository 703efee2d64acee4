#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinCore/ComponentLog.h"
#include "KelvarinCore/PlaybackQueue.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSink.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Plays a controller's microphone on the shared machine. The sound goes to a virtual output device (one whose
// name or description holds "blackhole", "vb-cable", "loopback", "soundflower" or "virtual"; the first in
// the sound server's order wins) whose sound applications record as a microphone. When the machine has none,
// the receiver makes one for as long as playback runs: an output described "Kelvarin Virtual Microphone" with
// the recording device "Kelvarin Microphone" over it, removed again by `stop()` and when the receiver goes.
// Only when that fails does the sound go to the default output. What waits for the device is kept short by a
// PlaybackQueue: at most `maximumQueuedMicros`, the oldest dropped beyond it.
//
// Work runs in call order on its own queue "com.kelvarin.host.reversemic"; the public operations return at
// once and may be called from any thread. Must be owned by a std::shared_ptr (queued work holds it weakly).
class ReverseMicReceiver : public std::enable_shared_from_this<ReverseMicReceiver> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.host.reversemic";
  static constexpr std::string_view defaultOutputName = "Default Output";
  static constexpr std::uint64_t maximumQueuedMicros = PlaybackQueue::maximumQueuedMicros;
  static constexpr std::uint64_t playbackTargetMicros = 40'000;
  // Words that mark a virtual (loopback) output device, matched in lower case anywhere in its name or
  // description.
  static constexpr std::string_view virtualDeviceWords[] = {"blackhole", "vb-cable", "loopback", "soundflower",
                                                            "virtual"};
  // The virtual microphone the receiver makes when the machine has none.
  static const platform::VirtualMicrophoneSpec& virtualMicrophoneSpec();

  ReverseMicReceiver(platform::AudioDecoderFactory& decoders, std::shared_ptr<platform::AudioSink> sink,
                     const Clock& clock = MonotonicClock::shared());
  ~ReverseMicReceiver();
  ReverseMicReceiver(const ReverseMicReceiver&) = delete;
  ReverseMicReceiver& operator=(const ReverseMicReceiver&) = delete;

  // Applies the controller's `micAudioConfig`: an identical one while playing changes nothing.
  void configure(const AudioConfig& config);
  // Plays the payload of one completed microphone frame; an empty one is ignored at once.
  void enqueue(Bytes payload);
  // Ends playback and removes the virtual microphone the receiver made.
  void stop();

  // The description of the device the sound goes to; "Default Output" until a virtual one is found.
  std::string routedDeviceName() const;

  // The first virtual output device in `devices` (in their order), skipping devices without output.
  static std::optional<platform::AudioOutputDevice> findVirtualAudioOutputDevice(
      const std::vector<platform::AudioOutputDevice>& devices);

 private:
  void configureLocked(const AudioConfig& config);
  void enqueueLocked(const Bytes& payload);
  void stopLocked(bool releaseVirtualDevice);
  std::optional<platform::AudioOutputDevice> routeLocked();

  platform::AudioDecoderFactory& decoders_;
  const std::shared_ptr<platform::AudioSink> sink_;
  PlaybackQueue playback_;  // on the queue only
  const ComponentLog log_{"com.kelvarin.host", "reverse-mic"};

  mutable std::mutex nameMutex_;
  std::string routedDeviceName_{defaultOutputName};

  // On the queue only.
  std::unique_ptr<AudioPayloadDecoder> converter_;
  std::optional<AudioConfig> currentConfig_;
  bool isStarted_ = false;
  std::unique_ptr<platform::VirtualAudioDevice> virtualMicrophone_;

  DispatchQueue queue_{std::string(queueLabel)};  // last: stops before the state above goes
};

}  // namespace kelvarin
