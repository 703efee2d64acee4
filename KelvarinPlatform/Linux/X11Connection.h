#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

  // Opens `displayName` (or $DISPLAY when absent). Returns nullptr when the server cannot be reached, or
  // was found not to answer (see giveUpOn).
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

  // Whether the server `displayName` (or $DISPLAY) was given up on (see giveUpOnServer), while connections
  // to it are still open. Connections this class does not hold (a window library's) must not be closed
  // the usual way then: that would wait on the server.
  static bool isGivenUpOn(const std::optional<std::string>& displayName);

  // Takes the server this connection talks to for gone: every open connection to it is cut, as if the
  // server had died, so each call waiting on it returns (and every later one fails at once). Until the
  // last of them has closed, no new connection to it is opened and closing one asks it nothing.
  void giveUpOnServer();

 private:
  explicit X11Connection(Display* display);
  Display* display_;
  const std::string server_;
  std::atomic<bool> alive_{true};
};

// Keeps a program that is ending from waiting on an X server that stopped answering (a stopped server
// keeps its connections open and answers nothing, so a call would wait for ever). Opened while the
// server answers, with a connection of its own; once started, it asks the server for a round trip again
// and again, and when one is left unanswered for X11Connection::closeTimeout it gives up on the server
// (X11Connection::giveUpOnServer): no X call then waits longer than closing a connection does.
class X11ExitWatch {
 public:
  // Null when the server cannot be reached.
  static std::unique_ptr<X11ExitWatch> open(const std::optional<std::string>& displayName);
  ~X11ExitWatch();
  X11ExitWatch(const X11ExitWatch&) = delete;
  X11ExitWatch& operator=(const X11ExitWatch&) = delete;

  // Starts watching on a thread of its own (once; later calls do nothing). Any thread.
  void start();

 private:
  explicit X11ExitWatch(std::unique_ptr<X11Connection> connection);
  void watch();

  std::unique_ptr<X11Connection> connection_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvarin::platform
