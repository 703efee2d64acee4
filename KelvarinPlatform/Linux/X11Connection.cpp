#include "KelvarinPlatform/Linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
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

namespace {

// Servers found not to answer: every later connection to one of them closes without asking again, so an
// exit with many connections waits once, not once per connection.
std::mutex unansweringLock;
std::set<std::string>& unansweringServers() {
  static std::set<std::string> servers;
  return servers;
}

}  // namespace

X11Connection::~X11Connection() {
  const std::string server = DisplayString(display_);
  bool known = false;
  {
    std::lock_guard guard(unansweringLock);
    known = unansweringServers().contains(server);
  }
  if (isAlive() && !known && answersWithin(closeTimeout)) {
    XCloseDisplay(display_);
    return;
  }
  if (isAlive() && !known) {
    std::lock_guard guard(unansweringLock);
    unansweringServers().insert(server);
  }
  // Lost, or dying without a word: the socket is closed and the rest of the connection (a few kilobytes
  // of Xlib's bookkeeping) is let go of without asking Xlib, whose locks a lost connection may leave held.
  ::close(ConnectionNumber(display_));
}

bool X11Connection::answersWithin(std::chrono::milliseconds limit) {
  xcb_connection_t* connection = xcb();
  if (xcb_connection_has_error(connection)) return false;
  const auto cookie = xcb_get_input_focus(connection);
  if (xcb_flush(connection) <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, cookie.sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return true;
    }
    if (xcb_connection_has_error(connection)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{.fd = xcb_get_file_descriptor(connection), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    // Takes in what arrived (the answer lands with the replies); an event read on the way is dropped.
    std::free(xcb_poll_for_event(connection));
  }
}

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
