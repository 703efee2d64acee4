/*
 * Copies a rectangle of the root window, or of another drawable, into one 32-bit client-side image
 * that callers then mask, draw the pointer into and read. Each grab first passes through
 * ensureImage, which prepares a shared segment of the right size or gives up on shared memory for
 * the rest of the object's life. After that the server writes straight into the segment, or a
 * fresh XGetImage result replaces the previous image. The drawing methods change the image in
 * place, so they belong between a successful grab and the reading of the pixels. readCursorImage
 * stands apart and supplies the pointer picture that composeCursor blends in.
 */
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace kelvarin::platform {

namespace {

// The drawing code steps 4 bytes per pixel, so an image in another layout is refused on both grab
// paths.
constexpr int kBitsPerPixel = 32;

}  // namespace

X11ScreenGrabber::X11ScreenGrabber(X11Connection& connection) : connection_(connection) {
  useShm_ = XShmQueryExtension(connection_.display()) == True;
}

X11ScreenGrabber::~X11ScreenGrabber() { releaseImage(); }

void X11ScreenGrabber::releaseImage() {
  if (!image_) return;
  if (shmAttached_) {
    // A lost connection cannot carry the detach request, but the local mapping below still has to
    // go.
    if (connection_.isAlive()) {
      XShmDetach(connection_.display(), &shm_);
      connection_.syncAndTakeError();
    }
    shmAttached_ = false;
  }
  if (shm_.shmaddr) {
    shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
  }
  image_->data = nullptr;  // the shared segment (or nothing) was never Xlib's to free
  XDestroyImage(image_);
  image_ = nullptr;
  width_ = height_ = 0;
}

// True does not promise an image: without shared memory image_ may still be null, and grabFrom
// fills it. The call can also switch useShm_ off, so callers must read that flag afterwards.
bool X11ScreenGrabber::ensureImage(int width, int height) {
  if (image_ && width == width_ && height == height_) return true;
  releaseImage();
  if (!useShm_) return true;  // images come from XGetImage per grab
  Display* display = connection_.display();
  const int screen = DefaultScreen(display);
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                           ZPixmap, nullptr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image_ || image_->bits_per_pixel != kBitsPerPixel) {
    if (image_) XDestroyImage(image_);
    image_ = nullptr;
    // Plain requests would not help here, since they are held to the same pixel size.
    return false;
  }
  // The segment is sized by the image's own row length, which may include padding, and not by
  // width times 4.
  shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(height),
                      IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    releaseImage();
    useShm_ = false;
    return true;
  }
  shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  image_->data = shm_.shmaddr;
  shm_.readOnly = False;
  // XShmAttach only queues the request, so a refusal shows up as an X error after the round trip.
  // Waiting for it also lets the server deal with the attach before the segment is marked for
  // removal.
  const bool attached = XShmAttach(display, &shm_) == True && connection_.syncAndTakeError() == 0;
  // Removed now so the segment goes away with the last user, also if this process dies.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    releaseImage();
    useShm_ = false;  // a remote or sandboxed server: fall back to plain image requests
    return true;
  }
  shmAttached_ = true;
  width_ = width;
  height_ = height;
  return true;
}

bool X11ScreenGrabber::grab(int x, int y, int width, int height) {
  return grabFrom(connection_.root(), x, y, width, height);
}

bool X11ScreenGrabber::grabFrom(Drawable drawable, int x, int y, int width, int height) {
  if (!connection_.isAlive() || width <= 0 || height <= 0) return false;
  if (!ensureImage(width, height)) return false;
  Display* display = connection_.display();
  if (useShm_) {
    // XShmGetImage takes the size from image_ itself, which is why ensureImage must have matched
    // it to the request.
    if (!XShmGetImage(display, drawable, image_, x, y, AllPlanes)) return false;
    return connection_.syncAndTakeError() == 0 && connection_.isAlive();
  }
  XImage* image = XGetImage(display, drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  X11Connection::takeError();
  if (!image) return false;
  if (image->bits_per_pixel != kBitsPerPixel) {
    XDestroyImage(image);
    return false;
  }
  // An image left here came from an earlier plain request, because the shared one is released
  // before useShm_ goes false. Xlib frees its pixels along with it.
  if (image_) XDestroyImage(image_);
  image_ = image;
  width_ = width;
  height_ = height;
  return true;
}

std::uint8_t* X11ScreenGrabber::data() const { return image_ ? reinterpret_cast<std::uint8_t*>(image_->data) : nullptr; }
int X11ScreenGrabber::stride() const { return image_ ? image_->bytes_per_line : 0; }

void X11ScreenGrabber::fillBlack(int x, int y, int width, int height) {
  if (!image_) return;
  // Clipping keeps the writes inside the image: x = -10 with width 30 becomes columns 0 to 19. A
  // rectangle wholly outside ends with left >= right or top >= bottom.
  const int left = std::max(0, x), top = std::max(0, y);
  const int right = std::min(width_, x + width), bottom = std::min(height_, y + height);
  if (left >= right || top >= bottom) return;
  for (int row = top; row < bottom; ++row) {
    std::memset(data() + static_cast<std::ptrdiff_t>(row) * stride() + left * 4, 0,
                static_cast<std::size_t>(right - left) * 4);
  }
}

void X11ScreenGrabber::composeCursor(const X11CursorImage& cursor, int originX, int originY) {
  if (!image_) return;
  // Clipped in image coordinates, then mapped back into the cursor. With the cursor starting at
  // -5, image column 0 reads cursor column 5.
  const int left = std::max(0, cursor.x - originX), top = std::max(0, cursor.y - originY);
  const int right = std::min(width_, cursor.x - originX + cursor.width);
  const int bottom = std::min(height_, cursor.y - originY + cursor.height);
  for (int row = top; row < bottom; ++row) {
    std::uint8_t* out = data() + static_cast<std::ptrdiff_t>(row) * stride();
    const std::uint32_t* in = cursor.pixels.data() + static_cast<std::ptrdiff_t>(row - (cursor.y - originY)) * cursor.width;
    for (int column = left; column < right; ++column) {
      const std::uint32_t argb = in[column - (cursor.x - originX)];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = out + column * 4;  // B, G, R, X
      // Colour is already multiplied by alpha, so only the desktop is scaled; 127 rounds the
      // division. With alpha 128, cursor blue 64 and desktop blue 200, the result is 64 + (200 *
      // 127 + 127) / 255 = 164.
      const std::uint32_t inverse = 255 - alpha;
      // Premultiplied source over the desktop.
      pixel[0] = static_cast<std::uint8_t>((argb & 0xFF) + (pixel[0] * inverse + 127) / 255);
      pixel[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + (pixel[1] * inverse + 127) / 255);
      pixel[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + (pixel[2] * inverse + 127) / 255);
    }
  }
}

std::optional<X11CursorImage> readCursorImage(X11Connection& connection) {
  if (!connection.isAlive()) return std::nullopt;
  XFixesCursorImage* image = XFixesGetCursorImage(connection.display());
  X11Connection::takeError();
  if (!image) return std::nullopt;
  X11CursorImage cursor;
  // XFixes reports the hot spot's position. With the pointer at 100 and a hot spot of 4, the image
  // starts at 96.
  cursor.x = image->x - image->xhot;
  cursor.y = image->y - image->yhot;
  cursor.width = image->width;
  cursor.height = image->height;
  cursor.serial = image->cursor_serial;
  // Widened before multiplying, as the product of two 16-bit sizes can overflow an int.
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  cursor.pixels.resize(count);
  // XFixes hands 32-bit pixels in longs.
  for (std::size_t i = 0; i < count; ++i) cursor.pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
  XFree(image);
  return cursor;
}

}  // namespace kelvarin::platform
