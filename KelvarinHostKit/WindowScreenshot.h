#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/ScreenSource.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// One still JPEG of a window, or of a display when no window is named or the window is gone, apart from
// any running stream. Stateless; safe from any thread, several at once.
namespace WindowScreenshot {

struct Picture {
  Bytes jpeg;
  std::int64_t width = 0;  // pixels of the encoded image
  std::int64_t height = 0;
};

// Every failure is a value; its description is the text shown to the user.
struct Failure {
  enum class Kind { capture, notFound, encode };
  Kind kind = Kind::capture;
  std::string platformText;  // capture only: what the desktop said
  std::string description() const;
  bool operator==(const Failure&) const = default;
};

using Result = std::variant<Picture, Failure>;

// The JPEG quality, 0…100.
constexpr int kJPEGQuality = 92;

// Takes the picture at max(`minimumScale`, the desktop's pixel scale) times the window's or display's size
// in points, without the pointer. Never throws.
Result capture(platform::ScreenSource& source, std::optional<std::uint32_t> windowID,
               std::optional<std::uint32_t> displayID, double minimumScale);
// The pixel size of a picture of `points` at `scale`: truncated, at least 1.
std::int64_t pictureDimension(double points, double scale);
// A BGRA picture as baseline JPEG at kJPEGQuality; absent when encoding fails.
std::optional<Bytes> encodeJPEG(const platform::PixelBuffer& picture);

}  // namespace WindowScreenshot

}  // namespace kelvarin
