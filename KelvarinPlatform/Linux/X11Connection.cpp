#include "KelvarinPlatform/Linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

// Servers found not to answer, while connections to them stay open: every later connection to one of
// them closes without asking again, so an exit with many connections waits once, not once per
// connection, and none is opened to them again. The open connections, so that a server given up on can
// have all of its connections cut.
struct Registry {
  std::mutex lock;
  std::set<std::string> unansweringServers;
  std::set<X11Connection*> open;
};

Registry& registry() {
  static Registry* const instance = new Registry;  // connections may close during static destruction
  return *instance;
}

bool isUnanswering(const std::string& server) {
  Registry& shared = registry();
  std::lock_guard guard(shared.lock);
  return shared.unansweringServers.contains(server);
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& displayName) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(reportIOError);
  });
  const char* name = displayName ? displayName->c_str() : nullptr;
  // Opening waits for the server's greeting, which a server that stopped answering never sends.
  if (isUnanswering(XDisplayName(name))) return nullptr;
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display), server_(DisplayString(display)) {
  XSetIOErrorExitHandler(display_, connectionLost, &alive_);
  Registry& shared = registry();
  std::lock_guard guard(shared.lock);
  shared.open.insert(this);
}

X11Connection::~X11Connection() {
  Registry& shared = registry();
  bool known = false;
  {
    // Out of the registry before the socket closes: a cut never reaches a descriptor number reused.
    std::lock_guard guard(shared.lock);
    shared.open.erase(this);
    known = shared.unansweringServers.contains(server_);
  }
  if (isAlive() && !known && answersWithin(closeTimeout)) {
    XCloseDisplay(display_);
  } else {
    if (isAlive() && !known) {
      std::lock_guard guard(shared.lock);
      shared.unansweringServers.insert(server_);
    }
    // Lost, or dying without a word: the socket is closed and the rest of the connection (a few kilobytes
    // of Xlib's bookkeeping) is let go of without asking Xlib, whose locks a lost connection may leave held.
    ::close(ConnectionNumber(display_));
  }
  // With its last connection closed the verdict is dropped: a server started later under the same name
  // is another server.
  std::lock_guard guard(shared.lock);
  const bool last = std::none_of(shared.open.begin(), shared.open.end(),
                                 [&](const X11Connection* connection) { return connection->server_ == server_; });
  if (last) shared.unansweringServers.erase(server_);
}

bool X11Connection::isGivenUpOn(const std::optional<std::string>& displayName) {
  return isUnanswering(XDisplayName(displayName ? displayName->c_str() : nullptr));
}

void X11Connection::giveUpOnServer() {
  Registry& shared = registry();
  std::lock_guard guard(shared.lock);
  shared.unansweringServers.insert(server_);
  // The peer's end of each socket reads as closed, as when the server dies; the descriptors stay this
  // process's until each connection closes.
  for (X11Connection* connection : shared.open) {
    if (connection->server_ == server_) ::shutdown(ConnectionNumber(connection->display_), SHUT_RDWR);
  }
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
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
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

std::unique_ptr<X11ExitWatch> X11ExitWatch::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11ExitWatch>(new X11ExitWatch(std::move(connection)));
}

X11ExitWatch::X11ExitWatch(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

X11ExitWatch::~X11ExitWatch() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void X11ExitWatch::start() {
  std::lock_guard guard(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { watch(); });
}

void X11ExitWatch::watch() {
  // Between two round trips: short beside the time limit, so a server that stops on the way out is
  // noticed soon after.
  constexpr auto pause = std::chrono::milliseconds(100);
  for (;;) {
    // The watch's own connection, used by nothing else: its round trip never races another thread's.
    if (!connection_->answersWithin(X11Connection::closeTimeout)) {
      connection_->giveUpOnServer();
      return;
    }
    std::unique_lock lock(mutex_);
    if (stopped_.wait_for(lock, pause, [this] { return stopping_; })) return;
  }
}

}  // namespace kelvarin::platform
