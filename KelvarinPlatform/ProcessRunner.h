#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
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
  // The time limit passed and the child was killed (its status then says SIGKILL).
  bool timedOut = false;
};

// Runs a program to its end without a shell. A program started here (run or detached) is given none of
// this process's descriptors but the three standard ones.
struct ProcessRunner {
  struct Options {
    // Written to the child's standard input, which is then closed; absent: standard input is empty.
    std::optional<std::string> standardInput;
    // NAME=value entries set over the caller's environment; NAME alone leaves NAME out.
    std::vector<std::string> environment;
    // When set and the child is still running after it, the child is killed and reaped.
    std::optional<std::chrono::milliseconds> timeout;
    // When set and it turns true while the child runs, the child is killed and reaped as at the time
    // limit (looked at every 50 ms).
    std::shared_ptr<const std::atomic<bool>> abandon;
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

  // Starts `executable` with `arguments` in a session of its own, its standard streams on /dev/null,
  // and returns its process ID at once. A waiter thread reaps it when it ends, so no zombie is left
  // behind. Throws std::system_error when the program cannot be started.
  static pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment = {});

  // The executable file `name` (a bare name, no "/") in the first folder of PATH that has one; none when
  // no folder has it.
  static std::optional<std::filesystem::path> findOnPath(const std::string& name);

  // The file this process runs (its executable, links resolved); absent when the system does not say.
  static std::optional<std::filesystem::path> currentExecutable();
};

// The seam Part classes take when they start programs, so tests can record the argument vectors and
// script the outcomes instead of running anything.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            const ProcessRunner::Options& options) = 0;
  virtual pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment) = 0;
};

// Starts real processes through ProcessRunner.
class SystemProcessLauncher final : public ProcessLauncher {
 public:
  ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const ProcessRunner::Options& options) override {
    return ProcessRunner::run(executable, arguments, options);
  }
  pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) override {
    return ProcessRunner::spawnDetached(executable, arguments, environment);
  }
};

}  // namespace kelvarin::platform
