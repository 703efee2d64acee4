#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// What a finished child process left behind.
struct ProcessOutput {
  // The exit status, or 128 + the signal number when a signal ended it (as a shell reports it).
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};

// Runs a program to its end without a shell.
struct ProcessRunner {
  struct Options {
    // Written to the child's standard input, which is then closed; absent: standard input is empty.
    std::optional<std::string> standardInput;
    // NAME=value entries set over the caller's environment.
    std::vector<std::string> environment;
  };

  // Starts `executable` (a path; no search) with `arguments` after the program name, and waits for it.
  // Both output streams are read while it runs, so a chatty child never blocks on a full pipe; what a
  // left-behind grandchild still holds open is not waited for. Throws std::system_error (with the
  // system's description of the cause) when the program cannot be started.
  static ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           const Options& options);
  static ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    return run(executable, arguments, Options{});
  }
};

}  // namespace kelvarin::platform
