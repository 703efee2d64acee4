#pragma once

// The host program as a process under test: its standard output and standard error go to files the
// test reads line by line; it is signalled and reaped by its PID, and its exit status checked.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin::test {

class HostProgram {
 public:
  enum class Stream { out, err };

  // Starts `path` with `arguments` and the caller's environment, where DISPLAY, HOME and XDG_DATA_HOME
  // are replaced: DISPLAY by `display` (left out when empty), the other two by a private folder.
  HostProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& display);
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return folder_; }

  // The first line of the stream that matches `pattern` (whole line, the log's time stamp and level
  // removed): the line and its groups; none when the limit passes or the process ended without one.
  using Match = std::vector<std::string>;
  std::optional<Match> waitForLine(Stream stream, const std::string& pattern, std::chrono::milliseconds limit);
  // Everything the stream holds so far.
  std::string text(Stream stream) const;

  void signal(int number) const;
  // The exit status, or 128 + the signal that ended it; none when still running at the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The pointer's place on an X display's root window; none when the display cannot be reached.
std::optional<std::pair<int, int>> pointerPosition(const std::string& display);

}  // namespace kelvarin::test
