#include "KelvarinPlatform/Linux/SwsPixelConverter.h"

#include <cstring>


namespace kelvarin::platform {

namespace {

// The desktop's fourth byte is padding, not alpha: BGRA outputs get it set opaque.
void makeOpaque(PixelBuffer& target) {
  const auto& plane = target.planes[0];
  for (int row = 0; row < plane.height; ++row) {
    std::uint8_t* pixel = plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride;
    for (int column = 0; column < plane.width; ++column) pixel[column * 4 + 3] = 0xFF;
  }
}

}  // namespace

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
  // Read as BGRA; YUV outputs ignore the fourth byte and BGRA outputs are made opaque afterwards. The
  // target's matrix and video range come with it (BT.709 for NV12, BT.2020 for P010).
  SwsImage image;
  image.format = AV_PIX_FMT_BGRA;
  image.width = sourceWidth;
  image.height = sourceHeight;
  image.data[0] = const_cast<std::uint8_t*>(source);
  image.linesize[0] = sourceStride;
  if (converter_.convert(image, SwsImage::of(target)) != 0) return false;
  if (target.format == PixelFormat::BGRA) makeOpaque(target);
  return true;
}

}  // namespace kelvarin::platform
