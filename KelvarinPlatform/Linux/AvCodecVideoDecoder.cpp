#include "KelvarinPlatform/Linux/AvCodecVideoDecoder.h"

#include "KelvarinPlatform/Linux/SwsFrameConverter.h"
#include "KelvarinPlatform/Linux/VaapiDevice.h"
#include "KelvarinPlatform/PixelBufferPool.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
}

namespace kelvarin::platform {
namespace {

AVPixelFormat pickVaapi(AVCodecContext* context, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  return avcodec_default_get_format(context, formats);
}

}  // namespace

const AVCodec* AvCodecVideoDecoder::findDecoder(VideoCodecKind codec) {
  switch (codec) {
    case VideoCodecKind::h264: return avcodec_find_decoder(AV_CODEC_ID_H264);
    case VideoCodecKind::hevc: return avcodec_find_decoder(AV_CODEC_ID_HEVC);
    case VideoCodecKind::av1:
      // libavcodec's own AV1 decoder needs a hardware accelerator; dav1d (or libaom) decodes anywhere.
      if (const AVCodec* dav1d = avcodec_find_decoder_by_name("libdav1d")) return dav1d;
      return avcodec_find_decoder_by_name("libaom-av1");
  }
  return nullptr;
}

int AvCodecVideoDecoder::statusFor(int averror) {
  if (averror == AVERROR_INVALIDDATA) return VideoDecodeStatus::badData;
  if (averror == AVERROR_PATCHWELCOME || averror == AVERROR(ENOSYS)) return VideoDecodeStatus::unsupportedData;
  if (averror == AVERROR(EAGAIN) || averror == AVERROR(EBUSY)) return VideoDecodeStatus::notReady;
  return VideoDecodeStatus::malfunction;
}

// The libavcodec state of one decoder and the callbacks it answers through. Built on the opening thread,
// then owned by the worker's thread, which destroys it after the last frame.
class AvCodecVideoDecoder::Codec final : public BoundedWorker<Job>::Handler {
 public:
  Codec(const VideoDecoderSettings& settings, VideoDecoderFactory::Callbacks callbacks)
      : settings_(settings), callbacks_(std::move(callbacks)) {}
  ~Codec() override {
    avcodec_free_context(&context_);
    av_buffer_unref(&device_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_frame_free(&transferFrame_);
  }

  int open();
  std::string engine() const { return device_ ? "vaapi" : "cpu"; }
  void perform(Job& job) override;

 private:
  void fail(int status) const {
    if (callbacks_.onFailure) callbacks_.onFailure(status);
  }
  void deliver(AVFrame* frame, const Job& job);

  VideoDecoderSettings settings_;
  VideoDecoderFactory::Callbacks callbacks_;
  AVCodecContext* context_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* transferFrame_ = nullptr;
  SwsFrameConverter converter_;
  PixelBufferPool pool_{kOutputPoolSize};
};

int AvCodecVideoDecoder::Codec::open() {
  const AVCodec* codec = findDecoder(settings_.codec);
  if (!codec) return VideoDecodeStatus::unsupportedData;
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  transferFrame_ = av_frame_alloc();
  context_ = avcodec_alloc_context3(codec);
  if (!packet_ || !frame_ || !transferFrame_ || !context_) return VideoDecodeStatus::malfunction;
  // Each packet yields its picture on the same call; slice threads only (frame threads add delay).
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->thread_type = FF_THREAD_SLICE;
  context_->thread_count = 0;
  if (settings_.width > 0 && settings_.height > 0) {
    context_->width = settings_.width;
    context_->height = settings_.height;
  }
  if (!settings_.extradata.empty()) {
    context_->extradata =
        static_cast<std::uint8_t*>(av_mallocz(settings_.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return VideoDecodeStatus::malfunction;
    std::memcpy(context_->extradata, settings_.extradata.data(), settings_.extradata.size());
    context_->extradata_size = static_cast<int>(settings_.extradata.size());
  }
  // The primary decoder prefers VAAPI; without a device it decodes on the CPU like the fallback.
  if (!settings_.software && settings_.codec != VideoCodecKind::av1 && VaapiDevice::present() &&
      av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0) {
    context_->hw_device_ctx = av_buffer_ref(device_);
    context_->get_format = pickVaapi;
  }
  const int status = avcodec_open2(context_, codec, nullptr);
  return status < 0 ? statusFor(status) : 0;
}

void AvCodecVideoDecoder::Codec::perform(Job& job) {
  if (job.data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    fail(VideoDecodeStatus::badData);
    return;
  }
  // libavcodec reads a little past the end of a packet: give it padded memory.
  if (const int status = av_new_packet(packet_, static_cast<int>(job.data.size())); status < 0) {
    fail(statusFor(status));
    return;
  }
  std::memcpy(packet_->data, job.data.data(), job.data.size());
  packet_->pts = static_cast<std::int64_t>(job.pts);
  const int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0 && sent != AVERROR(EAGAIN)) {
    fail(statusFor(sent));
    return;
  }
  for (;;) {
    const int received = avcodec_receive_frame(context_, frame_);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      fail(statusFor(received));
      return;
    }
    deliver(frame_, job);
    av_frame_unref(frame_);
  }
}

void AvCodecVideoDecoder::Codec::deliver(AVFrame* frame, const Job& job) {
  AVFrame* picture = frame;
  if (frame->format == AV_PIX_FMT_VAAPI) {
    av_frame_unref(transferFrame_);
    if (const int status = av_hwframe_transfer_data(transferFrame_, frame, 0); status < 0) {
      fail(statusFor(status));
      return;
    }
    transferFrame_->colorspace = frame->colorspace;
    transferFrame_->color_range = frame->color_range;
    picture = transferFrame_;
  }
  auto buffer = pool_.acquire(settings_.outputFormat, picture->width, picture->height);
  if (!buffer) buffer = PixelBuffer::allocate(settings_.outputFormat, picture->width, picture->height);

  const SwsImage source = SwsImage::of(*picture, settings_.hdr10 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709);
  SwsImage target = SwsImage::of(*buffer);
  target.colorSpace = source.colorSpace;  // YUV out keeps the stream's matrix; BGRA out decodes with it
  if (const int status = converter_.convert(source, target); status != 0) {
    fail(statusFor(status));
    return;
  }
  const std::uint64_t pts = picture->pts >= 0 ? static_cast<std::uint64_t>(picture->pts) : job.pts;
  if (callbacks_.onPicture) callbacks_.onPicture(DecodedPicture{std::move(*buffer), pts, job.submittedAt});
}

// ---- the handle -----------------------------------------------------------------------------------

// Frames are refused, never waited for, once the decoder is behind: holding the caller back would stall
// the client's media queue and the loss and ping timers that share it. A refused delta frame costs a key
// frame round trip, so the count of waiting frames alone is no measure: a short burst is normal.
Admission AvCodecVideoDecoder::admit(const std::deque<Job>& pending, const Job& incoming) {
  if (pending.size() >= kMaxQueuedFrames) return Admission::refuse;
  if (pending.empty()) return Admission::accept;
  const std::uint64_t oldest = pending.front().submittedAt;
  const bool behind = incoming.submittedAt > oldest && incoming.submittedAt - oldest > kMaxBacklogMicros;
  return behind ? Admission::refuse : Admission::accept;
}

AvCodecVideoDecoder::AvCodecVideoDecoder(std::string engine, std::unique_ptr<Codec> codec)
    : engine_(std::move(engine)),
      worker_("decoder", kMaxQueuedFrames, [](std::deque<Job>& pending, Job& incoming) { return admit(pending, incoming); },
              std::move(codec)) {}

VideoDecoderFactory::Opened AvCodecVideoDecoder::open(const VideoDecoderSettings& settings,
                                                      VideoDecoderFactory::Callbacks callbacks) {
  VideoDecoderFactory::Opened opened;
  auto codec = std::make_unique<Codec>(settings, std::move(callbacks));
  opened.status = codec->open();
  if (opened.status != 0) return opened;
  std::string engine = codec->engine();
  opened.backend.reset(new AvCodecVideoDecoder(std::move(engine), std::move(codec)));
  return opened;
}

std::string AvCodecVideoDecoder::engine() const { return engine_; }

int AvCodecVideoDecoder::decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAt) {
  switch (worker_.submit(Job{std::move(frame), pts, submittedAt})) {
    case BoundedWorker<Job>::Submitted::queued: return 0;
    case BoundedWorker<Job>::Submitted::refused: return VideoDecodeStatus::behind;
    case BoundedWorker<Job>::Submitted::closed: break;
  }
  return VideoDecodeStatus::notReady;
}

void AvCodecVideoDecoder::waitForPendingFrames() { worker_.waitUntilIdle(); }

}  // namespace kelvarin::platform
