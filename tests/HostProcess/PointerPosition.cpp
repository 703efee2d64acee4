// Kept apart from the tests: Xlib's macros (None, Status, ...) collide with GoogleTest's names.

#include <X11/Xlib.h>

#include "HostProcess/HostProgram.h"

namespace kelvarin::test {

std::optional<std::pair<int, int>> pointerPosition(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  const bool found = XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  XCloseDisplay(x);
  if (!found) return std::nullopt;
  return std::make_pair(rootX, rootY);
}

}  // namespace kelvarin::test
