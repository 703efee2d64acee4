/*
 * Looks conversions up in a table taught by the test; no image data is decoded.
 */
#include "KelvarinPlatform/Fake/FakeImageConverter.h"

namespace kelvarin::platform {

void FakeImageConverter::teach(std::vector<std::uint8_t> tiff, std::vector<std::uint8_t> png) {
  std::lock_guard lock(mutex_);
  // Teaching the same TIFF bytes again replaces the earlier PNG.
  conversions_[std::move(tiff)] = std::move(png);
}

std::optional<std::vector<std::uint8_t>> FakeImageConverter::pngFromTIFF(std::span<const std::uint8_t> tiff) {
  std::lock_guard lock(mutex_);
  // The map's key is a vector, so the span is copied to search for it.
  const auto found = conversions_.find(std::vector<std::uint8_t>(tiff.begin(), tiff.end()));
  if (found == conversions_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kelvarin::platform
