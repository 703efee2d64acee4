/*
 * Finds windows by title, reads screen pixels and injects pointer and keyboard input over one Xlib
 * connection, held from constructor to destructor. A window search walks the tree from the root
 * and turns a title match into a place in root coordinates, which are what the pixel readers and
 * pointer calls take. Input goes out as XTest events followed by XSync, so the server has
 * processed it before the call returns. The colour bar check is built on the block average.
 * Protocol errors are swallowed by a handler, so trouble shows only in return values and
 * exceptions.
 */
#include "XDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvarin::testing {

namespace {

std::optional<std::string> windowTitle(Display* display, Window window) {
  static const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read.
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) ==
          Success &&
      data && type == utf8) {
    std::string title(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return title;
  }
  // A property of another type still gives a buffer, with no items in it, so it is freed before
  // WM_NAME is tried.
  if (data) XFree(data);
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// X errors (a window that vanished while being looked at) are expected here, not fatal.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDesktop::XDesktop(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  // The handler is process-wide and stays after this object is gone. Xlib's default one would end
  // the process on the first error.
  XSetErrorHandler(ignoreErrors);
}

XDesktop::~XDesktop() {
  if (display_) XCloseDisplay(display_);
}

std::optional<XDesktop::Place> XDesktop::place(unsigned long window) {
  XWindowAttributes attributes{};
  // IsViewable also needs every ancestor mapped, so a window inside a hidden parent has no place.
  // The attributes call returns 0 for a window that has gone.
  if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int rootX = 0, rootY = 0;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, which may be a window manager's frame;
  // translating the window's (0, 0) gives the root position of its content.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child);
  Place result{window, rootX, rootY, attributes.width, attributes.height, windowTitle(display_, window).value_or("")};
  return result;
}

std::optional<XDesktop::Place> XDesktop::findWindow(const std::string& prefix) {
  // A stack, so the walk goes depth first. XQueryTree lists children bottom to top, so the topmost
  // sibling is looked at first.
  std::vector<Window> pending{DefaultRootWindow(display_)};
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    if (const auto title = windowTitle(display_, window); title && title->starts_with(prefix)) {
      // A matching title on an unmapped window does not end the search; its children and the
      // remaining windows are still looked at.
      if (auto found = place(window)) return found;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
  }
  return std::nullopt;
}

std::optional<XDesktop::Place> XDesktop::waitForWindow(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The search comes before the deadline check, so even a zero limit gets one look. The last
    // sleep can overrun the limit by about 50 ms.
    if (auto found = findWindow(prefix)) return found;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The block must lie wholly on the screen and `size` must be above 0; otherwise the server refuses
// the request, XGetImage returns null and this throws.
ScreenColour XDesktop::averageColour(int x, int y, int size) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(size),
                            static_cast<unsigned>(size), AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("XGetImage failed");
  ScreenColour sum;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);  // TrueColor 24-bit: 0xRRGGBB
      sum.r += static_cast<double>((pixel >> 16) & 0xFF);
      sum.g += static_cast<double>((pixel >> 8) & 0xFF);
      sum.b += static_cast<double>(pixel & 0xFF);
    }
  }
  XDestroyImage(image);
  const double n = static_cast<double>(size) * size;
  return {sum.r / n, sum.g / n, sum.b / n};
}

std::vector<std::uint8_t> XDesktop::readRGBA(int x, int y, int width, int height) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("XGetImage failed");
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      // The casts keep only the low 8 bits: pixel 0x123456 gives 0x12, then 0x34 out of 0x1234,
      // then 0x56. Rows follow one another without padding.
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                               static_cast<std::uint8_t>(pixel), 255});
    }
  }
  XDestroyImage(image);
  return rgba;
}

BarsReading readBars(XDesktop& desktop, const XDesktop::Place& window, bool mirrored) {
  struct Rgb {
    int r, g, b;
  };
  static constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  constexpr int kTolerance = 24, kBlock = 16;
  BarsReading reading;
  // At 128 pixels wide each bar is exactly one block wide; any narrower and a block would take in
  // its neighbours. The reading returned here has no match, aspect 0 and an empty description.
  if (window.width < 8 * kBlock || window.height < kBlock) return reading;
  reading.aspect = static_cast<double>(window.width) / window.height;
  reading.matches = true;
  std::ostringstream text;
  text << window.width << "x" << window.height << " at " << window.x << "," << window.y << ":";
  for (int bar = 0; bar < 8; ++bar) {
    // In a window 1280 wide at x = 100, bar 0 is sampled around 100 + 80 = 180 and bar 7 around
    // 100 + 1200 = 1300.
    const int cx = window.x + static_cast<int>((bar + 0.5) * window.width / 8);
    const int cy = window.y + window.height / 2;
    const auto colour = desktop.averageColour(cx - kBlock / 2, cy - kBlock / 2, kBlock);
    const Rgb& want = kBars[mirrored ? 7 - bar : bar];
    // A mismatch does not stop the loop, so the description lists all eight colours. For a wanted
    // 255, a mean of 231 still passes.
    reading.matches = reading.matches && std::abs(colour.r - want.r) <= kTolerance &&
                      std::abs(colour.g - want.g) <= kTolerance && std::abs(colour.b - want.b) <= kTolerance;
    text << " (" << std::lround(colour.r) << "," << std::lround(colour.g) << "," << std::lround(colour.b) << ")";
  }
  reading.description = text.str();
  return reading;
}

std::optional<std::pair<int, int>> XDesktop::cursorSize() {
  XFixesCursorImage* image = XFixesGetCursorImage(display_);
  if (image == nullptr) return std::nullopt;
  const std::pair<int, int> size{image->width, image->height};
  // The cursor's pixels share one allocation with the structure, so a single XFree releases both.
  XFree(image);
  return size;
}

void XDesktop::movePointer(int x, int y) {
  // Screen −1 means the one the pointer is on. The last argument is a delay in milliseconds, and
  // CurrentTime is 0, so the event happens at once.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XDesktop::pressButton(int button, bool down) {
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::click(int button) {
  pressButton(button, true);
  pressButton(button, false);
}

void XDesktop::tapKey(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  // This finds the key but not the shift level: the keysyms for "a" and "A" usually lead to the
  // same key, so a capital needs Shift among the modifiers. A keysym missing from the keymap gives
  // keycode 0.
  const auto code = [&](unsigned long symbol) { return XKeysymToKeycode(display_, symbol); };
  for (const auto modifier : modifiers) XTestFakeKeyEvent(display_, code(modifier), True, CurrentTime);
  tapKeycode(code(keysym));
  for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
    XTestFakeKeyEvent(display_, code(*modifier), False, CurrentTime);
  }
  XSync(display_, False);
}

void XDesktop::tapKeycode(unsigned keycode) {
  pressKeycode(keycode, true);
  pressKeycode(keycode, false);
}

// Each press needs its release, or the server goes on treating the key as held, for other clients
// too.
void XDesktop::pressKeycode(unsigned keycode, bool down) {
  XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::setKeyboardFocus(unsigned long window) {
  // The window must be viewable: the server rejects the request otherwise, the error is swallowed
  // and the focus stays where it was.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

std::map<unsigned, unsigned long> XDesktop::keysGiving(unsigned long first, unsigned long last) {
  std::map<unsigned, unsigned long> found;
  int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
  XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
  if (!map) return found;
  for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
    for (int level = 0; level < perKeycode; ++level) {
      // The keymap is a flat table with one row per keycode. With a lowest keycode of 8 and 7
      // keysyms per key, keycode 10 at level 1 is entry 2 × 7 + 1 = 15.
      const KeySym keysym = map[(keycode - minKeycode) * perKeycode + level];
      if (keysym >= first && keysym <= last) {
        found[static_cast<unsigned>(keycode)] = keysym;
        // The lowest matching level wins, so a key with several keysyms in the range is reported
        // once.
        break;
      }
    }
  }
  XFree(map);
  return found;
}

}  // namespace kelvarin::testing
