#include "KelvarinPlatform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace kelvarin::platform {

namespace {

[[noreturn]] void failWith(int error) { throw std::system_error(error, std::generic_category()); }

// How often a running child is looked at when its caller may abandon it.
constexpr int abandonCheckMillis = 50;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::pair<Descriptor, Descriptor> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) failWith(errno);
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The caller's environment with the NAME=value overrides applied; an override NAME alone leaves NAME out.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> entries;
  std::vector<std::string> order;
  const auto put = [&](const std::string& entry) {
    const auto equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    if (!entries.count(name)) order.push_back(name);
    entries[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& entry : overrides) put(entry);
  std::vector<std::string> merged;
  merged.reserve(order.size());
  for (const auto& name : order) {
    if (entries[name].find('=') != std::string::npos) merged.push_back(entries[name]);
  }
  return merged;
}

// Reads what is available; false once the stream ended or failed.
bool drainInto(int fd, std::string& out) {
  std::array<char, 65'536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// The argument and environment vectors posix_spawn takes, with the strings they point into.
struct SpawnVectors {
  std::vector<std::string> argumentStrings;
  std::vector<std::string> environmentStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  SpawnVectors(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
    argumentStrings.reserve(arguments.size() + 1);
    argumentStrings.push_back(executable.string());
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    for (auto& a : argumentStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    environmentStrings = mergedEnvironment(environment);
    for (auto& e : environmentStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child starts with no blocked signals and default handling of the ones a server tends to ignore.
void initialiseAttributes(posix_spawnattr_t& attributes, short extraFlags) {
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

// The child closes every descriptor above standard error before the program runs. Our own are opened
// close-on-exec, but a library's may not be, and one opened on another thread while this one spawns is
// not yet: a program left running must never hold a listening socket or a connection of ours.
void closeAllButStandardStreams(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

ProcessOutput ProcessRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 const Options& options) {
  // Standard input is one end of a socket pair, so writing to a child that has gone away fails with
  // EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  int inputPair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) failWith(errno);
  Descriptor inputChild(inputPair[0]), inputParent(inputPair[1]);
  auto [outputRead, outputWrite] = makePipe();
  auto [errorRead, errorWrite] = makePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputChild.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorWrite.get(), STDERR_FILENO);
  closeAllButStandardStreams(actions);

  posix_spawnattr_t attributes;
  initialiseAttributes(attributes, 0);
  SpawnVectors vectors(executable, arguments, options.environment);

  pid_t pid = -1;
  const int spawnError =
      posix_spawn(&pid, executable.c_str(), &actions, &attributes, vectors.argv.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) failWith(spawnError);

  inputChild.reset();
  outputWrite.reset();
  errorWrite.reset();
  setNonBlocking(inputParent.get());
  setNonBlocking(outputRead.get());
  setNonBlocking(errorRead.get());

  std::string_view pendingInput = options.standardInput ? std::string_view(*options.standardInput) : std::string_view();
  if (pendingInput.empty()) inputParent.reset();

  // A pidfd becomes readable when the child exits, so one poll waits for output and exit together.
  Descriptor exitSignal(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  ProcessOutput output;
  bool exited = false;
  int waitStatus = 0;
  const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                        : std::nullopt;
  while (!exited) {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](const Descriptor& d, short events) {
      if (d) fds[count++] = pollfd{d.get(), events, 0};
    };
    watch(outputRead, POLLIN);
    watch(errorRead, POLLIN);
    watch(inputParent, POLLOUT);
    watch(exitSignal, POLLIN);
    // Without a pidfd, look for the exit every 20 ms.
    int timeout = exitSignal ? -1 : 20;
    if (options.abandon) timeout = timeout < 0 ? abandonCheckMillis : std::min(timeout, abandonCheckMillis);
    const bool abandoned = options.abandon && options.abandon->load();
    if (deadline || abandoned) {
      const auto left = deadline ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                                 : std::chrono::milliseconds(0);
      if (abandoned || left.count() <= 0) {
        if (!output.timedOut) ::kill(pid, SIGKILL);
        output.timedOut = true;
        timeout = 20;
      } else if (timeout < 0 || left.count() < timeout) {
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
      }
    }
    if (poll(fds.data(), count, timeout) < 0 && errno != EINTR) failWith(errno);

    if (outputRead && !drainInto(outputRead.get(), output.standardOutput)) outputRead.reset();
    if (errorRead && !drainInto(errorRead.get(), output.standardError)) errorRead.reset();
    if (inputParent) {
      const ssize_t n = ::send(inputParent.get(), pendingInput.data(), pendingInput.size(), MSG_NOSIGNAL);
      if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
      const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (pendingInput.empty() || failed) inputParent.reset();
    }
    const pid_t reaped = waitpid(pid, &waitStatus, WNOHANG);
    if (reaped == pid) exited = true;
    if (reaped < 0 && errno != EINTR) failWith(errno);
  }
  // What the child wrote before it ended is in the pipes; a grandchild may keep them open, so take only
  // what is there now.
  if (outputRead) drainInto(outputRead.get(), output.standardOutput);
  if (errorRead) drainInto(errorRead.get(), output.standardError);
  output.exitStatus = statusOf(waitStatus);
  return output;
}

pid_t ProcessRunner::spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  closeAllButStandardStreams(actions);
  posix_spawnattr_t attributes;
  initialiseAttributes(attributes, POSIX_SPAWN_SETSID);
  SpawnVectors vectors(executable, arguments, environment);

  pid_t pid = -1;
  const int spawnError =
      posix_spawn(&pid, executable.c_str(), &actions, &attributes, vectors.argv.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) failWith(spawnError);
  // Reaped by a thread of its own, so a program that runs for hours costs one idle thread, never a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

std::optional<std::filesystem::path> ProcessRunner::findOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  const std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    auto end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    // An empty entry is the current folder, which a program of ours never looks in.
    if (end > start) {
      const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ProcessRunner::currentExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kelvarin::platform
