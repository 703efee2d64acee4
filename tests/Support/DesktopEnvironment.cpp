/*
 * Runs child processes and builds a private X desktop out of them. Each start goes through
 * spawnWith, which forks, execs and hands back a ChildProcess that owns the pid and, if captured,
 * the read end of standard output. The DesktopEnvironment constructor starts the server, reads the
 * display number from a pipe, then starts openbox on that display and waits until it manages a
 * probe window. Later calls such as setMonitors and movePointer open a short-lived connection of
 * their own through the stored display name. Teardown runs in the opposite order: window manager,
 * server, then the configuration folder.
 */
#include "DesktopEnvironment.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvarin::testing {

namespace {

// Starting an X server and openbox on a machine with every core busy can take many seconds.
constexpr auto kServerStartLimit = std::chrono::seconds(30);
constexpr auto kWindowManagerStartLimit = std::chrono::seconds(30);
// How long stop() waits after SIGTERM before it sends SIGKILL.
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);
// The descriptor number the server is told with -displayfd. The child gets the pipe's write end
// under this number, so the argument and the dup2 in spawnWith must agree.
constexpr int kDisplayFd = 3;

// The dummy driver: no input devices, a framebuffer that may grow to 5120 × 2880, and monitor ranges
// that take any mode a test makes.
constexpr const char* kDummyXorgConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
    Virtual 5120 2880
  EndSubSection
EndSection
)";

// Resolves a program name before the fork, because execve does no PATH search. A name with a slash
// is returned unchecked; a bad one then shows up only as exit status 127 of the child.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // /usr/bin is searched last even when PATH leaves it out; a second visit to the same folder does
  // no harm.
  dirs += ":/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory: "/opt/bin::/bin" tries /opt/bin, then
    // ".", then /bin.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::runtime_error("desktop environment: program '" + name + "' is not installed (run scripts/setup)");
}

// The caller's environment with DISPLAY replaced and the NAME=value entries of `extra` set over it.
std::vector<std::string> environmentWithDisplay(const std::string& display, const std::vector<std::string>& extra) {
  auto overridden = [&](const char* entry) {
    if (std::strncmp(entry, "DISPLAY=", 8) == 0) return true;
    for (const auto& setting : extra) {
      // The name keeps its '=' so that only whole names match: "LANG=C" gives "LANG=", which drops
      // an inherited LANG but leaves LANGUAGE alone.
      const auto name = setting.substr(0, setting.find('=') + 1);
      if (std::strncmp(entry, name.c_str(), name.size()) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!overridden(*entry)) result.emplace_back(*entry);
  }
  // With an empty display the child gets no inherited DISPLAY either; the X servers are started
  // this way.
  if (!display.empty()) result.push_back("DISPLAY=" + display);
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Strings, argument vector and environment are all built before the fork, since allocating in the
// child could hang on a lock that another thread held at that moment. The char pointers point into
// argvStrings and envStrings, so those vectors must not change once the pointers are taken. A
// failed execve is not reported here: the caller gets a ChildProcess whose process ends with
// status 127.
ChildProcess spawnWith(const std::string& path, const std::vector<std::string>& arguments, const std::string& display,
                       bool captureStdout, int extraFd, const std::vector<std::string>& extraEnvironment = {}) {
  const std::string program = findProgram(path);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto envStrings = environmentWithDisplay(display, extraEnvironment);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  // Both ends close on exec, so children started later do not inherit them and hold the pipe open.
  // The copy that dup2 puts on standard output stays open in the child.
  if (captureStdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with this process even when a test
    // crashes, so no X server is left behind; its own process group keeps a terminal's Ctrl-C for the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: the death signal would then not come any
    // more, but the parent pid has already changed.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    // The caller may block signals (to read them itself); the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(devNull, STDIN_FILENO);
    dup2(captureStdout ? out[1] : devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (extraFd >= 0) dup2(extraFd, kDisplayFd);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Saved first because the close calls below may overwrite errno.
  const int forkError = errno;
  if (devNull >= 0) close(devNull);
  // With the parent's copy of the write end gone, reading reports end of file once the child side
  // has closed its copies; otherwise waitForLine would sit out its whole timeout after a crash.
  if (captureStdout) close(out[1]);
  if (pid < 0) {
    if (captureStdout) close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(forkError));
  }
  return ChildProcess(pid, captureStdout ? out[0] : -1);
}

// Looks for the property with which an EWMH window manager announces itself on the root window. It
// tells that one has started, not that it already handles map requests, hence the probe window in
// the constructor.
bool windowManagerRunning(Display* display) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &remaining, &data) == Success &&
                     data && count == 1;
  if (data) XFree(data);
  return found;
}

// unique_ptr does not call its deleter for null, so a failed XOpenDisplay never reaches
// XCloseDisplay; callers test the pointer instead.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

std::unique_ptr<Display, DisplayCloser> openDisplay(const std::string& name) {
  return std::unique_ptr<Display, DisplayCloser>(XOpenDisplay(name.c_str()));
}

// Whether the window manager lists `window` among the windows it manages.
bool managedByWindowManager(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                         4096, False, XA_WINDOW, &type, &format, &count, &remaining, &data) == Success &&
      data && format == 32) {
    // Xlib delivers format 32 items as an array of long, which is 8 bytes per item on 64-bit
    // Linux, so reading them as 32-bit integers would give wrong windows.
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = windows[i] == window;
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

// ---- ChildProcess -------------------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// The child held so far is stopped first, which can block up to kStopLimit. The source is left
// with -1 in both fields so that its destructor neither signals the process nor closes the
// descriptor a second time. The move constructor relies on the same -1 defaults to make this
// stop() do nothing.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    stdout_ = other.stdout_;
    pending_ = std::move(other.pending_);
    other.pid_ = -1;
    other.stdout_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// A child that has ended is reaped here and its status dropped. The pid is forgotten at once
// because the system may give the number to another process, which a later stop() would then
// signal.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Lines ahead of the match are consumed and lost, while text after it stays in pending_ for the
// next call. With "a\nready\nb" buffered and the prefix "ready", "a" is dropped, "ready" is
// returned without its newline and "b" remains. Callers must therefore wait for lines in the order
// they are printed.
std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the buffered lines, so a line that has already been read is found even with a
    // timeout of zero.
    if (stdout_ < 0 || left.count() <= 0) break;
    pollfd fd{stdout_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again; the deadline check above decides when
    // to give up.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(stdout_, buffer, sizeof buffer);
    // End of file or a read error: no further line can come, so the call throws without waiting
    // for the deadline. A last line without a newline is not considered.
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  throw std::runtime_error("no line starting with '" + prefix + "' from process " + std::to_string(pid_));
}

// May be called repeatedly: both fields go back to -1, and a second call does nothing. It returns
// once the child is reaped, so no zombie is left.
void ChildProcess::stop() {
  if (stdout_ >= 0) {
    close(stdout_);
    stdout_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // This wait may block because SIGKILL cannot be caught or ignored.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

// Absent is also the answer when there is no process, for instance after running() has seen it end
// and reaped it. After a timely end standard output stays open, so waitForLine can still read what
// the child printed last.
std::optional<int> ChildProcess::signalAndWait(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // stop() starts again with SIGTERM and its own limit, so a stubborn child can hold this call
      // for `limit` plus kStopLimit.
      stop();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
  return status;
}

ChildProcess spawnProcess(const std::string& path, const std::vector<std::string>& arguments, const std::string& display,
                          bool captureStdout, const std::vector<std::string>& environment) {
  return spawnWith(path, arguments, display, captureStdout, -1, environment);
}

// ---- DesktopEnvironment -------------------------------------------------------------------------------

DesktopEnvironment::DesktopEnvironment() : DesktopEnvironment(Options{}) {}

// If this constructor throws, ~DesktopEnvironment does not run, but the ChildProcess members
// already built are destroyed and stop whatever was started.
DesktopEnvironment::DesktopEnvironment(Options options) : options_(options) {
  // The server writes the display number it picked to the pipe: no race with other tests for a number.
  int numberPipe[2];
  if (pipe2(numberPipe, O_CLOEXEC) != 0) throw std::runtime_error("desktop environment: pipe failed");
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  try {
    if (options.server == Server::dummyXorg) {
      char folder[] = "/tmp/kelvarin-xorg-XXXXXX";
      if (!mkdtemp(folder)) throw std::runtime_error("desktop environment: no temporary folder");
      configFolder_ = folder;
      const std::string config = configFolder_ + "/xorg.conf";
      FILE* file = std::fopen(config.c_str(), "w");
      if (!file) throw std::runtime_error("desktop environment: cannot write " + config);
      std::fputs(kDummyXorgConfig, file);
      std::fclose(file);
      server_ = spawnWith("Xorg",
                          {"-displayfd", std::to_string(kDisplayFd), "-config", config, "-noreset", "-nolisten", "tcp",
                           "-logfile", configFolder_ + "/Xorg.log", "-br"},
                          "", false, numberPipe[1]);
    } else {
      std::vector<std::string> arguments{"-displayfd", std::to_string(kDisplayFd), "-screen", "0", screen,
                                         "-nolisten", "tcp", "-noreset", "-br", "+extension", "RANDR",
                                         "+extension", "DAMAGE", "+extension", "XFIXES"};
      if (!options.xtest) arguments.insert(arguments.end(), {"-extension", "XTEST"});
      server_ = spawnWith("Xvfb", arguments, "", false, numberPipe[1]);
    }
  } catch (...) {
    close(numberPipe[0]);
    close(numberPipe[1]);
    throw;
  }
  // The server now holds the write end. If it dies before it writes a number, the read below sees
  // end of file instead of waiting out the limit.
  close(numberPipe[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  // The newline marks the number as complete: "1" alone could be the first half of "12\n". Polling
  // in steps of 100 ms lets the deadline be checked in between.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{numberPipe[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(numberPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(numberPipe[0]);
  if (number.find('\n') == std::string::npos) {
    throw std::runtime_error(std::string("desktop environment: ") +
                             (options.server == Server::dummyXorg ? "Xorg (dummy)" : "Xvfb") + " did not start within " +
                             std::to_string(kServerStartLimit.count()) + " s");
  }
  // "7\n" becomes ":7".
  display_ = ":" + number.substr(0, number.find('\n'));

  if (options.windowManager) {
    windowManager_ = spawnWith("openbox", {"--sm-disable"}, display_, false, -1);
    auto connection = openDisplay(display_);
    if (!connection) throw std::runtime_error("desktop environment: cannot connect to " + display_);
    const auto wmDeadline = std::chrono::steady_clock::now() + kWindowManagerStartLimit;
    while (!windowManagerRunning(connection.get())) {
      // Asked on each round so that an openbox that exits at once fails the test right away, not
      // after the full limit.
      if (!windowManager_.running()) {
        throw std::runtime_error("desktop environment: openbox exited before it managed " + display_);
      }
      if (std::chrono::steady_clock::now() > wmDeadline) {
        throw std::runtime_error("desktop environment: openbox did not start on " + display_ + " within " +
                                 std::to_string(kWindowManagerStartLimit.count()) + " s");
      }
      std::this_thread::sleep_for(kPollStep);
    }
    // Openbox names itself before it takes the windows mapped next, and can drop a map request that comes
    // meanwhile: a test would then wait for a window that never gets a frame. Ready means a window mapped
    // now is managed; the probe is mapped again until it is, then destroyed and gone from the list.
    Display* display = connection.get();
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
    bool managed = false;
    while (!(managed = managedByWindowManager(display, probe)) && std::chrono::steady_clock::now() < wmDeadline) {
      XMapWindow(display, probe);
      // Sends the buffered map request and waits until the server has processed it; without it the
      // request could stay in Xlib's buffer during the sleep.
      XSync(display, False);
      std::this_thread::sleep_for(5 * kPollStep);
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    // A test that reads the client list must not find the probe in it.
    while (managedByWindowManager(display, probe) && std::chrono::steady_clock::now() < wmDeadline) {
      std::this_thread::sleep_for(kPollStep);
    }
    if (!managed || managedByWindowManager(display, probe)) {
      throw std::runtime_error("desktop environment: openbox did not manage a window on " + display_ + " within " +
                               std::to_string(kWindowManagerStartLimit.count()) + " s");
    }
  }
}

// The window manager is a client of the server, so it goes first and can end in order. The folder
// is cleared after the server has stopped, because a running server still writes its log there.
// rmdir removes only an empty folder, so a file not named here would keep it in place.
DesktopEnvironment::~DesktopEnvironment() {
  windowManager_.stop();
  server_.stop();
  if (!configFolder_.empty()) {
    for (const char* name : {"/xorg.conf", "/Xorg.log", "/Xorg.log.old"}) unlink((configFolder_ + name).c_str());
    rmdir(configFolder_.c_str());
  }
}

void DesktopEnvironment::setMonitors(const std::vector<Monitor>& monitors) {
  auto connection = openDisplay(display_);
  if (!connection) throw std::runtime_error("desktop environment: cannot connect to " + display_);
  Display* display = connection.get();
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources || resources->noutput < 1) throw std::runtime_error("desktop environment: no RandR output");
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  bool first = true;
  for (const auto& monitor : monitors) {
    // Room for one output in the first monitor and none in the others, matching the single write
    // to outputs[0] below.
    XRRMonitorInfo* info = XRRAllocateMonitor(display, first ? 1 : 0);
    info->name = XInternAtom(display, monitor.name.c_str(), False);
    info->primary = monitor.primary;
    info->automatic = False;
    info->x = monitor.x;
    info->y = monitor.y;
    info->width = monitor.width;
    info->height = monitor.height;
    // Physical size in millimetres, at 4 pixels each: 1920 pixels give 480 mm, about 102 dpi.
    info->mwidth = monitor.width / 4;
    info->mheight = monitor.height / 4;
    if (first) info->outputs[0] = output;
    XRRSetMonitor(display, root, info);
    // Frees the client's structure; the monitor on the server stays.
    XRRFreeMonitors(info);
    first = false;
  }
  XSync(display, False);
}

// With no source window and zero source sizes the warp is unconditional, and x and y count from
// the root window's origin. XSync makes sure that the server has handled it before the connection
// closes.
void DesktopEnvironment::movePointer(int x, int y) {
  auto connection = openDisplay(display_);
  if (!connection) throw std::runtime_error("desktop environment: cannot connect to " + display_);
  XWarpPointer(connection.get(), None, DefaultRootWindow(connection.get()), 0, 0, 0, 0, x, y);
  XSync(connection.get(), False);
}

// Output is captured, so the caller can use waitForLine on the result.
ChildProcess DesktopEnvironment::spawn(const std::string& path, const std::vector<std::string>& arguments) const {
  return spawnWith(path, arguments, display_, true, -1);
}

}  // namespace kelvarin::testing
