#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/CursorSource.h"

namespace kelvarin::platform {

class X11Connection;

// The X11 desktop's cursor through the XFixes extension, on its own connection: the image with its hot spot
// and name (the GetCursorImageAndName request of XFixes 2), un-premultiplied. The source asks the server to
// tell it when the displayed cursor changes and reads the image again only after such a notice, so polling
// an unchanged cursor costs no round trip.
class X11CursorSource final : public CursorSource {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<X11CursorSource> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11CursorSource() override;
  X11CursorSource(const X11CursorSource&) = delete;
  X11CursorSource& operator=(const X11CursorSource&) = delete;

  std::optional<CursorImage> currentCursor() override;

  // Whether the server offers XFixes 2 (cursor images with names); without it there is never a cursor.
  bool isAvailable() const { return available_; }

 private:
  explicit X11CursorSource(std::unique_ptr<X11Connection> connection);
  // Reads the pending events; true when one says the cursor changed.
  bool takeChangeNotices();

  std::unique_ptr<X11Connection> connection_;
  bool available_ = false;
  bool watching_ = false;
  int eventBase_ = 0;
  std::optional<CursorImage> last_;
};

// One XFixes pixel (premultiplied ARGB) with its colour divided by its alpha again, rounded to nearest.
std::uint32_t unpremultipliedARGB(std::uint32_t premultiplied);

}  // namespace kelvarin::platform
