#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// The pointer's picture as the desktop shows it, whichever program set it. Sizes and the hot spot are in
// pixels, which are points here (pixel scale 1).
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotSpotX = 0;  // from the image's top-left corner
  int hotSpotY = 0;
  // 0xAARRGGBB per pixel, row by row, colour not premultiplied by alpha.
  std::vector<std::uint32_t> argb;
  // The name the cursor was made under ("left_ptr", "xterm", "hand2"…), empty when it has none.
  std::string name;

  bool operator==(const CursorImage&) const = default;
};

// Where the current cursor comes from. Used by one thread at a time.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The cursor shown now; absent when the desktop cannot tell (no server, no cursor extension, a failed
  // request). Cheap to call often: a back end that is told when the cursor changes answers from its last
  // reading until the next change.
  virtual std::optional<CursorImage> currentCursor() = 0;
};

}  // namespace kelvarin::platform
