/*
 * Encodes PCM to AAC packets and decodes them again through libavcodec. The encoder converts input
 * to interleaved floats, collects them until a whole codec frame is there, splits that into one
 * plane per channel and gathers the packets that come out. The decoder goes the other way, one
 * packet per call, weaving the planes into the caller's buffer and converting only when the stream
 * differs from the configured format. Both keep codec state between calls, so packets and PCM must
 * be handed over in stream order. Failures surface as AudioCodecError.
 */
#include "KelvarinPlatform/Linux/AacAudioCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <optional>
#include <string>

#include "KelvarinPlatform/Linux/AacMagicCookie.h"
#include "KelvarinPlatform/Linux/SwrAudioConverter.h"

namespace kelvarin::platform {

namespace {

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// FFmpeg's free functions take the address of a pointer and null it, so each deleter passes its
// own by-value parameter. Freeing the context also frees its extradata.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// Turns PCM chunks of any length into packets of a fixed frame size, carrying the remainder from
// one call to the next.
class AacEncoderBackend final : public AudioEncoderBackend {
 public:
  explicit AacEncoderBackend(const AudioEncoderSettings& settings)
      : converter_(settings.input, AudioFormat{AudioSampleFormat::float32, settings.sampleRate, settings.channels}),
        channels_(settings.channels) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throw AudioCodecError("avcodec_find_encoder_by_name failed: no aac encoder");
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) throw AudioCodecError("avcodec_alloc_context3 failed");
    // Planar float is what FFmpeg's own AAC encoder takes, hence the split into planes in encode.
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = settings.sampleRate;
    av_channel_layout_default(&context_->ch_layout, channels_);
    context_->bit_rate = settings.bitrate;
    context_->profile = FF_PROFILE_AAC_LOW;
    // Puts the stream's configuration into extradata instead of the packets; magicCookie reads it
    // there. It must be set before the codec is opened.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // One tick per sample, so timestamps can simply count samples per channel.
    context_->time_base = AVRational{1, settings.sampleRate};
    if (const int status = avcodec_open2(context_.get(), codec, nullptr); status < 0) {
      throw AudioCodecError("avcodec_open2 failed: " + avError(status));
    }
    // Known only after opening; a codec that reports no fixed size gets the default.
    frameSize_ = context_->frame_size > 0 ? context_->frame_size : AacAudioCodec::framesPerPacket;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw AudioCodecError("av_frame_alloc failed");
    // The format, sample count and channel layout must be in place before av_frame_get_buffer,
    // which sizes the planes from them.
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = frameSize_;
    frame_->sample_rate = settings.sampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || av_frame_get_buffer(frame_.get(), 0) < 0) {
      throw AudioCodecError("av_frame_get_buffer failed");
    }
  }

  // Encodes every whole frame available and keeps the rest. With 1024 samples per frame and two
  // channels a frame is 8192 bytes, so 20000 pending bytes give two frames and leave 3616 for the
  // next call. The result may be empty, either because too little has gathered or because the
  // encoder holds frames back.
  std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pcm) override {
    converter_.convert(pcm, pending_);
    std::vector<std::vector<std::uint8_t>> packets;
    const std::size_t frameBytes = static_cast<std::size_t>(frameSize_ * channels_) * sizeof(float);
    std::size_t offset = 0;
    while (pending_.size() - offset >= frameBytes) {
      // The encoder may still hold a reference to the buffer sent last; this gives the frame a
      // fresh one in that case, so that queued samples are not overwritten.
      if (const int status = av_frame_make_writable(frame_.get()); status < 0) {
        throw AudioCodecError("av_frame_make_writable failed: " + avError(status));
      }
      const auto* samples = pending_.data() + offset;
      for (int c = 0; c < channels_; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->data[c]);
        for (int i = 0; i < frameSize_; ++i) {
          // Sample i of channel c sits at i * channels + c: in stereo, i = 3 and c = 1 is sample
          // 7, at byte 28. Copying bytes avoids reading floats through a byte buffer.
          std::memcpy(&plane[i], samples + (static_cast<std::size_t>(i * channels_ + c)) * sizeof(float), sizeof(float));
        }
      }
      offset += frameBytes;
      frame_->pts = nextPts_;
      nextPts_ += frameSize_;
      if (const int status = avcodec_send_frame(context_.get(), frame_.get()); status < 0) {
        // Drops the samples up to and including the refused frame, so the next call does not send
        // them again.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
        throw AudioCodecError("avcodec_send_frame failed: " + avError(status));
      }
      receivePackets(packets);
    }
    // Erased once after the loop rather than per frame, which would shift the remainder each time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return packets;
  }

  std::vector<std::uint8_t> magicCookie() const override {
    if (!context_->extradata || context_->extradata_size <= 0) return {};
    return {context_->extradata, context_->extradata + context_->extradata_size};
  }

 private:
  // Drains the encoder after each frame. EAGAIN is the normal end: it wants more input before it
  // can give another packet. The bytes are copied out because the unref releases them.
  void receivePackets(std::vector<std::vector<std::uint8_t>>& packets) {
    for (;;) {
      const int status = avcodec_receive_packet(context_.get(), packet_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) throw AudioCodecError("avcodec_receive_packet failed: " + avError(status));
      packets.emplace_back(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
  }

  SwrAudioConverter converter_;
  int channels_;
  int frameSize_ = AacAudioCodec::framesPerPacket;
  CodecContext context_;
  Frame frame_;
  Packet packet_;
  std::int64_t nextPts_ = 0;
  std::vector<std::uint8_t> pending_;  // converted float frames not yet in a codec frame
};

// Decodes raw AAC packets to interleaved float at the configured rate and channel count.
class AacDecoderBackend final : public AudioDecoderBackend {
 public:
  explicit AacDecoderBackend(const AudioDecoderSettings& settings)
      : output_{AudioSampleFormat::float32, settings.sampleRate, settings.channels} {
    // Raw packets carry no headers, so the decoder needs the configuration up front: from the
    // cookie when there is one, otherwise built from the rate and channel count.
    std::optional<std::vector<std::uint8_t>> config;
    if (settings.magicCookie.empty()) {
      config = AacMagicCookie::lowComplexityConfig(settings.sampleRate, settings.channels);
    } else {
      config = AacMagicCookie::audioSpecificConfig(settings.magicCookie);
      if (!config) throw AudioCodecError("avcodec_open2 failed: the magic cookie holds no AudioSpecificConfig");
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) throw AudioCodecError("avcodec_find_decoder failed: no aac decoder");
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) throw AudioCodecError("avcodec_alloc_context3 failed");
    // The context takes ownership and frees this with FFmpeg's allocator, so it has to come from
    // av_mallocz. The extra zeroed bytes are the padding the codec's reader requires.
    context_->extradata = static_cast<std::uint8_t*>(av_mallocz(config->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) throw AudioCodecError("av_mallocz failed");
    std::memcpy(context_->extradata, config->data(), config->size());
    context_->extradata_size = static_cast<int>(config->size());
    // Only a request; place checks the format of each frame that arrives.
    context_->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (const int status = avcodec_open2(context_.get(), codec, nullptr); status < 0) {
      throw AudioCodecError("avcodec_open2 failed: " + avError(status));
    }
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw AudioCodecError("av_frame_alloc failed");
  }

  // Returns frames, not samples: 2048 stereo samples written come back as 1024.
  int decode(std::span<const std::uint8_t> packet, std::span<float> out) override {
    // To FFmpeg a packet with neither data nor size means the end of the stream, after which it
    // accepts no more input.
    if (packet.empty()) throw AudioCodecError("avcodec_send_packet failed: empty packet");
    // The decoder may read past the end: the copy carries zeroed padding.
    input_.resize(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(input_.data(), packet.data(), packet.size());
    std::memset(input_.data() + packet.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = input_.data();
    packet_->size = static_cast<int>(packet.size());
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // The packet only borrowed the buffer. It is let go before the error check, so no path leaves
    // it pointing at memory the next resize may move.
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) throw AudioCodecError("avcodec_send_packet failed: " + avError(sent));
    std::size_t written = 0;  // samples
    for (;;) {
      const int status = avcodec_receive_frame(context_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
      if (status < 0) throw AudioCodecError("avcodec_receive_frame failed: " + avError(status));
      // Each frame lands behind the previous one, and place sees only the room that is left.
      written += place(*frame_, out.subspan(written));
      av_frame_unref(frame_.get());
    }
    return static_cast<int>(written / static_cast<std::size_t>(output_.channels));
  }

 private:
  // Puts one decoded frame into `out` in the output format; returns the samples written.
  std::size_t place(const AVFrame& frame, std::span<float> out) {
    const int channels = frame.ch_layout.nb_channels;
    // interleave reads the planes as floats, so any other format must stop here.
    if (frame.format != AV_SAMPLE_FMT_FLTP || channels <= 0 || frame.nb_samples <= 0 || frame.sample_rate <= 0) {
      throw AudioCodecError("avcodec_receive_frame failed: unexpected sample format");
    }
    const std::size_t samples = static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels);
    const AudioFormat decoded{AudioSampleFormat::float32, frame.sample_rate, channels};
    if (decoded == output_) {  // the usual case: straight into the output
      if (samples > out.size()) throw AudioCodecError("avcodec_receive_frame failed: the decoded audio does not fit");
      interleave(frame, out.data());
      return samples;
    }
    // Another rate or layout than configured: interleave in the stream's own, then convert.
    interleaved_.resize(samples);
    interleave(frame, interleaved_.data());
    // Rebuilt only when the stream's format changes, not for every frame.
    if (!converter_ || converter_->from() != decoded) converter_.emplace(decoded, output_);
    converted_.clear();
    converter_->convert({reinterpret_cast<const std::uint8_t*>(interleaved_.data()), samples * sizeof(float)},
                        converted_);
    // Resampling changes the number of samples, so the fit can be checked only after converting.
    const std::size_t convertedSamples = converted_.size() / sizeof(float);
    if (convertedSamples > out.size()) {
      throw AudioCodecError("avcodec_receive_frame failed: the decoded audio does not fit");
    }
    std::memcpy(out.data(), converted_.data(), converted_.size());
    return convertedSamples;
  }

  // The caller provides room for nb_samples times the channel count. The planes are read through
  // extended_data, which covers every channel even when there are more than the fixed data array
  // holds.
  static void interleave(const AVFrame& frame, float* out) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels == 1) {
      std::memcpy(out, frame.extended_data[0], static_cast<std::size_t>(frame.nb_samples) * sizeof(float));
      return;
    }
    if (channels == 2) {  // the usual case, in one pass
      const auto* left = reinterpret_cast<const float*>(frame.extended_data[0]);
      const auto* right = reinterpret_cast<const float*>(frame.extended_data[1]);
      for (int i = 0; i < frame.nb_samples; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
      }
      return;
    }
    // Any other layout goes plane by plane: with six channels, sample 2 of channel 1 lands at
    // index 13.
    for (int c = 0; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame.extended_data[c]);
      for (int i = 0; i < frame.nb_samples; ++i) out[i * channels + c] = plane[i];
    }
  }

  AudioFormat output_;
  CodecContext context_;
  Frame frame_;
  Packet packet_;
  // The scratch buffers below keep their capacity from packet to packet.
  std::vector<std::uint8_t> input_;
  std::vector<float> interleaved_;
  std::vector<std::uint8_t> converted_;
  std::optional<SwrAudioConverter> converter_;  // from the stream's own layout, when it is not the output's
};

}  // namespace

std::unique_ptr<AudioEncoderBackend> AacAudioCodec::openEncoder(const AudioEncoderSettings& settings) {
  return std::make_unique<AacEncoderBackend>(settings);
}

std::unique_ptr<AudioDecoderBackend> AacAudioCodec::openDecoder(const AudioDecoderSettings& settings) {
  return std::make_unique<AacDecoderBackend>(settings);
}

}  // namespace kelvarin::platform
