#include "ProgramProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvarin::testing {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
// How long a program has to end after SIGTERM before it is killed (and the test fails): on a machine busy
// with other tests, a program caught in its first frames takes seconds to get to the signal.
constexpr auto kStopLimit = std::chrono::seconds(15);
// "[HH:mm:ss.SSS] LEVEL " before every log line.
const std::regex kLogPrefix(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |STAT |WARN |ERROR) )");

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool replaced(std::string_view entry, const std::vector<std::string>& settings) {
  for (const auto& setting : settings) {
    const std::size_t equals = setting.find('=');
    const std::string name = equals == std::string::npos ? setting + "=" : setting.substr(0, equals + 1);
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// Every line of `text` matching `pattern`, with the log prefix removed, in order.
std::vector<std::smatch> matchingLines(const std::string& text, const std::regex& pattern,
                                       std::vector<std::string>& storage) {
  std::istringstream all(text);
  for (std::string line; std::getline(all, line);) storage.push_back(std::regex_replace(line, kLogPrefix, ""));
  std::vector<std::smatch> matches;
  for (const auto& line : storage) {
    std::smatch match;
    if (std::regex_match(line, match, pattern)) matches.push_back(match);
  }
  return matches;
}

}  // namespace

ProgramProcess::ProgramProcess(const std::string& path, const std::vector<std::string>& arguments, Options options) {
  if (options.folder.empty()) {
    char pattern[] = "/tmp/kelvarin-program-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    ownsFolder_ = true;
  } else {
    folder_ = options.folder;
    std::filesystem::create_directories(folder_);
  }

  std::vector<std::string> settings;
  // The private folders, unless the caller names one of its own.
  for (std::string entry : {"HOME=" + folder_.string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                            "XDG_STATE_HOME=" + (folder_ / "state").string(),
                            "XDG_CACHE_HOME=" + (folder_ / "cache").string()}) {
    if (!replaced(entry, options.environment)) settings.push_back(std::move(entry));
  }
  if (!options.display.empty()) settings.push_back("DISPLAY=" + options.display);
  settings.insert(settings.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Never as if started by a service manager: a program run by hand or by a test.
    if (text.starts_with("DISPLAY=") || text.starts_with("KELVARIN_UNIT=") || replaced(text, settings)) continue;
    environment.emplace_back(text);
  }
  for (const auto& setting : settings) {
    if (setting.find('=') != std::string::npos) environment.push_back(setting);
  }

  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  // Appended, so a program restarted on the same folder keeps the earlier run's lines before its own.
  const int out = ::open(logPath(Stream::out).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err = ::open(logPath(Stream::err).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. The program dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // The test may block signals in this thread; the program starts with a clean mask.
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

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !status_) stop();
  if (ownsFolder_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::filesystem::path ProgramProcess::logPath(Stream stream) const {
  return folder_ / (stream == Stream::out ? "stdout.log" : "stderr.log");
}

std::string ProgramProcess::text(Stream stream) const {
  if (stream == Stream::either) return text(Stream::out) + text(Stream::err);
  return fileText(logPath(stream));
}

std::string ProgramProcess::transcript() const {
  return "--- stdout\n" + text(Stream::out) + "--- stderr\n" + text(Stream::err);
}

std::optional<ProgramProcess::Match> ProgramProcess::waitForLine(Stream stream, const std::string& pattern,
                                                                 std::chrono::milliseconds limit, int occurrence) {
  const std::regex wanted(pattern);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whether it had ended before this read: then nothing more can come.
    const bool ended = waitForExit(std::chrono::milliseconds(0)).has_value();
    std::vector<std::string> lines;
    const auto matches = matchingLines(text(stream), wanted, lines);
    if (static_cast<int>(matches.size()) >= occurrence) {
      const auto& match = matches[static_cast<std::size_t>(occurrence - 1)];
      return Match(match.begin(), match.end());
    }
    if (ended || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

int ProgramProcess::countLines(Stream stream, const std::string& pattern) const {
  std::vector<std::string> lines;
  return static_cast<int>(matchingLines(text(stream), std::regex(pattern), lines).size());
}

void ProgramProcess::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ProgramProcess::waitForExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

int ProgramProcess::stop() {
  if (status_) return *status_;
  ::kill(pid_, SIGCONT);  // a stopped process cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  if (const auto status = waitForExit(kStopLimit)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = 128 + SIGKILL;
  return *status_;
}

}  // namespace kelvarin::testing
