/*
 * Compresses captured audio into packets and passes them to two callbacks, opening the codec
 * converter only when a buffer needs one. encode takes lock_, calls setupConverter if no converter
 * exists, feeds it the samples, then sends the configuration ahead of the packets. setupConverter
 * chooses codec, rate and channels, and openConverter stores the converter, its input format and
 * its configuration; both rely on encode holding lock_. Where both mutexes are needed, lock_ is
 * taken before configMutex_.
 */
#include "KelvarinHostKit/AudioEncoder.h"

namespace kelvarin {

namespace {

// Channels a capture buffer may report and still be read.
constexpr int kMaxInputChannels = 64;

}  // namespace

AudioEncoder::AudioEncoder(AudioConfig::Codec preferredCodec, platform::AudioEncoderFactory& encoders, const Clock& clock)
    : encoders_(encoders), clock_(clock), preferredCodec_(preferredCodec) {}

// Takes only configMutex_, so a reader need not wait for an encode that holds lock_ through its
// conversion and callbacks.
std::optional<AudioConfig> AudioEncoder::audioConfig() const {
  std::lock_guard lock(configMutex_);
  return audioConfig_;
}

void AudioEncoder::reset() {
  std::lock_guard lock(lock_);
  converter_.reset();
  inputFormat_.reset();
  emittedConfig_ = false;
  std::lock_guard configLock(configMutex_);
  audioConfig_.reset();
}

void AudioEncoder::encode(const platform::AudioSampleBuffer& sampleBuffer) {
  if (sampleBuffer.data.empty() || sampleBuffer.channels <= 0 || sampleBuffer.frameCount() <= 0) return;

  std::lock_guard lock(lock_);
  if (!converter_) {
    setupConverter(sampleBuffer.audioFormat());
    if (!converter_ || !inputFormat_) return;  // dropped; the next buffer tries again
  }
  // The converter reads the format it was built for; a buffer in another one cannot be copied into it.
  platform::AudioFormat format = sampleBuffer.audioFormat();
  // setupConverter stores the default in place of a missing rate, so the same substitution is
  // needed here: a buffer reporting 0 would otherwise never equal the stored 48000.
  if (format.sampleRate <= 0) format.sampleRate = defaultSampleRate;
  // A converter opened for 48000 Hz input drops 44100 Hz buffers until reset() clears it.
  if (format != *inputFormat_) return;

  std::vector<Bytes> packets;
  try {
    packets = converter_->encode(sampleBuffer.data);
  } catch (const platform::AudioCodecError&) {
    return;  // nothing is emitted for this buffer
  }
  if (packets.empty()) return;  // normal while the encoder fills its first packet

  if (!emittedConfig_) {
    std::optional<AudioConfig> config;
    {
      std::lock_guard configLock(configMutex_);
      if (audioConfig_) {
        // Asks for the cookie again now that packets exist; an empty answer keeps the one
        // openConverter stored.
        if (auto cookie = converter_->magicCookie(); !cookie.empty()) audioConfig_->magicCookie = std::move(cookie);
        config = audioConfig_;
      }
    }
    // Works on a copy after configMutex_ is released, so the callback can call audioConfig()
    // without deadlock.
    if (config) {
      emittedConfig_ = true;
      if (onAudioConfig) onAudioConfig(*config);
    }
  }
  for (Bytes& packet : packets) {
    if (packet.empty()) continue;
    // The clock is read per packet, so packets from one buffer carry nearly equal times, not times
    // spaced by their duration.
    EncodedAudioFrame frame{std::move(packet), clock_.nowMicros()};
    if (onEncodedAudio) onEncodedAudio(frame);
  }
}

bool AudioEncoder::openConverter(platform::AudioCodecKind codec, const platform::AudioFormat& input, int sampleRate,
                                 int channels, int bitrate) {
  try {
    converter_ = encoders_.open({.codec = codec,
                                 .input = input,
                                 .sampleRate = sampleRate,
                                 .channels = channels,
                                 .bitrate = bitrate,
                                 .application = platform::AudioEncoderApplication::audio});
  } catch (const platform::AudioCodecError&) {
    converter_.reset();
    return false;
  }
  AudioConfig config{.codec = codec == platform::AudioCodecKind::opus ? AudioCodec::opus : AudioCodec::aacLC,
                     .sampleRate = static_cast<double>(sampleRate),
                     .channels = channels,
                     .bitrate = bitrate};
  if (auto cookie = converter_->magicCookie(); !cookie.empty()) config.magicCookie = std::move(cookie);
  inputFormat_ = input;
  std::lock_guard configLock(configMutex_);
  audioConfig_ = std::move(config);
  return true;
}

void AudioEncoder::setupConverter(const platform::AudioFormat& source) {
  // A capture without a rate is read as the usual 48 kHz; one without channels or with too many is no
  // format at all.
  platform::AudioFormat input = source;
  if (input.sampleRate <= 0) input.sampleRate = defaultSampleRate;
  if (input.channels <= 0 || input.channels > kMaxInputChannels) {
    log_.error("unable to build input sound format from the captured system audio");
    return;
  }
  // Mono stays mono and anything wider is encoded as stereo: 6 captured channels give 2.
  const int channels = source.channels >= 2 ? 2 : 1;
  // AAC keeps the capture's own rate, so 44100 stays 44100, while Opus is opened at 48000 whatever
  // the input.
  const int aacRate = source.sampleRate > 0 ? source.sampleRate : defaultSampleRate;

  // After a fallback the AAC converter stays until reset(); if AAC fails too, the next buffer
  // starts again with Opus.
  if (preferredCodec_.load() == AudioCodec::opus) {
    if (openConverter(platform::AudioCodecKind::opus, input, opusSampleRate, channels, opusBitrate)) {
      log_.info(ComponentLog::format("audio encoder ready: Opus 48000Hz %uch 96kbps", static_cast<unsigned>(channels)));
      return;
    }
    log_.error("libopus Opus encoder unavailable, falling back to AAC-LC");
  }
  if (openConverter(platform::AudioCodecKind::aacLC, input, aacRate, channels, aacBitrate)) {
    log_.info(ComponentLog::format("audio encoder ready: AAC-LC %ldHz %uch 128kbps", static_cast<long>(aacRate),
                                   static_cast<unsigned>(channels)));
    return;
  }
  log_.error("unable to create AAC-LC libavcodec encoder");
}

}  // namespace kelvarin
