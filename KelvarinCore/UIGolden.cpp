/*
 * Checks a rendered picture against a stored PNG, pixel by pixel with a tolerance per channel and
 * a required share of matching pixels. In the ordinary mode the golden is read, compared, and on
 * failure the actual picture and, where one exists, a difference picture are written for
 * inspection. When the update variable is set, the golden is overwritten instead and no comparison
 * takes place.
 */
#include "KelvarinCore/UIGolden.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "KelvarinCore/PngDecoder.h"
#include "KelvarinCore/PngEncoder.h"

namespace kelvarin::ui {

namespace {

constexpr int kChannels = 4;
// Matching pixels are shown at a quarter of their brightness, 200 becoming 50, so that the
// differing ones stand out.
constexpr std::uint8_t kDimmedShift = 2;

bool updatingGoldens() {
  const char* value = std::getenv(kUpdateGoldensVariable);
  // Only the exact value 1 switches updating on; an empty value or "true" leaves the comparison
  // running.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

GoldenComparison compareImages(const platform::RgbaImage& expected, const platform::RgbaImage& actual,
                               platform::RgbaImage* difference) {
  GoldenComparison result;
  if (expected.width != actual.width || expected.height != actual.height) {
    result.detail = "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
                    std::to_string(expected.width) + "x" + std::to_string(expected.height);
    return result;
  }
  // Both sides are widened before multiplying, so the product is not computed in int.
  const std::size_t count = static_cast<std::size_t>(expected.width) * static_cast<std::size_t>(expected.height);
  // This check keeps the pixel loop inside both buffers. Longer buffers pass, and their extra
  // bytes are ignored.
  if (expected.pixels.size() < count * kChannels || actual.pixels.size() < count * kChannels) {
    result.detail = "image data shorter than its size";
    return result;
  }
  if (difference != nullptr) {
    difference->width = expected.width;
    difference->height = expected.height;
    difference->pixels.assign(count * kChannels, 0);
  }
  std::size_t matching = 0;
  for (std::size_t pixel = 0; pixel < count; ++pixel) {
    const std::uint8_t* e = &expected.pixels[pixel * kChannels];
    const std::uint8_t* a = &actual.pixels[pixel * kChannels];
    bool within = true;
    // Alpha counts like the colours, and one channel beyond the tolerance makes the whole pixel
    // differ.
    for (int c = 0; c < kChannels; ++c) within = within && std::abs(int{e[c]} - int{a[c]}) <= kGoldenChannelTolerance;
    if (within) ++matching;
    if (difference != nullptr) {
      std::uint8_t* d = &difference->pixels[pixel * kChannels];
      if (within) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(e[c] >> kDimmedShift);
      } else {
        // Green and blue are still zero from the assign above, so a differing pixel comes out pure
        // red.
        d[0] = 255;
      }
      d[3] = 255;
    }
  }
  // An image without pixels counts as a full match, which also avoids dividing by zero.
  result.matchingShare = count == 0 ? 1.0 : static_cast<double>(matching) / static_cast<double>(count);
  result.passed = result.matchingShare >= kGoldenMatchingShare;
  if (!result.passed) {
    result.detail = std::to_string(count - matching) + " of " + std::to_string(count) +
                    " pixels differ by more than " + std::to_string(kGoldenChannelTolerance);
  }
  return result;
}

std::optional<platform::RgbaImage> readPNGFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Our own pictures: any size they have is theirs.
  return decodePNG(bytes, std::numeric_limits<int>::max());
}

bool writePNGFile(const std::filesystem::path& file, const platform::RgbaImage& image) {
  // Encoding comes before the file is opened, so a picture that cannot be encoded leaves an
  // existing file untouched.
  const auto bytes = encodePNG(image.pixels, image.width, image.height);
  if (!bytes) return false;
  std::error_code error;
  // The error code is not examined here: if the folder is still missing, the stream fails to open
  // and the function returns false.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return static_cast<bool>(out);
}

GoldenComparison checkGolden(const platform::RgbaImage& actual, const std::filesystem::path& golden,
                             const std::filesystem::path& failureFolder) {
  if (updatingGoldens()) {
    GoldenComparison result;
    // In this mode, passing means that the golden was written.
    result.passed = writePNGFile(golden, actual);
    result.matchingShare = 1;
    if (!result.passed) result.detail = "could not write " + golden.string();
    return result;
  }
  const auto expected = readPNGFile(golden);
  platform::RgbaImage difference;
  GoldenComparison result;
  if (!expected) {
    result.detail = "no golden at " + golden.string() + " (run with " + kUpdateGoldensVariable + "=1 to make it)";
  } else {
    result = compareImages(*expected, actual, &difference);
  }
  if (!result.passed) {
    const std::string name = golden.stem().string();
    const auto actualFile = failureFolder / (name + ".actual.png");
    writePNGFile(actualFile, actual);
    result.detail += "; actual image: " + actualFile.string();
    // The difference stays empty when the sizes disagree or the pixel data is too short, because
    // the comparison returns before filling it. Only the actual picture is written then.
    if (expected && !difference.pixels.empty()) {
      const auto differenceFile = failureFolder / (name + ".diff.png");
      writePNGFile(differenceFile, difference);
      result.detail += ", difference: " + differenceFile.string();
    }
  }
  return result;
}

}  // namespace kelvarin::ui
