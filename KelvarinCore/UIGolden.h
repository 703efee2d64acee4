#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KelvarinPlatform/RgbaImage.h"

namespace kelvarin::ui {

// Two renders match when they have the same size and at least this share of their pixels lie within
// kGoldenChannelTolerance of each other in every channel (fonts and rasterisers differ by a few levels
// at the edges of glyphs and curves).
inline constexpr double kGoldenMatchingShare = 0.995;
inline constexpr int kGoldenChannelTolerance = 24;
// Set to 1, the goldens are rewritten from the renders instead of compared.
inline constexpr const char* kUpdateGoldensVariable = "KELVARIN_UPDATE_GOLDENS";

struct GoldenComparison {
  bool passed = false;
  double matchingShare = 0;
  // What went wrong, for the test's message; empty when passed.
  std::string detail;
};

// Compares two images; `difference` (when given) receives a picture of the mismatching pixels: red where
// a pixel is outside the tolerance, the expected image dimmed elsewhere.
GoldenComparison compareImages(const platform::RgbaImage& expected, const platform::RgbaImage& actual,
                               platform::RgbaImage* difference = nullptr);

std::optional<platform::RgbaImage> readPNGFile(const std::filesystem::path& file);
bool writePNGFile(const std::filesystem::path& file, const platform::RgbaImage& image);

// Checks `actual` against the golden PNG `golden`. With KELVARIN_UPDATE_GOLDENS=1 the golden is written
// and the check passes. On a failure the actual image and the difference image are written to
// `failureFolder` as "<golden name>.actual.png" and "<golden name>.diff.png", named in the detail.
GoldenComparison checkGolden(const platform::RgbaImage& actual, const std::filesystem::path& golden,
                             const std::filesystem::path& failureFolder);

}  // namespace kelvarin::ui
