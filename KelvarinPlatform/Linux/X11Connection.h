#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace kelvarin::platform {

// One connection to the X server, used by one thread at a time. Protocol errors (a window that vanished
// between two requests) are recorded instead of ending the process, and a lost connection marks the
// connection dead instead of exiting.
class X11Connection {
 public:
  // How long closing waits for the server to answer before it lets the connection go unanswered.
  static constexpr std::chrono::milliseconds closeTimeout{1'000};

  // Opens `displayName` (or $DISPLAY when absent). Returns nullptr when the server cannot be reached.
  static std::unique_ptr<X11Connection> open(const std::optional<std::string>& displayName);
  // Closes the connection, never waiting on a server that is gone or does not answer: such a connection
  // only has its socket closed (Xlib's own close would wait on locks and replies that never come).
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool isAlive() const { return alive_.load(); }
  // The same connection for requests sent in bulk and answered together. Ask for their answers and
  // errors per request (the checked forms): an error sent to the event queue would reach Xlib's handler
  // and be mistaken for one of a later Xlib request.
  xcb_connection_t* xcb() const;

  // Sends what is queued and waits for the server; returns the first error code since the last call
  // (0 when none), made by requests of this thread.
  int syncAndTakeError();
  static int takeError();

  // Reads a window property of 32-bit items (CARDINAL, WINDOW, ATOM); empty when absent.
  std::optional<std::vector<unsigned long>> cardinalProperty(Window window, const char* name);
  // Reads a text property (UTF8_STRING or STRING).
  std::optional<std::string> textProperty(Window window, const char* name);
  Atom atom(const char* name);

  // Whether the server answers a round trip within `limit`, reading nothing through Xlib. Used only
  // where nothing else uses the connection.
  bool answersWithin(std::chrono::milliseconds limit);

 private:
  explicit X11Connection(Display* display);
  Display* display_;
  std::atomic<bool> alive_{true};
};

}  // namespace kelvarin::platform
