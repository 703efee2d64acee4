#include "KelvarinPlatform/Linux/X11Connection.h"

#include <X11/Xatom.h>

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

std::optional<std::vector<unsigned long>> X11Connection::cardinalProperty(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom(name), 0, 1 << 16, False, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) != Success ||
      !data) {
    takeError();
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> values;
  if (format == 32) {
    // 32-bit items arrive as longs, whatever the size of long.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.emplace(items, items + count);
  }
  XFree(data);
  return values;
}

std::optional<std::string> X11Connection::textProperty(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom(name), 0, 1 << 16, False, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) != Success ||
      !data) {
    takeError();
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (format == 8) text.emplace(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return text;
}

}  // namespace kelvarin::platform
