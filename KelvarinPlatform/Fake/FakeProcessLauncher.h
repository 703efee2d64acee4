#pragma once

#include <deque>
#include <optional>
#include <system_error>
#include <mutex>
#include <string>
#include <vector>

#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin::platform {

// Records every program a Part class asks to start and answers with scripted outcomes; runs nothing.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct Call {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool detached = false;
    std::optional<std::string> standardInput;
  };

  // The outcome of the next run(); when none is queued, runs exit 0 with no output. A queued
  // std::system_error is thrown as a launch failure.
  void queueOutput(ProcessOutput output) {
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
  }
  void failNextLaunch(int error) {
    std::lock_guard lock(mutex_);
    launchFailures_.push_back(error);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const ProcessRunner::Options& options) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({executable, arguments, options.environment, false, options.standardInput});
    throwIfScriptedFailure();
    if (outputs_.empty()) return {};
    ProcessOutput output = std::move(outputs_.front());
    outputs_.pop_front();
    return output;
  }

  pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({executable, arguments, environment, true, std::nullopt});
    throwIfScriptedFailure();
    return nextPid_++;
  }

 private:
  void throwIfScriptedFailure() {
    if (launchFailures_.empty()) return;
    const int error = launchFailures_.front();
    launchFailures_.pop_front();
    throw std::system_error(error, std::generic_category());
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<ProcessOutput> outputs_;
  std::deque<int> launchFailures_;
  pid_t nextPid_ = 40'000;
};

}  // namespace kelvarin::platform
