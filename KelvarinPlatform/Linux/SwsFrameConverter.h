#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "KelvarinPlatform/PixelBuffer.h"

struct SwsContext;

namespace kelvarin::platform {

// A picture as swscale sees it: format, size and up to four planes.
struct SwsImage {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  std::uint8_t* data[4] = {};
  int linesize[4] = {};
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;  // the YUV matrix, where the picture is YUV
  bool fullRange = false;                           // YUV only; RGB is always full range

  static SwsImage of(const PixelBuffer& buffer);
  // A libavcodec frame's planes; its matrix when it names one, else `fallbackSpace`.
  static SwsImage of(const AVFrame& frame, AVColorSpace fallbackSpace);
};

AVPixelFormat avPixelFormat(PixelFormat format);

// Converts and scales pictures between the codec's formats and ours with one swscale pass, keeping its
// scaler while sizes, formats and colour stay the same. YUV to YUV keeps the matrix; RGB sides use the
// YUV side's matrix (BT.709 when unspecified). Not thread-safe.
class SwsFrameConverter {
 public:
  SwsFrameConverter() = default;
  ~SwsFrameConverter();
  SwsFrameConverter(const SwsFrameConverter&) = delete;
  SwsFrameConverter& operator=(const SwsFrameConverter&) = delete;

  // Returns 0, or a negative status when swscale refuses the conversion.
  int convert(const SwsImage& source, const SwsImage& target);

 private:
  SwsContext* context_ = nullptr;
  SwsImage source_;
  SwsImage target_;
};

}  // namespace kelvarin::platform
