#include "KelvarinPlatform/Linux/X264VideoEncoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "KelvarinPlatform/Linux/CodecLibraryLog.h"

extern "C" {
#include <libavutil/error.h>
}

namespace kelvarin::platform {
namespace {

constexpr int kBitsPerKilobit = 1000;
// x264's colour codes (H.264 Table E-3..E-5).
constexpr int kPrimariesBt2020 = 9;
constexpr int kTransferPq = 16;
constexpr int kMatrixBt2020Ncl = 9;
constexpr int kPrimariesBt709 = 1;
constexpr int kTransferBt709 = 1;
constexpr int kMatrixBt709 = 1;
constexpr int kMicrosPerSecond = 1'000'000;
// A fixed number of slice threads: the encoded stream, and how much a refinement picture gains, are then
// the same on every machine instead of depending on its core count (with one or two slices the capped
// refinement picture gained nothing).
constexpr int kSliceThreads = 4;

// libx264's own log lines, which it hands over one whole line at a time.
void x264Line(void*, int level, const char* format, va_list arguments) {
  char line[1024];
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  if (length < 0) return;
  std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto severity = level <= X264_LOG_ERROR ? CodecLibraryLog::Severity::error : CodecLibraryLog::Severity::warning;
  CodecLibraryLog::write(severity, "libx264", "[libx264] " + std::string(text));
}

int kilobits(std::int64_t bits) {
  return static_cast<int>(std::clamp<std::int64_t>(bits / kBitsPerKilobit, 1, 2'000'000));
}

void applyRate(x264_param_t& p, std::int64_t averageBitRate, std::int64_t limitBytes) {
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kilobits(averageBitRate);
  // A hard ceiling of one second's budget per second: VBV at that rate with a one-second buffer.
  const int ceiling = limitBytes > 0 ? kilobits(limitBytes * 8) : 0;
  p.rc.i_vbv_max_bitrate = ceiling;
  p.rc.i_vbv_buffer_size = ceiling;
}

}  // namespace

X264VideoEncoder::X264VideoEncoder(const VideoEncoderSettings& settings, std::function<void(EncodedPacket)> onPacket)
    : Codec(std::move(onPacket)), settings_(settings) {}

X264VideoEncoder::~X264VideoEncoder() {
  if (encoder_) x264_encoder_close(encoder_);  // closed without finishing
}

VideoEncoderFactory::Opened X264VideoEncoder::open(const VideoEncoderSettings& s,
                                                   std::function<void(EncodedPacket)> onPacket) {
  VideoEncoderFactory::Opened opened;
  if (s.codec != VideoCodecKind::h264 || s.tenBit || s.width <= 0 || s.height <= 0) {
    opened.status = AVERROR(EINVAL);
    return opened;
  }
  x264_param_t p;
  if (x264_param_default_preset(&p, s.speedOverQuality ? "ultrafast" : "veryfast", "zerolatency") < 0) {
    opened.status = AVERROR_EXTERNAL;
    return opened;
  }
  p.i_log_level = X264_LOG_ERROR;
  p.pf_log = x264Line;
  p.i_threads = kSliceThreads;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_NV12;
  p.i_bitdepth = 8;
  p.i_fps_num = static_cast<std::uint32_t>(std::max(s.frameRate, 1));
  p.i_fps_den = 1;
  // Rate control by the nominal frame rate: with timestamp-driven (VFR) rate control x264 holds every
  // frame back until the next one arrives, a frame of latency that a screen stream cannot afford.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = kMicrosPerSecond;
  p.i_keyint_max = std::max(s.maxKeyframeInterval, 1);
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 0;
  applyRate(p, s.averageBitRate, s.dataRateLimitBytesPerSecond);
  p.vui.b_fullrange = 0;
  if (s.hdr10ColorTags) {
    p.vui.i_colorprim = kPrimariesBt2020;
    p.vui.i_transfer = kTransferPq;
    p.vui.i_colmatrix = kMatrixBt2020Ncl;
  } else {
    p.vui.i_colorprim = kPrimariesBt709;
    p.vui.i_transfer = kTransferBt709;
    p.vui.i_colmatrix = kMatrixBt709;
  }
  const char* profile = s.profile == VideoEncoderProfile::h264High ? "high" : "main";
  if (x264_param_apply_profile(&p, profile) < 0) {
    opened.properties.push_back({VideoEncoderProperty::profile, AVERROR(EINVAL)});
  }

  auto encoder = std::make_unique<X264VideoEncoder>(s, std::move(onPacket));
  encoder->encoder_ = x264_encoder_open(&p);
  if (!encoder->encoder_) {
    opened.status = AVERROR_EXTERNAL;
    return opened;
  }
  opened.backend = std::make_unique<QueuedVideoEncoder>(std::move(encoder));
  return opened;
}

int X264VideoEncoder::encodeFrame(const PixelBuffer& frame, std::uint64_t pts, bool forceKeyframe, int forcedQP) {
  if (!encoder_) return AVERROR(EINVAL);
  const PixelBuffer* source = &frame;
  if (frame.format != PixelFormat::NV12 || frame.width != settings_.width || frame.height != settings_.height) {
    if (scratch_.empty()) scratch_ = PixelBuffer::allocate(PixelFormat::NV12, settings_.width, settings_.height);
    const int status = converter_.convert(SwsImage::of(frame), SwsImage::of(scratch_));
    if (status != 0) return status;
    source = &scratch_;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  for (int i = 0; i < 2; ++i) {
    in.img.plane[i] = source->planes[static_cast<std::size_t>(i)].data;
    in.img.i_stride[i] = source->planes[static_cast<std::size_t>(i)].stride;
  }
  in.i_pts = static_cast<std::int64_t>(pts);
  in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // A refinement picture takes exactly the capped quantiser; everything else is left to rate control.
  in.i_qpplus1 = forcedQP >= 0 ? forcedQP + 1 : X264_QP_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size < 0) return AVERROR_EXTERNAL;
  if (size > 0) deliver(nals, size, out);
  return 0;
}

void X264VideoEncoder::deliver(x264_nal_t* nals, int size, const x264_picture_t& out) {
  EncodedPacket packet;
  // The payloads of one call are contiguous.
  packet.data.assign(nals[0].p_payload, nals[0].p_payload + size);
  packet.isKeyframe = out.b_keyframe != 0;
  packet.presentationTimeMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(out.i_pts, 0));
  packet.width = settings_.width;
  packet.height = settings_.height;
  emit(std::move(packet));
}

int X264VideoEncoder::applyBitrate(std::int64_t averageBitRate, std::int64_t limit) {
  if (!encoder_) return AVERROR(EINVAL);
  x264_param_t p;
  x264_encoder_parameters(encoder_, &p);
  applyRate(p, averageBitRate, limit);
  return x264_encoder_reconfig(encoder_, &p) < 0 ? AVERROR(EINVAL) : 0;
}

void X264VideoEncoder::finish() {
  if (!encoder_) return;
  while (x264_encoder_delayed_frames(encoder_) > 0) {
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
    if (size < 0) break;
    if (size > 0) deliver(nals, size, out);
  }
  x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

}  // namespace kelvarin::platform
