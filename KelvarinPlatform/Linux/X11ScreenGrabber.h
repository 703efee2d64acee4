#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

// The pointer's picture at one moment, as XFixes reports it.
struct X11CursorImage {
  int x = 0;  // root coordinates of the image's top-left corner (pointer minus hot spot)
  int y = 0;
  int width = 0;
  int height = 0;
  unsigned long serial = 0;
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB, row by row
};

// Reads a rectangle of the root window into a 32-bit BGRX image, through shared memory when the server
// offers MIT-SHM (else through the ordinary, slower request). The image is reused while the size stays.
class X11ScreenGrabber {
 public:
  explicit X11ScreenGrabber(X11Connection& connection);
  ~X11ScreenGrabber();
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  // Grabs the root rectangle; false when the server refused it (rectangle outside the screen, lost server).
  bool grab(int x, int y, int width, int height);
  // The same from another drawable of the screen's depth (a pixmap composed off screen).
  bool grabFrom(Drawable drawable, int x, int y, int width, int height);
  bool usesSharedMemory() const { return useShm_; }

  std::uint8_t* data() const;
  int stride() const;
  int width() const { return width_; }
  int height() const { return height_; }

  // Paints an image-relative rectangle black (clipped to the image).
  void fillBlack(int x, int y, int width, int height);
  // Blends the cursor in; `originX`/`originY` are the root coordinates of the image's top-left corner.
  void composeCursor(const X11CursorImage& cursor, int originX, int originY);

 private:
  bool ensureImage(int width, int height);
  void releaseImage();

  X11Connection& connection_;
  bool useShm_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shmAttached_ = false;
  int width_ = 0;
  int height_ = 0;
};

// Reads the current cursor image; absent when XFixes is missing or the request failed.
std::optional<X11CursorImage> readCursorImage(X11Connection& connection);

}  // namespace kelvarin::platform
