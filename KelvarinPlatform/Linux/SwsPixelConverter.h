#pragma once

#include <cstdint>

#include "KelvarinPlatform/Linux/SwsFrameConverter.h"
#include "KelvarinPlatform/PixelBuffer.h"

namespace kelvarin::platform {

// One swscale pass from a full-range BGRX desktop image into a target buffer of any size and format,
// filling it exactly. NV12 gets the BT.709 matrix in video range; P010 the BT.2020 matrix in video range.
// Reuses its scaler while sizes and formats stay the same. Not thread-safe.
class SwsPixelConverter {
 public:
  // Returns false when swscale refuses the conversion.
  bool convert(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight, PixelBuffer& target);

 private:
  SwsFrameConverter converter_;
};

}  // namespace kelvarin::platform
