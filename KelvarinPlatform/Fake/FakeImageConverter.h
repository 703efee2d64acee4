/*
 * Declares a converter that answers from stored pairs of byte strings, filled by the test before
 * the code under test asks.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "KelvarinPlatform/ImageConverter.h"

namespace kelvarin::platform {

// Converts only the TIFF files it was told about.
class FakeImageConverter final : public ImageConverter {
 public:
  void teach(std::vector<std::uint8_t> tiff, std::vector<std::uint8_t> png);
  std::optional<std::vector<std::uint8_t>> pngFromTIFF(std::span<const std::uint8_t> tiff) override;

 private:
  std::mutex mutex_;
  // Keyed by the complete TIFF bytes, so input differing in one byte finds nothing.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> conversions_;
};

}  // namespace kelvarin::platform
