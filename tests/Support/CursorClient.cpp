/*
 * Builds X cursors in two ways, from a pair of one-bit bitmaps or from 32-bit pixels through
 * XRender, and shows them on one small window. The constructor opens the connection that every
 * other method uses. Both builders record the cursor's ID in a list that the destructor frees, so
 * callers never free one themselves. A cursor is made first, then optionally named, then shown.
 */
#include "CursorClient.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <stdexcept>

namespace kelvarin::testing {

namespace {

// The header holds the connection as void*, which keeps the Xlib headers and their macros out of
// its users.
Display* asDisplay(void* display) { return static_cast<Display*>(display); }

}  // namespace

CursorClient::CursorClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cursor client: cannot open " + display);
  Display* d = asDisplay(display_);
  XSetWindowAttributes attributes{};
  // A window manager leaves such a window alone, so it stays at 0,0 without a frame.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
  window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 400, 400, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window_);
  XSync(d, False);
}

CursorClient::~CursorClient() {
  Display* d = asDisplay(display_);
  // Cursors and window go while the connection is still open, since these calls need it.
  for (CursorID cursor : cursors_) XFreeCursor(d, cursor);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

CursorClient::CursorID CursorClient::pixmapCursor(const std::function<bool(int, int)>& isForeground,
                                                  const std::function<bool(int, int)>& isInside, int hotX, int hotY) {
  Display* d = asDisplay(display_);
  // Bitmap rows of 16 bits, least significant bit first.
  std::vector<char> source(kSize * kSize / 8), mask(kSize * kSize / 8);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int bit = y * kSize + x;
      if (isForeground(x, y)) source[bit / 8] = static_cast<char>(source[bit / 8] | 1 << (bit % 8));
      if (isInside(x, y)) mask[bit / 8] = static_cast<char>(mask[bit / 8] | 1 << (bit % 8));
    }
  }
  const Window root = DefaultRootWindow(d);
  Pixmap sourcePixmap = XCreateBitmapFromData(d, root, source.data(), kSize, kSize);
  Pixmap maskPixmap = XCreateBitmapFromData(d, root, mask.data(), kSize, kSize);
  XColor red{}, blue{};
  red.red = 0xFFFF;
  blue.blue = 0xFFFF;
  red.flags = blue.flags = DoRed | DoGreen | DoBlue;
  const Cursor cursor = XCreatePixmapCursor(d, sourcePixmap, maskPixmap, &red, &blue, hotX, hotY);
  // The server lets pixmaps be freed once the cursor exists, so only the cursor ID has to be kept.
  XFreePixmap(d, sourcePixmap);
  XFreePixmap(d, maskPixmap);
  cursors_.push_back(cursor);
  return cursor;
}

CursorClient::CursorID CursorClient::argbCursor(const std::vector<std::uint32_t>& premultiplied, int size, int hotX,
                                                int hotY) {
  Display* d = asDisplay(display_);
  const Window root = DefaultRootWindow(d);
  // Depth 32 leaves room for the alpha byte and matches the ARGB32 picture format used below.
  Pixmap pixmap = XCreatePixmap(d, root, size, size, 32);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  // With a line length of 0 Xlib works out bytes_per_line itself, which then sizes the buffer.
  XImage* image = XCreateImage(d, nullptr, 32, ZPixmap, 0, nullptr, size, size, 32, 0);
  std::vector<char> bytes(static_cast<std::size_t>(image->bytes_per_line) * size);
  image->data = bytes.data();
  for (int y = 0; y < size; ++y) {
    // XPutPixel takes care of the image's byte order. The vector must hold at least size × size
    // pixels, as no length is checked.
    for (int x = 0; x < size; ++x) XPutPixel(image, x, y, premultiplied[static_cast<std::size_t>(y) * size + x]);
  }
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, size, size);
  // XDestroyImage would otherwise free the vector's memory, which the vector frees again.
  image->data = nullptr;  // owned by `bytes`
  XDestroyImage(image);
  Picture picture = XRenderCreatePicture(d, pixmap, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(d, picture, hotX, hotY);
  XRenderFreePicture(d, picture);
  XFreeGC(d, gc);
  XFreePixmap(d, pixmap);
  cursors_.push_back(cursor);
  return cursor;
}

void CursorClient::name(CursorID cursor, const std::string& name) { XFixesSetCursorName(asDisplay(display_), cursor, name.c_str()); }

void CursorClient::show(CursorID cursor) {
  XDefineCursor(asDisplay(display_), window_, cursor);
  // The sync also pushes out requests still queued on this connection, such as a name set just
  // before.
  XSync(asDisplay(display_), False);
}

}  // namespace kelvarin::testing
