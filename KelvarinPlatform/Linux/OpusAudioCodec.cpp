/*
 * Turns PCM into Opus packets and back through libopus, behind two backends handed out by the
 * factory functions at the end. The encoder first passes its input through a converter to
 * interleaved floats at 48 kHz, gathers them in a buffer that lives across calls, and cuts one
 * packet from each full 960 frames. The decoder buffers no audio of its own: one packet goes in
 * and its frames come out. Errors reported by libopus surface as AudioCodecError.
 */
#include "KelvarinPlatform/Linux/OpusAudioCodec.h"

#include <opus/opus.h>

#include <cstring>
#include <string>

#include "KelvarinPlatform/Linux/SwrAudioConverter.h"

namespace kelvarin::platform {

namespace {

// The largest packet libopus writes for one frame (RFC 6716, 3.4: 1275 bytes per frame, up to three).
constexpr int kMaxPacketBytes = 4000;

class OpusEncoderBackend final : public AudioEncoderBackend {
 public:
  explicit OpusEncoderBackend(const AudioEncoderSettings& settings)
      : converter_(settings.input, AudioFormat{AudioSampleFormat::float32, OpusAudioCodec::encodeRate, settings.channels}),
        channels_(settings.channels) {
    if (settings.sampleRate != OpusAudioCodec::encodeRate || (channels_ != 1 && channels_ != 2)) {
      throw AudioCodecError("opus_encoder_create failed: Opus is encoded here at 48 kHz, mono or stereo");
    }
    const int application =
        settings.application == AudioEncoderApplication::voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(OpusAudioCodec::encodeRate, channels_, application, &error);
    if (!encoder_ || error != OPUS_OK) {
      throw AudioCodecError(std::string("opus_encoder_create failed: ") + opus_strerror(error));
    }
    // A bit rate of zero or less leaves libopus's own default in place.
    if (settings.bitrate > 0 && (error = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(settings.bitrate))) != OPUS_OK) {
      // The destructor does not run for an object whose constructor throws, so the encoder has to
      // be freed here.
      opus_encoder_destroy(encoder_);
      throw AudioCodecError(std::string("OPUS_SET_BITRATE failed: ") + opus_strerror(error));
    }
  }
  ~OpusEncoderBackend() override { opus_encoder_destroy(encoder_); }

  std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pcm) override {
    // pending_ may still hold the start of a frame from the last call, and the new audio has to
    // follow it.
    converter_.convert(pcm, pending_);
    std::vector<std::vector<std::uint8_t>> packets;
    // 960 frames of 4-byte floats: 3840 bytes in mono, 7680 in stereo.
    const std::size_t packetBytes = static_cast<std::size_t>(OpusAudioCodec::framesPerPacket * channels_) * sizeof(float);
    std::size_t offset = 0;
    // With 10000 stereo bytes pending, one packet is cut and 2320 bytes wait for the next call. A
    // short input can therefore yield no packet at all.
    while (pending_.size() - offset >= packetBytes) {
      std::memcpy(frame_, pending_.data() + offset, packetBytes);  // aligned floats for libopus
      const opus_int32 bytes =
          opus_encode_float(encoder_, frame_, OpusAudioCodec::framesPerPacket, packetBuffer_, kMaxPacketBytes);
      offset += packetBytes;
      // The offset already counts this frame, so the erase drops it too and the next call goes on
      // behind it.
      if (bytes < 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
        throw AudioCodecError(std::string("opus_encode_float failed: ") + opus_strerror(bytes));
      }
      packets.emplace_back(packetBuffer_, packetBuffer_ + bytes);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return packets;
  }

  std::vector<std::uint8_t> magicCookie() const override { return {}; }

 private:
  SwrAudioConverter converter_;
  int channels_;
  OpusEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> pending_;  // converted float frames not yet in a packet
  // Sized for stereo; mono fills only the first half.
  float frame_[OpusAudioCodec::framesPerPacket * 2];
  unsigned char packetBuffer_[kMaxPacketBytes];
};

class OpusDecoderBackend final : public AudioDecoderBackend {
 public:
  explicit OpusDecoderBackend(const AudioDecoderSettings& settings) : channels_(settings.channels) {
    if (channels_ != 1 && channels_ != 2) throw AudioCodecError("opus_decoder_create failed: mono or stereo only");
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(settings.sampleRate, channels_, &error);
    if (!decoder_ || error != OPUS_OK) {
      throw AudioCodecError(std::string("opus_decoder_create failed: ") + opus_strerror(error));
    }
  }
  ~OpusDecoderBackend() override { opus_decoder_destroy(decoder_); }

  int decode(std::span<const std::uint8_t> packet, std::span<float> out) override {
    // libopus takes a packet without data for a lost one and would conceal the gap with invented
    // audio, so it is refused first.
    if (packet.empty()) throw AudioCodecError("opus_decode_float failed: empty packet");
    // libopus counts room in frames per channel: 1920 floats hold 960 stereo frames.
    const int capacity = static_cast<int>(out.size() / static_cast<std::size_t>(channels_));
    const int frames = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                         capacity, 0);
    if (frames < 0) throw AudioCodecError(std::string("opus_decode_float failed: ") + opus_strerror(frames));
    return frames;
  }

 private:
  int channels_;
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioEncoderBackend> OpusAudioCodec::openEncoder(const AudioEncoderSettings& settings) {
  return std::make_unique<OpusEncoderBackend>(settings);
}

std::unique_ptr<AudioDecoderBackend> OpusAudioCodec::openDecoder(const AudioDecoderSettings& settings) {
  return std::make_unique<OpusDecoderBackend>(settings);
}

}  // namespace kelvarin::platform
