#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// A child process started with its own environment; stopped (TERM, then KILL) when this object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int stdoutFd) : pid_(pid), stdout_(stdoutFd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // Reads standard output until a line starting with `prefix` arrives; returns that line, or throws
  // std::runtime_error after `timeout`.
  std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  void stop();
  // Sends `signal` and waits at most `limit` for the process to end: its wait status (see waitpid), or
  // absent when it did not end in time (it is then killed).
  std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string pending_;
};

// Starts `path` with `arguments`, the caller's environment and DISPLAY set to `display` (unless empty), with
// the NAME=value entries of `environment` set over it. Standard output is piped to the returned object when
// `captureStdout`, else discarded like standard error.
ChildProcess spawnProcess(const std::string& path, const std::vector<std::string>& arguments, const std::string& display,
                          bool captureStdout = true, const std::vector<std::string>& environment = {});

// A private X desktop for one test or benchmark: an X server on a display number the server picks
// itself (so tests may run in parallel), with a black root window, and openbox managing it. Both are
// stopped when the object goes. The server is Xvfb, or Xorg with the dummy video driver where displays
// must change modes or be added: its 16 outputs (one connected) take custom modes, and its framebuffer
// grows up to 5120 × 2880; it needs root. The constructor throws std::runtime_error with the reason when the
// desktop cannot be started: a test that needs it must fail, not skip.
class DesktopEnvironment {
 public:
  enum class Server { xvfb, dummyXorg };
  struct Options {
    // Xvfb's screen size; the dummy Xorg starts its connected output at 1920 × 1080.
    int width = 1600;
    int height = 600;
    bool windowManager = true;
    Server server = Server::xvfb;
    // Xvfb only: false starts the server without the XTEST extension, as some X servers are configured.
    bool xtest = true;
  };
  struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
  };

  DesktopEnvironment();
  explicit DesktopEnvironment(Options options);
  ~DesktopEnvironment();
  DesktopEnvironment(const DesktopEnvironment&) = delete;
  DesktopEnvironment& operator=(const DesktopEnvironment&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }
  // The X server's process (a test may stop or end it to see what its clients do).
  pid_t serverPID() const { return server_.pid(); }
  // Replaces the RandR monitors: the first one takes over the server's single output, the others are
  // monitors without an output.
  void setMonitors(const std::vector<Monitor>& monitors);
  // Puts the pointer at root coordinates.
  void movePointer(int x, int y);
  // Starts a program on this desktop.
  ChildProcess spawn(const std::string& path, const std::vector<std::string>& arguments) const;

 private:
  Options options_;
  std::string display_;
  std::string configFolder_;
  ChildProcess server_;
  ChildProcess windowManager_;
};

}  // namespace kelvarin::testing
