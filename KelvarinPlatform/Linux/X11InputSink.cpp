#include "KelvarinPlatform/Linux/X11InputSink.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "KelvarinPlatform/Linux/MacKeyTable.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"

namespace kelvarin::platform {

namespace {

// _NET_ACTIVE_WINDOW source indication: a pager or other tool acting for the user.
constexpr long kActivationSourceTool = 2;

}  // namespace

// The keyboard mapping as this connection last read it, and the spare keycodes bound to characters.
struct X11InputSink::Layout {
  int minKeycode = 0;
  int maxKeycode = 0;
  int keysymsPerKeycode = 0;
  std::vector<KeySym> keysyms;
  std::vector<unsigned> spare;                           // keycodes with no keysym at all
  std::deque<std::pair<unsigned, unsigned long>> bound;  // spare keycode → keysym, oldest first

  KeySym at(unsigned keycode, int column) const {
    const auto index = static_cast<std::size_t>((static_cast<int>(keycode) - minKeycode) * keysymsPerKeycode + column);
    return index < keysyms.size() ? keysyms[index] : NoSymbol;
  }
};

std::unique_ptr<X11InputSink> X11InputSink::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11InputSink>(new X11InputSink(std::move(connection)));
}

X11InputSink::X11InputSink(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  loadLayout();
}

X11InputSink::~X11InputSink() {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  for (const auto& [macCode, keycode] : pressedKeycodes_) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  // Give the spare keycodes back to the layout.
  if (layout_ && layout_->keysymsPerKeycode > 0) {
    std::vector<KeySym> none(static_cast<std::size_t>(layout_->keysymsPerKeycode), NoSymbol);
    for (const auto& [keycode, keysym] : layout_->bound) {
      XChangeKeyboardMapping(display, static_cast<int>(keycode), layout_->keysymsPerKeycode, none.data(), 1);
    }
  }
  XSync(display, False);
  X11Connection::takeError();
}

void X11InputSink::loadLayout() {
  Display* display = connection_->display();
  auto layout = std::make_unique<Layout>();
  XDisplayKeycodes(display, &layout->minKeycode, &layout->maxKeycode);
  const int count = layout->maxKeycode - layout->minKeycode + 1;
  KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(layout->minKeycode), count,
                                        &layout->keysymsPerKeycode);
  if (keysyms) {
    layout->keysyms.assign(keysyms, keysyms + static_cast<std::size_t>(count * layout->keysymsPerKeycode));
    XFree(keysyms);
  }
  if (layout_) {
    // Spare keycodes are found once, before any of them is bound.
    layout->spare = std::move(layout_->spare);
    layout->bound = std::move(layout_->bound);
    layout_ = std::move(layout);
    return;
  }
  for (int keycode = layout->maxKeycode; keycode >= layout->minKeycode; --keycode) {
    bool empty = true;
    for (int column = 0; column < layout->keysymsPerKeycode && empty; ++column) {
      empty = layout->at(static_cast<unsigned>(keycode), column) == NoSymbol;
    }
    if (empty) layout->spare.push_back(static_cast<unsigned>(keycode));
  }
  layout_ = std::move(layout);
}

bool X11InputSink::isTrusted() {
  std::lock_guard guard(mutex_);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return connection_->isAlive() &&
         XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor) == True;
}

std::vector<X11InputSink::Monitor> X11InputSink::monitors() {
  // Every pointer event needs the layout; asking the server each time would add a round trip.
  const auto now = std::chrono::steady_clock::now();
  if (!cachedMonitors_.empty() && now - monitorsReadAt_ < kMonitorCacheLifetime) return cachedMonitors_;
  cachedMonitors_ = readMonitors();
  monitorsReadAt_ = now;
  return cachedMonitors_;
}

std::vector<X11InputSink::Monitor> X11InputSink::readMonitors() {
  std::vector<Monitor> result;
  for (const auto& m : readX11Monitors(*connection_)) {
    result.push_back({m.id, {double(m.x), double(m.y), double(m.width), double(m.height)}, m.primary});
  }
  return result;
}

InputPoint X11InputSink::primaryOrigin() {
  for (const auto& monitor : monitors()) {
    if (monitor.primary) return {monitor.root.x, monitor.root.y};
  }
  return {0, 0};
}

std::optional<InputRect> X11InputSink::displayBounds(std::uint32_t displayID) {
  std::lock_guard guard(mutex_);
  const auto all = monitors();
  InputPoint origin;
  for (const auto& monitor : all) {
    if (monitor.primary) origin = {monitor.root.x, monitor.root.y};
  }
  for (const auto& monitor : all) {
    if (monitor.id == displayID) {
      return InputRect{monitor.root.x - origin.x, monitor.root.y - origin.y, monitor.root.width, monitor.root.height};
    }
  }
  return std::nullopt;
}

std::uint32_t X11InputSink::mainDisplayID() {
  std::lock_guard guard(mutex_);
  for (const auto& monitor : monitors()) {
    if (monitor.primary) return monitor.id;
  }
  return 0;
}

std::optional<InputPoint> X11InputSink::cursorLocation() {
  std::lock_guard guard(mutex_);
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(connection_->display(), connection_->root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return std::nullopt;
  }
  const InputPoint origin = primaryOrigin();
  return InputPoint{rootX - origin.x, rootY - origin.y};
}

void X11InputSink::moveTo(InputPoint global) {
  std::lock_guard guard(mutex_);
  const InputPoint origin = primaryOrigin();
  // The pixel that contains the point.
  const double x = std::floor(global.x + origin.x);
  const double y = std::floor(global.y + origin.y);
  constexpr double kLimit = 32767;  // X coordinates are 16-bit
  XTestFakeMotionEvent(connection_->display(), -1, static_cast<int>(std::clamp(x, -kLimit, kLimit)),
                       static_cast<int>(std::clamp(y, -kLimit, kLimit)), CurrentTime);
  XFlush(connection_->display());
}

void X11InputSink::button(int number, bool down) {
  std::lock_guard guard(mutex_);
  XTestFakeButtonEvent(connection_->display(), static_cast<unsigned>(number), down ? True : False, CurrentTime);
  XFlush(connection_->display());
}

void X11InputSink::fakeKey(unsigned keycode, bool down) {
  XTestFakeKeyEvent(connection_->display(), keycode, down ? True : False, CurrentTime);
  XFlush(connection_->display());
}

unsigned X11InputSink::keycodeForKeysym(unsigned long keysym, bool unshiftedOnly) {
  const Layout& layout = *layout_;
  const int columns = unshiftedOnly ? 1 : layout.keysymsPerKeycode;
  for (int keycode = layout.minKeycode; keycode <= layout.maxKeycode; ++keycode) {
    for (int column = 0; column < columns; ++column) {
      if (layout.at(static_cast<unsigned>(keycode), column) == keysym) return static_cast<unsigned>(keycode);
    }
  }
  return 0;
}

unsigned X11InputSink::keycodeForShiftedKeysym(unsigned long keysym) {
  const Layout& layout = *layout_;
  if (layout.keysymsPerKeycode < 2) return 0;
  for (int keycode = layout.minKeycode; keycode <= layout.maxKeycode; ++keycode) {
    const auto shifted = layout.at(static_cast<unsigned>(keycode), 1);
    if (shifted == keysym) return static_cast<unsigned>(keycode);
    if (shifted == NoSymbol) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(layout.at(static_cast<unsigned>(keycode), 0), &lower, &upper);
      if (upper == keysym && lower != upper) return static_cast<unsigned>(keycode);
    }
  }
  return 0;
}

unsigned X11InputSink::bindSpareKeycode(unsigned long keysym) {
  Layout& layout = *layout_;
  for (const auto& [keycode, bound] : layout.bound) {
    if (bound == keysym) return keycode;
  }
  unsigned keycode = 0;
  if (layout.bound.size() < kMaxSpareBindings && layout.bound.size() < layout.spare.size()) {
    keycode = layout.spare[layout.bound.size()];
  } else if (!layout.bound.empty()) {
    // Reuse the binding typed longest ago: the client has long read that key press.
    keycode = layout.bound.front().first;
    layout.bound.pop_front();
  } else {
    return 0;
  }
  // The same keysym on every level, so Shift or Caps Lock held at the time change nothing.
  std::vector<KeySym> row(static_cast<std::size_t>(std::max(layout.keysymsPerKeycode, 1)), keysym);
  XChangeKeyboardMapping(connection_->display(), static_cast<int>(keycode), static_cast<int>(row.size()), row.data(),
                         1);
  layout.bound.emplace_back(keycode, keysym);
  loadLayout();
  return keycode;
}

bool X11InputSink::key(std::uint16_t macKeyCode, bool down) {
  std::lock_guard guard(mutex_);
  if (!down) {
    const auto pressed = pressedKeycodes_.find(macKeyCode);
    if (pressed == pressedKeycodes_.end()) return keysymForMacKeyCode(macKeyCode).has_value();
    fakeKey(pressed->second, false);
    pressedKeycodes_.erase(pressed);
    return true;
  }
  const auto keysym = keysymForMacKeyCode(macKeyCode);
  if (!keysym) return false;
  unsigned keycode = keycodeForKeysym(*keysym, false);
  if (keycode == 0) keycode = bindSpareKeycode(*keysym);
  if (keycode == 0) return false;
  pressedKeycodes_[macKeyCode] = keycode;
  fakeKey(keycode, true);
  return true;
}

void X11InputSink::modifier(ModifierKey key, bool down) {
  std::lock_guard guard(mutex_);
  KeySym keysym = XK_Shift_L;
  switch (key) {
    case ModifierKey::shift: keysym = XK_Shift_L; break;
    case ModifierKey::control: keysym = XK_Control_L; break;
    case ModifierKey::option: keysym = XK_Alt_L; break;
    case ModifierKey::super: keysym = XK_Super_L; break;
  }
  const KeyCode keycode = XKeysymToKeycode(connection_->display(), keysym);
  if (keycode != 0) fakeKey(keycode, down);
}

void X11InputSink::typeCodePoint(char32_t codePoint) {
  std::lock_guard guard(mutex_);
  const unsigned long keysym = keysymForCodePoint(codePoint);
  // A key that gives the character on its first level is used while neither Shift nor Caps Lock is
  // down, one that gives it on its shifted level while only Shift is; otherwise the character gets a
  // spare key of its own.
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(connection_->display(), connection_->root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  unsigned keycode = 0;
  if ((mask & (ShiftMask | LockMask)) == 0) {
    keycode = keycodeForKeysym(keysym, true);
  } else if ((mask & LockMask) == 0) {
    keycode = keycodeForShiftedKeysym(keysym);
  }
  if (keycode == 0) keycode = bindSpareKeycode(keysym);
  if (keycode == 0) return;
  fakeKey(keycode, true);
  fakeKey(keycode, false);
}

std::optional<std::int32_t> X11InputSink::frontmostProcessID() {
  std::lock_guard guard(mutex_);
  const auto active = connection_->cardinalProperty(connection_->root(), "_NET_ACTIVE_WINDOW");
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  const auto pid = connection_->cardinalProperty(static_cast<Window>((*active)[0]), "_NET_WM_PID");
  if (!pid || pid->empty()) return std::nullopt;
  return static_cast<std::int32_t>((*pid)[0]);
}

bool X11InputSink::activateProcess(std::int32_t pid) {
  std::lock_guard guard(mutex_);
  const auto clients = connection_->cardinalProperty(connection_->root(), "_NET_CLIENT_LIST");
  if (!clients) return false;
  for (const unsigned long window : *clients) {
    const auto owner = connection_->cardinalProperty(static_cast<Window>(window), "_NET_WM_PID");
    if (!owner || owner->empty() || static_cast<std::int32_t>((*owner)[0]) != pid) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = connection_->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kActivationSourceTool;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection_->display(), connection_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(connection_->display());
    return true;
  }
  return false;
}

std::chrono::duration<double> X11InputSink::doubleClickInterval() {
  return std::chrono::duration<double>(kDoubleClickSeconds);
}

}  // namespace kelvarin::platform
