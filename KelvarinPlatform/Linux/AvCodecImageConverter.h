#pragma once

#include "KelvarinPlatform/ImageConverter.h"

namespace kelvarin::platform {

// Picture conversion with libavcodec: its TIFF decoder and PNG encoder, with swscale between them.
class AvCodecImageConverter final : public ImageConverter {
 public:
  // Larger pictures are refused rather than decoded (a clipboard picture of 8192 × 8192 still passes).
  static constexpr long long maxPixels = 8192LL * 8192LL;

  std::optional<std::vector<std::uint8_t>> pngFromTIFF(std::span<const std::uint8_t> tiff) override;
};

}  // namespace kelvarin::platform
