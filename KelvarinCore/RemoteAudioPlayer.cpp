#include "KelvarinCore/RemoteAudioPlayer.h"

#include <cmath>
#include <utility>

#include "KelvarinCore/SystemLog.h"

namespace kelvarin {

namespace {

constexpr std::string_view kSubsystem = "com.kelvarin.core";
constexpr std::string_view kCategory = "audio";
void logInfo(std::string_view line) { SystemLog::write(SystemLog::Level::info, kSubsystem, kCategory, line); }
void logError(std::string_view line) { SystemLog::error(kSubsystem, kCategory, line); }

}  // namespace

RemoteAudioPlayer::RemoteAudioPlayer(platform::AudioDecoderFactory& decoders, std::shared_ptr<platform::AudioSink> sink,
                                     const Clock& clock)
    : decoders_(decoders), sink_(std::move(sink)), clock_(clock), playback_(*sink_, clock) {}

RemoteAudioPlayer::~RemoteAudioPlayer() {
  // No queued block can run any more (they hold the player weakly), and none runs now unless this is its
  // last moment on the queue's own thread: stopping here is safe either way.
  stopLocked();
}

void RemoteAudioPlayer::configure(const AudioConfig& config) {
  // Posted under the lock, so that the tasks of configurations and stops are queued in the order given.
  std::lock_guard guard(setUpLock_);
  const bool waiting = pendingConfig_.has_value();
  pendingConfig_ = config;
  if (waiting) return;  // the task already queued for it applies this one
  queue_.async([weak = weak_from_this(), stops = stops_] {
    auto self = weak.lock();
    if (!self) return;
    if (auto next = self->takePendingConfig(stops)) self->configureLocked(*next);
  });
}

std::optional<AudioConfig> RemoteAudioPlayer::takePendingConfig(std::uint64_t stops) {
  std::lock_guard guard(setUpLock_);
  if (stops != stops_) return std::nullopt;
  return std::exchange(pendingConfig_, std::nullopt);
}

void RemoteAudioPlayer::enqueue(Bytes payload) {
  if (payload.empty()) return;
  queue_.async([weak = weak_from_this(), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->enqueueLocked(payload);
  });
}

void RemoteAudioPlayer::stop() {
  // A configuration still waiting was given before the stop: it must not start playing after it. One given
  // after it is left to the task queued after the stop's.
  std::lock_guard guard(setUpLock_);
  ++stops_;
  pendingConfig_.reset();
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopLocked();
  });
}

// The queue keeps its own copy of both, so that payloads and volume changes take effect in call order.
void RemoteAudioPlayer::setMuted(bool muted) {
  isMuted_.store(muted);
  queue_.async([weak = weak_from_this(), muted] {
    if (auto self = weak.lock()) {
      self->mutedOnQueue_ = muted;
      self->applyVolumeLocked();
    }
  });
}

void RemoteAudioPlayer::setVolume(float volume) {
  volume_.store(volume);
  queue_.async([weak = weak_from_this(), volume] {
    if (auto self = weak.lock()) {
      self->volumeOnQueue_ = volume;
      self->applyVolumeLocked();
    }
  });
}

void RemoteAudioPlayer::applyVolumeLocked() { sink_->setVolume(mutedOnQueue_ ? 0.0f : volumeOnQueue_); }

void RemoteAudioPlayer::configureLocked(const AudioConfig& config) {
  if (isStarted_ && currentConfig_ == config) return;  // playback continues without a gap
  stopLocked();
  if (!AudioPayloadDecoder::canMakeOutputFormat(config)) {
    setUpLines_.write("output format failed", clock_.nowMicros(), logError, "failed to create output sound format");
    return;
  }
  std::unique_ptr<AudioPayloadDecoder> converter;
  try {
    converter = std::make_unique<AudioPayloadDecoder>(decoders_, config);
  } catch (const platform::AudioCodecError&) {
    setUpLines_.write("decoder failed", clock_.nowMicros(), logError,
                      ComponentLog::format("failed to create audio decoder for %s",
                                           std::string(toString(config.codec)).c_str()));
    return;
  }
  applyVolumeLocked();
  try {
    sink_->open({.sampleRate = converter->sampleRate(),
                 .channels = converter->channels(),
                 .device = std::nullopt,
                 .targetLatencyMicros = playbackTargetMicros,
                 .echoCancellationReference = true});
  } catch (const platform::AudioSinkError& error) {
    setUpLines_.write("playback failed", clock_.nowMicros(), logError,
                      ComponentLog::format("audio playback start failed: %s", error.what()));
    return;
  }
  setUpLines_.write("ready", clock_.nowMicros(), logInfo,
                    ComponentLog::format("audio player ready: %s %ldHz %uch", std::string(toString(config.codec)).c_str(),
                                         static_cast<long>(converter->sampleRate()),
                                         static_cast<unsigned>(converter->channels())));
  converter_ = std::move(converter);
  currentConfig_ = config;
  isStarted_ = true;
  playback_.reset();
}

void RemoteAudioPlayer::enqueueLocked(const Bytes& payload) {
  if (!isStarted_ || !converter_ || !currentConfig_ || mutedOnQueue_) return;
  const auto frames = converter_->decode(payload);
  if (frames.empty()) return;
  playback_.write(frames);
}

void RemoteAudioPlayer::stopLocked() {
  sink_->close();
  converter_.reset();
  currentConfig_.reset();
  isStarted_ = false;
}

}  // namespace kelvarin
