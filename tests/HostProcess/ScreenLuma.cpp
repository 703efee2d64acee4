// Kept apart from the tests: Xlib's macros (None, Status, ...) collide with GoogleTest's names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "HostProcess/HostProgram.h"

namespace kelvarin::test {

// Grabs the top left width by height pixels of the root window and turns each into video-range
// luma, row by row, so pixel (column, row) is at row * width + column. Returns nullopt when the
// display does not open or no image comes back.
std::optional<std::vector<double>> screenLuma(const std::string& display, int width, int height) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  std::optional<std::vector<double>> luma;
  if (image) {
    luma.emplace();
    luma->reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        // Takes pixels as 0xRRGGBB, so the screen needs 8 bits a channel in that order.
        const double r = static_cast<double>((pixel >> 16) & 0xFF), g = static_cast<double>((pixel >> 8) & 0xFF),
                     b = static_cast<double>(pixel & 0xFF);
        // The BT.709 weights sum to 1: black gives 16, white 235, pure red about 62.6.
        luma->push_back(16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return luma;
}

}  // namespace kelvarin::test
