/*
 * Turns raw pixel buffers into compressed video packets through libavcodec, either in software or
 * on a VAAPI device. Opening builds the device, the reusable frames and a codec context, then
 * hands the encoder to a queue that drives it. Each picture is converted into one software frame,
 * uploaded to a hardware surface if needed, and sent to the codec, whose finished packets are
 * emitted before the call returns. The stored settings are the source for every context, so a rate
 * change can rebuild it from them. A null context means closed or failed, and the encoding calls
 * test for that first.
 */
#include "KelvarinPlatform/Linux/AvCodecVideoEncoder.h"

#include "KelvarinPlatform/Linux/VaapiDevice.h"

#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace kelvarin::platform {
namespace {

// Statuses from av_opt_set are reported as they come, so the factory's constant has to equal
// libavutil's code for callers to recognise an unknown option.
static_assert(VideoEncoderFactory::kPropertyUnsupported == AVERROR_OPTION_NOT_FOUND);

// Timestamps are already in microseconds, so with this time base they pass into and out of the
// codec without rescaling.
constexpr AVRational kMicrosTimeBase{1, 1'000'000};
constexpr int kHardwarePoolSize = 4;
constexpr const char* kX265Params = "frame-threads=1:open-gop=0:scenecut=0:repeat-headers=1:log-level=error";
constexpr const char* kAomCpuUsedFast = "8";  // the wrapper's maximum
constexpr const char* kAomCpuUsedQuality = "6";

// The staging frame, the codec context and the VAAPI surface pool all take their format from here
// and must agree. Ten-bit is tested before the 4:4:4 profile, so it wins when both are set; VAAPI
// is 4:2:0 in either depth.
AVPixelFormat softwareFormat(const VideoEncoderSettings& s, AvCodecVideoEncoder::Engine engine) {
  if (engine == AvCodecVideoEncoder::Engine::vaapi) return s.tenBit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  if (s.tenBit) return AV_PIX_FMT_YUV420P10LE;
  return s.profile == VideoEncoderProfile::hevcMain444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

int hardwareProfile(const VideoEncoderSettings& s) {
  switch (s.profile) {
    case VideoEncoderProfile::h264Main: return FF_PROFILE_H264_MAIN;
    case VideoEncoderProfile::h264High: return FF_PROFILE_H264_HIGH;
    case VideoEncoderProfile::hevcMain: return FF_PROFILE_HEVC_MAIN;
    case VideoEncoderProfile::hevcMain10: return FF_PROFILE_HEVC_MAIN_10;
    case VideoEncoderProfile::hevcMain444: return FF_PROFILE_HEVC_REXT;
    case VideoEncoderProfile::automatic: break;
  }
  // Reached for the automatic profile, which leaves the choice to the encoder.
  return FF_PROFILE_UNKNOWN;
}

const char* x265Profile(VideoEncoderProfile profile) {
  switch (profile) {
    case VideoEncoderProfile::hevcMain10: return "main10";
    case VideoEncoderProfile::hevcMain444: return "main444-8";
    default: return "main";
  }
}

}  // namespace

const char* AvCodecVideoEncoder::encoderName(VideoCodecKind codec, Engine engine) {
  switch (codec) {
    case VideoCodecKind::h264: return engine == Engine::vaapi ? "h264_vaapi" : "libx264";
    case VideoCodecKind::hevc: return engine == Engine::vaapi ? "hevc_vaapi" : "libx265";
    case VideoCodecKind::av1: return engine == Engine::vaapi ? "av1_vaapi" : "libaom-av1";
  }
  return "";
}

AvCodecVideoEncoder::AvCodecVideoEncoder(const VideoEncoderSettings& settings, Engine engine,
                                         std::function<void(EncodedPacket)> onPacket)
    : Codec(std::move(onPacket)), settings_(settings), engine_(engine) {}

// The libav free functions accept null pointers, so an encoder abandoned halfway through opening
// is released correctly too.
AvCodecVideoEncoder::~AvCodecVideoEncoder() {
  closeContext();
  av_frame_free(&frame_);
  av_frame_free(&hardwareFrame_);
  av_packet_free(&packet_);
  av_buffer_unref(&device_);
}

// On failure the backend stays empty and the status holds a negative libav error; the local owner
// then frees whatever was already created.
VideoEncoderFactory::Opened AvCodecVideoEncoder::open(const VideoEncoderSettings& settings, Engine engine,
                                                      std::function<void(EncodedPacket)> onPacket) {
  VideoEncoderFactory::Opened opened;
  if (settings.width <= 0 || settings.height <= 0) {
    opened.status = AVERROR(EINVAL);
    return opened;
  }
  auto encoder = std::make_unique<AvCodecVideoEncoder>(settings, engine, std::move(onPacket));
  if (engine == Engine::vaapi) {
    if (!VaapiDevice::present()) {
      opened.status = AVERROR(ENODEV);
      return opened;
    }
    const int status = av_hwdevice_ctx_create(&encoder->device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (status < 0) {
      opened.status = status;
      return opened;
    }
  }
  encoder->frame_ = av_frame_alloc();
  encoder->hardwareFrame_ = av_frame_alloc();
  encoder->packet_ = av_packet_alloc();
  if (!encoder->frame_ || !encoder->hardwareFrame_ || !encoder->packet_) {
    opened.status = AVERROR(ENOMEM);
    return opened;
  }
  // This one frame is refilled for every picture, so its format and size are fixed here for the
  // encoder's lifetime.
  encoder->frame_->format = softwareFormat(settings, engine);
  encoder->frame_->width = settings.width;
  encoder->frame_->height = settings.height;
  if (const int status = av_frame_get_buffer(encoder->frame_, 0); status < 0) {
    opened.status = status;
    return opened;
  }
  // Only this first opening reports which properties were refused.
  opened.status = encoder->openContext(&opened.properties);
  if (opened.status != 0) return opened;
  opened.backend = std::make_unique<QueuedVideoEncoder>(std::move(encoder));
  return opened;
}

// Dropping a half-configured context keeps the rule that a non-null context_ is an opened encoder.
int AvCodecVideoEncoder::openContext(std::vector<VideoEncoderFactory::PropertyStatus>* report) {
  const int status = configureContext(report);
  if (status != 0) closeContext();
  return status;
}

int AvCodecVideoEncoder::configureContext(std::vector<VideoEncoderFactory::PropertyStatus>* report) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(settings_.codec, engine_));
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  context_ = avcodec_alloc_context3(codec);
  if (!context_) return AVERROR(ENOMEM);
  const VideoEncoderSettings& s = settings_;
  context_->width = s.width;
  context_->height = s.height;
  context_->time_base = kMicrosTimeBase;
  context_->framerate = AVRational{std::max(s.frameRate, 1), 1};
  context_->gop_size = std::max(s.maxKeyframeInterval, 1);
  context_->max_b_frames = 0;
  context_->bit_rate = s.averageBitRate;
  // The limit is in bytes per second, libavcodec counts bits. 1,250,000 gives a peak rate of
  // 10,000,000 and an equal buffer, one second at the peak. The buffer field is an int, so it is
  // capped once the limit reaches 268,435,456. Zero or less sets no ceiling.
  if (s.dataRateLimitBytesPerSecond > 0) {
    context_->rc_max_rate = s.dataRateLimitBytesPerSecond * 8;
    context_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(s.dataRateLimitBytesPerSecond * 8, INT32_MAX));
  }
  context_->color_range = AVCOL_RANGE_MPEG;
  context_->color_primaries = s.hdr10ColorTags ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
  context_->color_trc = s.hdr10ColorTags ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_BT709;
  // Besides tagging the stream, this picks the matrix encodeFrame converts with, so tag and pixels
  // stay in step.
  context_->colorspace = s.hdr10ColorTags ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;

  // The child search reaches the encoder's private options as well as the generic ones. A refused
  // option is noted and opening goes on; one property may be reported more than once, since
  // several options can map to it.
  auto set = [&](VideoEncoderProperty property, const char* name, const char* value) {
    const int status = av_opt_set(context_, name, value, AV_OPT_SEARCH_CHILDREN);
    if (status != 0 && report) report->push_back({property, status});
  };
  if (engine_ == Engine::vaapi) {
    context_->pix_fmt = AV_PIX_FMT_VAAPI;
    context_->profile = hardwareProfile(s);
    AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
    if (!frames) return AVERROR(ENOMEM);
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = softwareFormat(s, engine_);
    framesContext->width = s.width;
    framesContext->height = s.height;
    framesContext->initial_pool_size = kHardwarePoolSize;
    if (const int status = av_hwframe_ctx_init(frames); status < 0) {
      // The context does not own the reference yet, so it must be released here.
      av_buffer_unref(&frames);
      return status;
    }
    // From here the context owns the reference and releases it when freed.
    context_->hw_frames_ctx = frames;
    set(VideoEncoderProperty::averageBitRate, "rc_mode", "CBR");
    set(VideoEncoderProperty::realTime, "async_depth", "1");
  } else {
    context_->pix_fmt = softwareFormat(s, engine_);
    if (s.codec == VideoCodecKind::hevc) {
      set(VideoEncoderProperty::speedOverQuality, "preset", s.speedOverQuality ? "ultrafast" : "superfast");
      set(VideoEncoderProperty::realTime, "tune", "zerolatency");
      set(VideoEncoderProperty::noFrameReordering, "x265-params", kX265Params);
      set(VideoEncoderProperty::profile, "profile", x265Profile(s.profile));
      set(VideoEncoderProperty::realTime, "forced-idr", "1");
    } else if (s.codec == VideoCodecKind::av1) {
      // libaom runs constant-rate (what a one-second ceiling at the average rate amounts to) only when the
      // minimum rate equals the maximum and the average.
      if (context_->rc_max_rate == context_->bit_rate) context_->rc_min_rate = context_->bit_rate;
      set(VideoEncoderProperty::realTime, "usage", "realtime");
      set(VideoEncoderProperty::speedOverQuality, "cpu-used", s.speedOverQuality ? kAomCpuUsedFast : kAomCpuUsedQuality);
      set(VideoEncoderProperty::noFrameReordering, "lag-in-frames", "0");
    }
  }
  // Everything above has to be set before this call, which is when the encoder reads its
  // configuration.
  return avcodec_open2(context_, codec, nullptr);
}

void AvCodecVideoEncoder::closeContext() { avcodec_free_context(&context_); }

// Emits every packet that is ready. Needing more input and having reached the end of the stream
// both count as success; other errors are passed on.
int AvCodecVideoEncoder::drain() {
  for (;;) {
    const int status = avcodec_receive_packet(context_, packet_);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
    if (status < 0) return status;
    EncodedPacket packet;
    // The bytes are copied because the unref below gives up the library's buffer.
    packet.data.assign(packet_->data, packet_->data + packet_->size);
    packet.isKeyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    // A negative timestamp, including libav's "no timestamp" value, becomes 0 rather than a huge
    // unsigned number.
    packet.presentationTimeMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(packet_->pts, 0));
    packet.width = context_->width;
    packet.height = context_->height;
    av_packet_unref(packet_);
    emit(std::move(packet));
  }
}

int AvCodecVideoEncoder::encodeFrame(const PixelBuffer& source, std::uint64_t pts, bool forceKeyframe, int) {
  if (!context_) return AVERROR(EINVAL);
  // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
  // fresh one in that case, so the pixels being encoded are not overwritten.
  if (const int status = av_frame_make_writable(frame_); status < 0) return status;
  const SwsImage target = SwsImage::of(*frame_, context_->colorspace);  // video range, the stream's matrix
  if (const int status = converter_.convert(SwsImage::of(source), target); status != 0) return status;
  frame_->pts = static_cast<std::int64_t>(pts);
  // A key frame is due when the caller asks or after a reopening. A failed conversion returns
  // before this point, so the pending request survives it.
  frame_->pict_type = forceKeyframe || forceNextKeyframe_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  forceNextKeyframe_ = false;
  AVFrame* submitted = frame_;
  if (engine_ == Engine::vaapi) {
    // Drops our hold on the previous surface so that the pool can reuse it once the encoder has
    // let go as well.
    av_frame_unref(hardwareFrame_);
    if (const int status = av_hwframe_get_buffer(context_->hw_frames_ctx, hardwareFrame_, 0); status < 0) return status;
    if (const int status = av_hwframe_transfer_data(hardwareFrame_, frame_, 0); status < 0) return status;
    // The transfer moves pixels only, so the timestamp and the key frame request are carried over
    // by hand.
    hardwareFrame_->pts = frame_->pts;
    hardwareFrame_->pict_type = frame_->pict_type;
    submitted = hardwareFrame_;
  }
  if (const int status = avcodec_send_frame(context_, submitted); status < 0) return status;
  return drain();
}

// The change is measured relative to the previous rate: from 10,000,000 to 8,500,000 is 0.15 and
// leaves the encoder running, to 7,500,000 is 0.25 and reopens it. A previous rate of zero or less
// skips the test and reopens.
int AvCodecVideoEncoder::applyBitrate(std::int64_t averageBitRate, std::int64_t limit) {
  if (!context_) return AVERROR(EINVAL);
  const double before = static_cast<double>(settings_.averageBitRate);
  settings_.averageBitRate = averageBitRate;
  settings_.dataRateLimitBytesPerSecond = limit;
  if (before > 0 && std::abs(static_cast<double>(averageBitRate) - before) / before < kReopenBitrateChange) return 0;
  // Hand out what the old encoder holds, then start again at the new rate with a key frame.
  avcodec_send_frame(context_, nullptr);
  drain();
  closeContext();
  forceNextKeyframe_ = true;
  // If reopening fails the context stays null, and later encodeFrame calls return an error.
  return openContext(nullptr);
}

void AvCodecVideoEncoder::finish() {
  if (!context_) return;
  // A null frame announces the end of the stream, so drain receives everything still held. The
  // encoder takes no more frames after that, and closing it makes a second finish do nothing.
  avcodec_send_frame(context_, nullptr);
  drain();
  closeContext();
}

}  // namespace kelvarin::platform
