#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"

#include <libyuv/scale_argb.h>

#include "KelvarinPlatform/Linux/Bt709Converter.h"

namespace kelvarin::platform {

namespace {

// libyuv 1857's filtered ARGB scaler blends with weights out of 255 where 256 were meant, in both
// directions: every level comes back as about v × (255/256)² rounded down (240 becomes 238). The
// conversion that follows reads the levels back up by that gain and half a level.
constexpr double kScalerLevelGain = (256.0 * 256.0) / (255.0 * 255.0);
constexpr double kScalerLevelOffset = 0.5;

}  // namespace

bool DesktopPixelConverter::convert(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                                    PixelBuffer& target) {
  if (target.format != PixelFormat::NV12) {
    return swscale_.convert(source, sourceStride, sourceWidth, sourceHeight, target);
  }
  if (sourceWidth <= 0 || sourceHeight <= 0 || target.width <= 0 || target.height <= 0) return false;
  const std::uint8_t* pixels = source;
  int stride = sourceStride;
  double gain = 1.0, offset = 0.0;
  if (sourceWidth != target.width || sourceHeight != target.height) {
    // libyuv's "ARGB" is our byte order (B, G, R, then the fourth byte), which it carries along untouched.
    const int scaledStride = target.width * 4;
    scaled_.resize(static_cast<std::size_t>(scaledStride) * static_cast<std::size_t>(target.height));
    if (libyuv::ARGBScale(source, sourceStride, sourceWidth, sourceHeight, scaled_.data(), scaledStride, target.width,
                          target.height, libyuv::kFilterBilinear) != 0) {
      return false;
    }
    pixels = scaled_.data();
    stride = scaledStride;
    gain = kScalerLevelGain;
    offset = kScalerLevelOffset;
  }
  const PixelPlane& luma = target.planes[0];
  const PixelPlane& chroma = target.planes[1];
  convertBGRXToNV12(pixels, stride, target.width, target.height, luma.data, luma.stride, chroma.data, chroma.stride,
                    gain, offset);
  return true;
}

}  // namespace kelvarin::platform
