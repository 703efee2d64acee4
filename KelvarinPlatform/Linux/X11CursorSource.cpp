/*
 * Reads the displayed cursor through XFixes as a straight-alpha image and keeps the last one.
 * Construction asks for cursor change events; each query then drains the event queue and fetches
 * again only when a change was seen, no image is kept, or the events could not be selected. A
 * failed fetch, or a connection lost while draining, drops the kept image.
 */
#include "KelvarinPlatform/Linux/X11CursorSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

std::uint32_t unpremultipliedARGB(std::uint32_t premultiplied) {
  const std::uint32_t alpha = premultiplied >> 24;
  // Fully transparent pixels have no colour to recover, and the division below needs a non-zero
  // alpha.
  if (alpha == 0) return 0;
  if (alpha == 255) return premultiplied;
  const auto channel = [alpha](std::uint32_t value) {
    // Adding half of alpha rounds to the nearest value: 64 at alpha 128 gives (16320 + 64) / 128 =
    // 128. The cap keeps a channel larger than its alpha from spilling into the next one.
    return std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha);
  };
  return (alpha << 24) | (channel((premultiplied >> 16) & 0xFF) << 16) | (channel((premultiplied >> 8) & 0xFF) << 8) |
         channel(premultiplied & 0xFF);
}

std::unique_ptr<X11CursorSource> X11CursorSource::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11CursorSource>(new X11CursorSource(std::move(connection)));
}

X11CursorSource::X11CursorSource(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* display = connection_->display();
  int errorBase = 0, major = 0, minor = 0;
  available_ = XFixesQueryExtension(display, &eventBase_, &errorBase) && XFixesQueryVersion(display, &major, &minor) &&
               major >= 2;
  if (!available_) return;
  XFixesSelectCursorInput(display, connection_->root(), XFixesDisplayCursorNotifyMask);
  // Selecting events has no reply, so a refusal shows only after a round trip; without the events
  // every query fetches the image.
  watching_ = connection_->syncAndTakeError() == 0;
}

X11CursorSource::~X11CursorSource() = default;

bool X11CursorSource::takeChangeNotices() {
  Display* display = connection_->display();
  bool changed = false;
  // XPending reads what has arrived without waiting for the server.
  while (connection_->isAlive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == eventBase_ + XFixesCursorNotify) changed = true;
  }
  return changed;
}

std::optional<CursorImage> X11CursorSource::currentCursor() {
  if (!available_ || !connection_->isAlive()) return std::nullopt;
  const bool changed = takeChangeNotices();
  if (!connection_->isAlive()) {
    last_.reset();
    return std::nullopt;
  }
  if (watching_ && !changed && last_) return last_;

  // With XFixes 2 this is the GetCursorImageAndName request: image, hot spot and name in one reply.
  XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
  X11Connection::takeError();
  if (!image) {
    last_.reset();
    return std::nullopt;
  }
  CursorImage cursor;
  cursor.width = image->width;
  cursor.height = image->height;
  cursor.hotSpotX = image->xhot;
  cursor.hotSpotY = image->yhot;
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  cursor.argb.resize(count);
  // XFixes hands 32-bit pixels in longs.
  for (std::size_t i = 0; i < count; ++i) cursor.argb[i] = unpremultipliedARGB(static_cast<std::uint32_t>(image->pixels[i]));
  if (image->atom != None && image->name) cursor.name = image->name;
  XFree(image);
  last_ = std::move(cursor);
  return last_;
}

}  // namespace kelvarin::platform
