#pragma once

// One of the system's programs as a process under test: its standard output and standard error go to
// files in a private folder (also its HOME and XDG folders, so no settings leak between tests); the test
// reads them line by line with a time limit, signals the process by its PID and checks its exit status.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

class ProgramProcess {
 public:
  // `either`: both files, standard output's lines first (a program may log errors on standard error).
  enum class Stream { out, err, either };
  struct Options {
    // DISPLAY for the program; left out of its environment when empty.
    std::string display;
    // NAME=value entries set over the caller's environment, and over the private HOME and XDG_* folders; a
    // NAME alone (no "=") leaves that variable out.
    std::vector<std::string> environment;
    // The private folder: a fresh temporary one when empty (removed with this object), else this one
    // (kept, so a restarted program finds the settings of the last run).
    std::filesystem::path folder;
  };

  ProgramProcess(const std::string& path, const std::vector<std::string>& arguments, Options options);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The file of `out` or `err`.
  std::filesystem::path logPath(Stream stream) const;

  // The `occurrence`-th line (1 = the first) of the stream that matches `pattern` as a whole (ECMAScript,
  // the log's "[time] LEVEL " prefix removed): the line and its groups; none when the limit passes or the
  // process ended without it.
  using Match = std::vector<std::string>;
  std::optional<Match> waitForLine(Stream stream, const std::string& pattern, std::chrono::milliseconds limit,
                                   int occurrence = 1);
  // How many lines of the stream match `pattern` now.
  int countLines(Stream stream, const std::string& pattern) const;
  // Everything the stream holds so far.
  std::string text(Stream stream) const;
  // Both streams, for failure messages.
  std::string transcript() const;

  void signal(int number) const;
  // The exit status, or 128 + the signal that ended it; none when still running at the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after 5 s: the exit status as waitForExit gives it.
  int stop();

 private:
  std::filesystem::path folder_;
  bool ownsFolder_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kelvarin::testing
