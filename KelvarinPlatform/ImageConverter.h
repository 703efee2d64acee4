#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarin::platform {

// Re-encodes pictures between the file formats the clipboard meets.
class ImageConverter {
 public:
  virtual ~ImageConverter() = default;
  // The same picture as a PNG file; none when the TIFF cannot be decoded or the PNG not made.
  virtual std::optional<std::vector<std::uint8_t>> pngFromTIFF(std::span<const std::uint8_t> tiff) = 0;
};

}  // namespace kelvarin::platform
