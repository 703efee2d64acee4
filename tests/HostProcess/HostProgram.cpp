/*
 * Runs a program as a child process whose output lands in two files inside a private temporary
 * folder, and answers questions about it by re-reading those files and polling waitpid. The
 * constructor prepares everything, then forks and execs. waitForLine and countLines search the
 * files, while waitForExit reaps the child and stores status_, which signal and the destructor
 * consult before they touch the PID. The free functions at the end build the host's arguments and
 * pick its ports or relay code out of its log lines.
 */
#include "HostProcess/HostProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BuildPaths.h"
#include "ForeignPlatformWords.h"

extern char** environ;

namespace kelvarin::test {

namespace {

// The pause between two looks in waitForLine and waitForExit, so a wait can run past its limit by
// about this much.
constexpr auto pollStep = std::chrono::milliseconds(20);
constexpr auto stopLimit = std::chrono::seconds(5);
// "[HH:mm:ss.SSS] LEVEL " before every log line.
const std::regex logPrefix(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |STAT |WARN |ERROR) )");

// Each whole line of `text` that matches `wanted` once the log's prefix is taken off, in order; `visit`
// returns false to stop.
template <class Visit>
void forEachMatch(const std::string& text, const std::regex& wanted, Visit visit) {
  std::istringstream all(text);
  for (std::string line; std::getline(all, line);) {
    // The level is padded to five characters and one more space follows: "[12:00:00.123] WARN  no
    // screen" becomes "no screen". A line without the prefix is matched as it stands.
    line = std::regex_replace(line, logPrefix, "");
    std::smatch match;
    // `match` points into `line`, which the next turn overwrites, so `visit` must copy whatever it
    // wants to keep.
    if (std::regex_match(line, match, wanted) && !visit(match)) return;
  }
}

// A file that cannot be opened reads as empty text, not as an error.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

HostProgram::HostProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& display, const std::vector<std::string>& extraEnvironment) {
  char pattern[] = "/tmp/kelvarin-host-program-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;

  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // XDG_CONFIG_HOME and XDG_STATE_HOME get no replacement, so their standard defaults below HOME
    // lead into the private folder.
    if (text.starts_with("DISPLAY=") || text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
        text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_STATE_HOME=") ||
        text.starts_with("KELVARIN_UNIT=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  environment.push_back("HOME=" + folder_.string());
  environment.push_back("XDG_DATA_HOME=" + (folder_ / "data").string());
  for (const std::string& entry : extraEnvironment) {
    // An entry of the caller's replaces one of the same name (a settings folder that outlives one run).
    if (const auto equals = entry.find('='); equals != std::string::npos) {
      // The '=' stays part of the name, so replacing "HOME=" leaves "HOMEPAGE=..." alone.
      const std::string name = entry.substr(0, equals + 1);
      std::erase_if(environment, [&](const std::string& existing) { return existing.starts_with(name); });
    }
    environment.push_back(entry);
  }

  // argv and envp hold pointers into these strings, so neither list may change once the pointers
  // are taken. They are built before fork because allocating in the child of a threaded process
  // can deadlock.
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  // dup2 does not carry close-on-exec over to the child's standard streams, so those survive
  // execve while these descriptors do not.
  const int out = ::open((folder_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. The host dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A different parent means the test died before the death signal was armed; without this check
    // the child would run on with nobody to end it.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // The test process may block signals in this thread; the host starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // Nothing else of the test's goes along: a socket the test (a relay, a listener) holds open in the
    // program would keep a connection alive that the test means to close.
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

HostProgram::~HostProgram() {
  // A stored status means the child is already reaped and its PID may have passed to another
  // process, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    // SIGKILL cannot be caught or ignored, which is why the waitpid after it may block without a
    // limit.
    if (!waitForExit(stopLimit)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Whatever a test made the host do, nothing it wrote names another system's things.
  if (const std::string named = kelvarin::testing::linesNamingAnotherSystem(text(Stream::out) + text(Stream::err));
      !named.empty()) {
    ADD_FAILURE() << "kelvarin-host wrote of another system's things:\n" << named;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string HostProgram::text(Stream stream) const {
  return fileText(folder_ / (stream == Stream::out ? "stdout" : "stderr"));
}

std::optional<HostProgram::Match> HostProgram::waitForLine(Stream stream, const std::string& pattern,
                                                         std::chrono::milliseconds limit) {
  const std::regex wanted(pattern);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whether it had ended before this read: then nothing more can come.
    const bool ended = waitForExit(std::chrono::milliseconds(0)).has_value();
    std::optional<Match> found;
    forEachMatch(text(stream), wanted, [&](const std::smatch& match) {
      // Copies the groups out: element 0 is the whole line without its prefix, element 1 the first
      // group.
      found = Match(match.begin(), match.end());
      return false;
    });
    if (found) return found;
    // The check comes after the read, so a limit of zero still searches the output once; tests use
    // that on a program that has already ended.
    if (ended || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(pollStep);
  }
}

std::size_t HostProgram::countLines(Stream stream, const std::string& pattern, std::size_t from) const {
  const std::string all = text(stream);
  std::size_t count = 0;
  // substr throws when `from` lies beyond the end, hence the empty string. A `from` inside a line
  // makes the rest of that line count as a line.
  forEachMatch(from < all.size() ? all.substr(from) : std::string(), std::regex(pattern), [&](const std::smatch&) {
    ++count;
    return true;
  });
  return count;
}

void HostProgram::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> HostProgram::waitForExit(std::chrono::milliseconds limit) {
  // A child can be reaped just once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A program that returns 3 gives 3; one killed by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pollStep);
  }
}

// Callers depend on the order: "--headless" is element 0, which some tests erase, and the control
// port's value is element 4. Port 0 lets the system pick a free one.
std::vector<std::string> headlessHostArguments(const std::string& accessCode, std::vector<std::string> extra) {
  std::vector<std::string> arguments{"--headless",  "--bind", "127.0.0.1",     "--control-port", "0",
                                     "--media-port", "0",     "--access-code", accessCode,       "--no-audio",
                                     "--fps",        "30"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

HostPorts waitForPorts(HostProgram& host) {
  const auto listening = host.waitForLine(HostProgram::Stream::out,
                                          R"(listening on 127\.0\.0\.1: control tcp/(\d+)  media udp/(\d+))", kHostLineLimit);
  EXPECT_TRUE(listening) << host.text(HostProgram::Stream::out) << host.text(HostProgram::Stream::err);
  if (!listening) return {};
  return {static_cast<std::uint16_t>(std::stoi((*listening)[1])), static_cast<std::uint16_t>(std::stoi((*listening)[2]))};
}

std::string waitForRelayDeviceID(HostProgram& host) {
  const auto registered =
      host.waitForLine(HostProgram::Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via .+\))", kHostLineLimit);
  EXPECT_TRUE(registered) << host.text(HostProgram::Stream::out) << host.text(HostProgram::Stream::err);
  return registered ? std::string((*registered)[1]) : std::string();
}

kelvarin::testing::ChildProcess startInputProbe(const kelvarin::testing::DesktopEnvironment& desktop) {
  // The geometry comes out as "1280x720+0+0", the whole desktop from its top-left corner.
  auto probe = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", std::to_string(kWidth) + "x" +
                                                                               std::to_string(kHeight) + "+0+0",
                                                             "--pattern", "bars", "--probe"});
  probe.waitForLine("ready ", kHostLineLimit);
  return probe;
}

}  // namespace kelvarin::test
