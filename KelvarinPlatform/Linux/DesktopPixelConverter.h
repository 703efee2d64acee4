#pragma once

#include <cstdint>
#include <vector>

#include "KelvarinPlatform/Linux/SwsPixelConverter.h"
#include "KelvarinPlatform/PixelBuffer.h"

namespace kelvarin::platform {

// Turns a grabbed full-range BGRX desktop image into the capture's buffer. NV12, the usual 4:2:0 SDR
// target, takes our own BT.709 converter; a different size is first scaled with libyuv into a BGRX
// buffer kept between frames. P010 and BGRA targets go through swscale. Not thread-safe.
class DesktopPixelConverter {
 public:
  // Returns false when the conversion is refused.
  bool convert(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight, PixelBuffer& target);

 private:
  SwsPixelConverter swscale_;
  std::vector<std::uint8_t> scaled_;
};

}  // namespace kelvarin::platform
