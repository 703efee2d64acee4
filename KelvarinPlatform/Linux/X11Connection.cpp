#include "KelvarinPlatform/Linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>

#include <mutex>
#include <vector>

namespace kelvarin::platform {

namespace {

thread_local int lastError = 0;

int recordError(Display*, XErrorEvent* event) {
  if (lastError == 0) lastError = event->error_code;
  return 0;
}

int reportIOError(Display*) { return 0; }

void connectionLost(Display*, void* userData) {
  // Returning here leaves the connection marked broken instead of ending the process; every later call
  // on it fails quietly and the owner sees isAlive() == false.
  static_cast<std::atomic<bool>*>(userData)->store(false);
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& displayName) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(reportIOError);
  });
  Display* display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, connectionLost, &alive_);
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

xcb_connection_t* X11Connection::xcb() const { return XGetXCBConnection(display_); }

int X11Connection::syncAndTakeError() {
  if (isAlive()) XSync(display_, False);
  return takeError();
}

int X11Connection::takeError() {
  const int error = lastError;
  lastError = 0;
  return error;
}

Atom X11Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

namespace {

struct XFreeDeleter {
  void operator()(unsigned char* data) const { XFree(data); }
};

struct PropertyValue {
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<PropertyValue> readProperty(Display* display, Window window, Atom name) {
  Atom type = None;
  PropertyValue value;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, name, 0, 1 << 16, False, AnyPropertyType, &type, &value.format,
                                        &value.count, &remaining, &data);
  value.data.reset(data);
  if (status != Success || !data) {
    X11Connection::takeError();
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::vector<unsigned long>> X11Connection::cardinalProperty(Window window, const char* name) {
  auto value = readProperty(display_, window, atom(name));
  if (!value || value->format != 32) return std::nullopt;
  // 32-bit items arrive as longs, whatever the size of long.
  const auto* items = reinterpret_cast<const unsigned long*>(value->data.get());
  return std::vector<unsigned long>(items, items + value->count);
}

std::optional<std::string> X11Connection::textProperty(Window window, const char* name) {
  auto value = readProperty(display_, window, atom(name));
  if (!value || value->format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value->data.get()), value->count);
}

}  // namespace kelvarin::platform
