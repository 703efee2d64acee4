#include "KelvarinPlatform/Linux/SwsPixelConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kelvarin::platform {

namespace {

constexpr int kFullRange = 1;
constexpr int kVideoRange = 0;
constexpr int kUnitBrightness = 0;
constexpr int kUnitContrast = 1 << 16;
constexpr int kUnitSaturation = 1 << 16;

AVPixelFormat avFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::NV12: return AV_PIX_FMT_NV12;
    case PixelFormat::P010: return AV_PIX_FMT_P010LE;
  }
  return AV_PIX_FMT_BGRA;
}

// The desktop's fourth byte is padding, not alpha: BGRA outputs get it set opaque.
void makeOpaque(PixelBuffer& target) {
  const auto& plane = target.planes[0];
  for (int row = 0; row < plane.height; ++row) {
    std::uint8_t* pixel = plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride;
    for (int column = 0; column < plane.width; ++column) pixel[column * 4 + 3] = 0xFF;
  }
}

}  // namespace

SwsPixelConverter::~SwsPixelConverter() { sws_freeContext(context_); }

bool SwsPixelConverter::convert(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                                PixelBuffer& target) {
  if (target.format == PixelFormat::BGRA && sourceWidth == target.width && sourceHeight == target.height) {
    // Nothing to scale or convert: a copy (swscale would take a detour through YUV here).
    const auto& plane = target.planes[0];
    for (int row = 0; row < sourceHeight; ++row) {
      std::memcpy(plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride,
                  source + static_cast<std::ptrdiff_t>(row) * sourceStride, static_cast<std::size_t>(sourceWidth) * 4);
    }
    makeOpaque(target);
    return true;
  }
  const bool sameGeometry = context_ && sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ &&
                            target.width == targetWidth_ && target.height == targetHeight_ &&
                            target.format == targetFormat_;
  if (!sameGeometry) {
    sws_freeContext(context_);
    const bool scaling = sourceWidth != target.width || sourceHeight != target.height;
    // Same size: no filter work at all. Scaling: bilinear is the usual trade of cost for sharpness.
    const int flags = (scaling ? SWS_BILINEAR : SWS_POINT);
    // Read as BGRA; YUV outputs ignore the fourth byte and BGRA outputs are made opaque afterwards.
    context_ = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGRA, target.width, target.height,
                              avFormat(target.format), flags, nullptr, nullptr, nullptr);
    if (!context_) return false;
    const int matrix = target.format == PixelFormat::P010 ? SWS_CS_BT2020 : SWS_CS_ITU709;
    const int targetRange = target.format == PixelFormat::BGRA ? kFullRange : kVideoRange;
    sws_setColorspaceDetails(context_, sws_getCoefficients(matrix), kFullRange, sws_getCoefficients(matrix),
                             targetRange, kUnitBrightness, kUnitContrast, kUnitSaturation);
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    targetWidth_ = target.width;
    targetHeight_ = target.height;
    targetFormat_ = target.format;
  }
  const std::uint8_t* sourcePlanes[4] = {source, nullptr, nullptr, nullptr};
  const int sourceStrides[4] = {sourceStride, 0, 0, 0};
  std::uint8_t* targetPlanes[4] = {target.planes[0].data, target.planes[1].data, nullptr, nullptr};
  const int targetStrides[4] = {target.planes[0].stride, target.planes[1].stride, 0, 0};
  if (sws_scale(context_, sourcePlanes, sourceStrides, 0, sourceHeight, targetPlanes, targetStrides) != target.height) {
    return false;
  }
  if (target.format == PixelFormat::BGRA) makeOpaque(target);
  return true;
}

}  // namespace kelvarin::platform
