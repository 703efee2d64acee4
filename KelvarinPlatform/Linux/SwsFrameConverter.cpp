/*
 * Converts pictures between pixel formats and sizes, with a hand-written path for YUV420P to NV12
 * and libswscale for the rest. Both kinds of picture, the program's buffers and FFmpeg frames, are
 * first described as a `SwsImage`, which points at their memory without copying it. `convert`
 * tries the direct copy, then a cached scaling context that it rebuilds only when the description
 * of either side changes.
 */
#include "KelvarinPlatform/Linux/SwsFrameConverter.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kelvarin::platform {
namespace {

constexpr int kUnitBrightness = 0;
// Fixed point with 16 fractional bits, so 65536 stands for 1.0 and leaves the picture unchanged.
constexpr int kUnitContrast = 1 << 16;
constexpr int kUnitSaturation = 1 << 16;

bool isRgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

// Anything not listed, including an unspecified space, is treated as BT.709.
int swsMatrix(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    default: return SWS_CS_ITU709;
  }
}

// Leaves out plane pointers and strides: they are passed anew with each `sws_scale` call, so a
// different buffer of the same shape can reuse the context.
bool sameShape(const SwsImage& a, const SwsImage& b) {
  return a.format == b.format && a.width == b.width && a.height == b.height && a.colorSpace == b.colorSpace &&
         a.fullRange == b.fullRange;
}

// The decoder's usual output into the renderer's usual input, same size: a row copy for luma and an
// interleave for chroma, cheaper than a general swscale pass.
bool copyYuv420ToNv12(const SwsImage& source, const SwsImage& target) {
  if (source.format != AV_PIX_FMT_YUV420P || target.format != AV_PIX_FMT_NV12 || source.width != target.width ||
      source.height != target.height) {
    return false;
  }
  // Row by row, because either side's stride may be larger than the width.
  for (int y = 0; y < source.height; ++y) {
    std::memcpy(target.data[0] + static_cast<std::ptrdiff_t>(y) * target.linesize[0],
                source.data[0] + static_cast<std::ptrdiff_t>(y) * source.linesize[0], static_cast<std::size_t>(source.width));
  }
  // Rounded up so that an odd last column or row keeps its chroma: a width of 1919 gives 960
  // samples, where plain halving would give 959.
  const int chromaWidth = (source.width + 1) / 2;
  const int chromaHeight = (source.height + 1) / 2;
  for (int y = 0; y < chromaHeight; ++y) {
    const std::uint8_t* u = source.data[1] + static_cast<std::ptrdiff_t>(y) * source.linesize[1];
    const std::uint8_t* v = source.data[2] + static_cast<std::ptrdiff_t>(y) * source.linesize[2];
    std::uint8_t* uv = target.data[1] + static_cast<std::ptrdiff_t>(y) * target.linesize[1];
    for (int x = 0; x < chromaWidth; ++x) {
      // NV12 stores U before V in each pair; swapping them would swap the blue and red
      // differences.
      uv[2 * x] = u[x];
      uv[2 * x + 1] = v[x];
    }
  }
  return true;
}

}  // namespace

AVPixelFormat avPixelFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::NV12: return AV_PIX_FMT_NV12;
    case PixelFormat::P010: return AV_PIX_FMT_P010LE;
  }
  // Reached only by a value outside the enumeration.
  return AV_PIX_FMT_NONE;
}

// The image borrows the buffer's planes, so the buffer must stay alive while it is in use. At most
// two planes are taken, enough for luma and interleaved chroma.
SwsImage SwsImage::of(const PixelBuffer& buffer) {
  SwsImage image;
  image.format = avPixelFormat(buffer.format);
  image.width = buffer.width;
  image.height = buffer.height;
  for (int i = 0; i < buffer.planeCount && i < 2; ++i) {
    image.data[i] = buffer.planes[static_cast<std::size_t>(i)].data;
    image.linesize[i] = buffer.planes[static_cast<std::size_t>(i)].stride;
  }
  // Our YUV buffers are video range: BT.2020 for P010, BT.709 for NV12.
  image.colorSpace = buffer.format == PixelFormat::P010 ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
  // Also set for BGRA, where it has no effect: `convert` treats RGB as full range whatever this
  // says.
  image.fullRange = false;
  return image;
}

// Borrows the frame's planes as well. The fallback is used only when the frame names no colour
// space of its own.
SwsImage SwsImage::of(const AVFrame& frame, AVColorSpace fallbackSpace) {
  SwsImage image;
  image.format = static_cast<AVPixelFormat>(frame.format);
  image.width = frame.width;
  image.height = frame.height;
  for (int i = 0; i < 4; ++i) {
    image.data[i] = frame.data[i];
    image.linesize[i] = frame.linesize[i];
  }
  image.colorSpace = frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : fallbackSpace;
  // An unspecified range counts as video range.
  image.fullRange = frame.color_range == AVCOL_RANGE_JPEG;
  return image;
}

SwsFrameConverter::~SwsFrameConverter() { sws_freeContext(context_); }

// Returns 0 or a negative FFmpeg error code. The target's memory must already be allocated at its
// full size, since only pointers are passed on.
int SwsFrameConverter::convert(const SwsImage& source, const SwsImage& target) {
  if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) return AVERROR(EINVAL);
  if (copyYuv420ToNv12(source, target)) return 0;
  if (!context_ || !sameShape(source, source_) || !sameShape(target, target_)) {
    sws_freeContext(context_);
    const bool scaling = source.width != target.width || source.height != target.height;
    // At equal size there is nothing to interpolate between pixels, so the cheaper point sampling
    // is enough.
    const int flags = scaling ? SWS_BILINEAR : SWS_POINT;
    context_ = sws_getContext(source.width, source.height, source.format, target.width, target.height, target.format,
                              flags, nullptr, nullptr, nullptr);
    if (!context_) return AVERROR(EINVAL);
    // The matrix belongs to the YUV side. For a BGRA source going to P010 that is the target's
    // BT.2020, not the BT.709 label the BGRA image carries.
    const AVColorSpace space = isRgb(source.format) ? target.colorSpace : source.colorSpace;
    const int* table = sws_getCoefficients(swsMatrix(space));
    const int sourceRange = isRgb(source.format) ? 1 : source.fullRange;
    const int targetRange = isRgb(target.format) ? 1 : target.fullRange;
    sws_setColorspaceDetails(context_, table, sourceRange, table, targetRange, kUnitBrightness, kUnitContrast,
                             kUnitSaturation);
    // Recorded only once a context exists. After a failed creation `context_` is null, which alone
    // makes the next call try again.
    source_ = source;
    target_ = target;
  }
  // The whole picture goes in as one slice, so anything less than the full target height coming
  // out is a failure.
  const int rows = sws_scale(context_, source.data, source.linesize, 0, source.height, target.data, target.linesize);
  return rows == target.height ? 0 : AVERROR(EINVAL);
}

}  // namespace kelvarin::platform
