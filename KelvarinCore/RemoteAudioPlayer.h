#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinCore/ComponentLog.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinCore/PlaybackQueue.h"
#include "KelvarinPlatform/AudioCodec.h"
#include "KelvarinPlatform/AudioSink.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Plays the host's system audio on the controlling machine: configured from the host's `audioConfig`, it
// decodes the payload of every completed audio frame (one AAC-LC or Opus packet, or a block of 16-bit PCM)
// and plays it through its sink on the default output, in arrival order. What waits for the device is kept
// short by a PlaybackQueue: at most `maximumQueuedMicros`, the oldest dropped beyond it. Work runs in call order on its own queue "com.kelvarin.audio.player"; the public operations
// return at once and may be called from any thread. Must be owned by a std::shared_ptr (queued work holds it
// weakly).
class RemoteAudioPlayer : public std::enable_shared_from_this<RemoteAudioPlayer> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.audio.player";
  // How much decoded audio may wait for the device.
  static constexpr std::uint64_t maximumQueuedMicros = PlaybackQueue::maximumQueuedMicros;
  // How much the sound server keeps buffered ahead of the device.
  static constexpr std::uint64_t playbackTargetMicros = 40'000;

  RemoteAudioPlayer(platform::AudioDecoderFactory& decoders, std::shared_ptr<platform::AudioSink> sink,
                    const Clock& clock = MonotonicClock::shared());
  ~RemoteAudioPlayer();
  RemoteAudioPlayer(const RemoteAudioPlayer&) = delete;
  RemoteAudioPlayer& operator=(const RemoteAudioPlayer&) = delete;

  // Applies a configuration: an identical one while playing changes nothing; any other restarts playback. Only
  // the newest of those given while the queue is busy is applied. Configurations and stops take effect in the
  // order they were given.
  void configure(const AudioConfig& config);
  // Decodes and plays one payload; an empty one is ignored at once.
  void enqueue(Bytes payload);
  void stop();

  // Muting silences the output and stops decoding; each assignment re-applies the volume.
  bool isMuted() const { return isMuted_.load(); }
  void setMuted(bool muted);
  float volume() const { return volume_.load(); }
  void setVolume(float volume);

 private:
  // The configuration waiting since the `stops`-th stop, taken; none when none waits or a later stop came.
  std::optional<AudioConfig> takePendingConfig(std::uint64_t stops);
  void configureLocked(const AudioConfig& config);
  void enqueueLocked(const Bytes& payload);
  void stopLocked();
  void applyVolumeLocked();

  platform::AudioDecoderFactory& decoders_;
  const std::shared_ptr<platform::AudioSink> sink_;
  const Clock& clock_;
  PlaybackQueue playback_;  // on the queue only
  // The host decides how often playback is set up: of the lines each set-up writes, the first few per interval
  // go to the system log and the rest are counted in the next one.
  LogRateLimiter setUpLines_;
  std::atomic<bool> isMuted_{false};
  std::atomic<float> volume_{1.0f};

  // The newest configuration given and not yet applied, and how many stops were given before it. A stop
  // drops the waiting configuration; the task of one given before the stop leaves a later one to its own
  // task, which runs after the stop's.
  std::mutex setUpLock_;
  std::optional<AudioConfig> pendingConfig_;  // under setUpLock_
  std::uint64_t stops_ = 0;                   // under setUpLock_

  // On the queue only.
  bool mutedOnQueue_ = false;
  float volumeOnQueue_ = 1.0f;
  std::unique_ptr<AudioPayloadDecoder> converter_;
  std::optional<AudioConfig> currentConfig_;
  bool isStarted_ = false;

  DispatchQueue queue_{std::string(queueLabel)};  // last: stops before the state above goes
};

}  // namespace kelvarin
