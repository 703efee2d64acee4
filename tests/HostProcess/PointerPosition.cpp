// Kept apart from the tests: Xlib's macros (None, Status, ...) collide with GoogleTest's names.

#include <X11/Xlib.h>

#include "HostProcess/HostProgram.h"

namespace kelvarin::test {

// Both queries open their own connection to the named X display, ask about its default root window
// and close it again, so nothing is kept between calls. They return nullopt when the display
// cannot be opened or the pointer is on another screen.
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

std::optional<HeldDown> heldDown(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  char keymap[32] = {};
  const bool found = XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
  // A separate request from the pointer query, so buttons and keys are read one after the other,
  // not at one instant.
  XQueryKeymap(x, keymap);
  XCloseDisplay(x);
  if (!found) return std::nullopt;
  HeldDown held;
  const unsigned buttonMasks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (int button = 1; button <= 5; ++button) {
    if (mask & buttonMasks[button - 1]) held.buttons.push_back(button);
  }
  for (unsigned keycode = 0; keycode < 256; ++keycode) {
    // One bit per keycode, lowest first: keycode 38 is bit 6 of byte 4.
    if (keymap[keycode / 8] & (1 << (keycode % 8))) held.keys.push_back(keycode);
  }
  return held;
}

}  // namespace kelvarin::test
