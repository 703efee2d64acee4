/*
 * Turns microphone buffers into encoded packets on one queue. A start settles the input format,
 * builds an encoder with a matching configuration, opens the microphone stream and announces the
 * configuration; after that, the buffers the stream delivers are encoded and handed to the owner's
 * callback. Apart from the destructor's call, the Locked methods run on that queue, which is why
 * they share the encoder, the accumulator and the running flag without a lock. The active
 * configuration alone sits behind a mutex.
 */
#include "KelvarinCore/RemoteMicCapturer.h"

namespace kelvarin {

RemoteMicCapturer::RemoteMicCapturer(bool preferOpus, platform::AudioEncoderFactory& encoders,
                                     platform::AudioSource& microphone, const Clock& clock)
    : encoders_(encoders), microphone_(microphone), clock_(clock), preferOpus_(preferOpus) {}

RemoteMicCapturer::~RemoteMicCapturer() {
  // As for the player: queued work holds the capturer weakly, so stopping here races with nothing.
  stopLocked();
}

void RemoteMicCapturer::start() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startLocked();
  });
}

void RemoteMicCapturer::stop() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopLocked();
  });
}

std::optional<AudioConfig> RemoteMicCapturer::activeConfig() const {
  std::lock_guard lock(configMutex_);
  return activeConfig_;
}

void RemoteMicCapturer::startLocked() {
  // A start while already recording changes nothing: the stream and encoder stay, and no second
  // configuration is announced.
  if (isRunning_) return;
  bool voiceProcessing = true;
  // A failed check only turns voice processing off for this recording; the start itself goes on.
  try {
    microphone_.checkVoiceProcessing();
  } catch (const platform::AudioSourceError& error) {
    voiceProcessing = false;
    log_.error(ComponentLog::format("echo cancellation unavailable, continuing with standard mic input: %s", error.what()));
  }
  const auto format = microphone_.inputFormat();
  if (!format || format->sampleRate <= 0 || format->channels <= 0) {
    log_.error("microphone input format unavailable");
    return;
  }

  std::unique_ptr<platform::AudioEncoderBackend> converter;
  AudioConfig config;
  if (preferOpus_) {
    try {
      converter = encoders_.open({.codec = platform::AudioCodecKind::opus,
                                  .input = *format,
                                  .sampleRate = sampleRate,
                                  .channels = 1,
                                  .bitrate = opusBitrate,
                                  .application = platform::AudioEncoderApplication::voice});
      config = {.codec = AudioCodec::opus, .sampleRate = sampleRate, .channels = 1, .bitrate = opusBitrate};
      if (auto cookie = converter->magicCookie(); !cookie.empty()) config.magicCookie = std::move(cookie);
    } catch (const platform::AudioCodecError&) {
      // The encoder may already be assigned when a later call in the block throws. It must be
      // cleared, or the check below would skip the PCM fallback.
      converter.reset();  // no line: 16-bit PCM follows
    }
  }
  if (!converter) {
    try {
      converter = encoders_.open({.codec = platform::AudioCodecKind::pcm16,
                                  .input = *format,
                                  .sampleRate = sampleRate,
                                  .channels = 1});
    } catch (const platform::AudioCodecError&) {
      log_.error("unable to build PCM16 mic converter");
      return;
    }
    // Replaces the whole configuration, so nothing an abandoned Opus attempt filled in, such as
    // its cookie, is announced with PCM. The bitrate is 48,000 samples × 16 bits × 1 channel =
    // 768,000.
    config = {.codec = AudioCodec::pcm16, .sampleRate = sampleRate, .channels = 1, .bitrate = pcm16Bitrate};
  }

  converter_ = std::move(converter);
  inputFormat_ = *format;
  outputCodec_ = config.codec;
  {
    std::lock_guard lock(configMutex_);
    activeConfig_ = config;
  }
  // Bytes left from an earlier recording must not lead the first packet of this one.
  pcmAccumulator_.clear();

  // The capturer owns the stream, so the stream's handlers hold the capturer weakly; a strong
  // pointer in them could keep both alive for good.
  std::weak_ptr<RemoteMicCapturer> weak = weak_from_this();
  try {
    stream_ = microphone_.start(
        {.format = *format, .voiceProcessing = voiceProcessing, .framesPerBuffer = framesPerBuffer}, queue_,
        [weak](platform::AudioSampleBuffer buffer) {
          if (auto self = weak.lock()) self->processInputBufferLocked(buffer);
        },
        [weak](std::string reason) {
          auto self = weak.lock();
          // An end reported after stopLocked() has run is ignored, so it neither logs an error nor
          // stops twice.
          if (!self || !self->isRunning_) return;
          // The sound server ended the recording: stop, so that the next start() records again.
          self->log_.error(ComponentLog::format("mic input ended by the sound server: %s", reason.c_str()));
          self->stopLocked();
        });
  } catch (const platform::AudioSourceError& error) {
    log_.error(ComponentLog::format("mic capture start failed: %s", error.what()));
    return;
  }
  // Set only once the stream is open: when opening throws, the flag stays false and the next
  // start() goes through the whole set-up again.
  isRunning_ = true;
  if (onAudioConfig) onAudioConfig(config);
  log_.info(ComponentLog::format("mic capturer started: %s 48kHz mono", config.codec == AudioCodec::opus ? "opus" : "pcm16"));
}

void RemoteMicCapturer::processInputBufferLocked(const platform::AudioSampleBuffer& buffer) {
  // Buffers that arrive after a stop are dropped here, before they touch the released encoder.
  if (!isRunning_ || !converter_ || !activeConfig()) return;
  // A buffer in another format than the recording was started with cannot be read by the converter.
  if (buffer.audioFormat() != inputFormat_) return;
  // Taken before encoding, and shared by every packet this buffer completes. A PCM packet that
  // begins with bytes kept from an earlier buffer carries the time of the buffer that filled it.
  const std::uint64_t time = clock_.nowMicros();
  std::vector<Bytes> packets;
  try {
    packets = converter_->encode(buffer.data);
  } catch (const platform::AudioCodecError&) {
    return;
  }
  if (outputCodec_ == AudioCodec::opus) {
    // Every packet the buffer completed goes out now, so nothing piles up inside the encoder.
    for (const Bytes& packet : packets) {
      if (!packet.empty() && onEncodedPacket) onEncodedPacket(packet, time);
    }
    return;
  }
  for (const Bytes& block : packets) pcmAccumulator_.insert(pcmAccumulator_.end(), block.begin(), block.end());
  std::size_t offset = 0;
  // Cuts full packets and leaves the rest for the next buffer. With 5,000 bytes waiting, packets
  // start at 0 and 1,920, the offset ends at 3,840, and 1,160 bytes stay.
  while (pcmAccumulator_.size() - offset >= pcm16PacketBytes) {
    const auto begin = pcmAccumulator_.begin() + static_cast<std::ptrdiff_t>(offset);
    if (onEncodedPacket) onEncodedPacket(Bytes(begin, begin + static_cast<std::ptrdiff_t>(pcm16PacketBytes)), time);
    offset += pcm16PacketBytes;
  }
  // Erased once after the loop, so the remainder moves to the front a single time however many
  // packets went out.
  pcmAccumulator_.erase(pcmAccumulator_.begin(), pcmAccumulator_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void RemoteMicCapturer::stopLocked() {
  // Makes repeated stops harmless, including the destructor's after an explicit stop().
  if (!isRunning_) return;
  if (stream_) stream_->stop();
  stream_.reset();
  converter_.reset();
  inputFormat_.reset();
  pcmAccumulator_.clear();
  isRunning_ = false;
  log_.info("mic capturer stopped");
}

}  // namespace kelvarin
