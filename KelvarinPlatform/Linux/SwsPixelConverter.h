#pragma once

#include <cstdint>

#include "KelvarinPlatform/PixelBuffer.h"

struct SwsContext;

namespace kelvarin::platform {

// One swscale pass from a full-range BGRX desktop image into a target buffer of any size and format,
// filling it exactly. NV12 gets the BT.709 matrix in video range; P010 the BT.2020 matrix in video range.
// Reuses its scaler while sizes and formats stay the same. Not thread-safe.
class SwsPixelConverter {
 public:
  SwsPixelConverter() = default;
  ~SwsPixelConverter();
  SwsPixelConverter(const SwsPixelConverter&) = delete;
  SwsPixelConverter& operator=(const SwsPixelConverter&) = delete;

  // Returns false when swscale refuses the conversion.
  bool convert(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight, PixelBuffer& target);

 private:
  SwsContext* context_ = nullptr;
  int sourceWidth_ = 0, sourceHeight_ = 0, targetWidth_ = 0, targetHeight_ = 0;
  PixelFormat targetFormat_ = PixelFormat::BGRA;
};

}  // namespace kelvarin::platform
