/*
 * Stands in for the launcher that starts helper programs. A run is recorded first; then, unless
 * the launcher is set to hang, its command line goes to DisplayModeHelper in the same process,
 * which gets the caller's fake displays and whose status becomes the exit status.
 */
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin::testing {

// Runs the display-mode helper in-process against the fake displays, or plays a helper that hangs.
// Programs started detached are only given a process ID.
class InProcessModeHelper final : public platform::ProcessLauncher {
 public:
  explicit InProcessModeHelper(platform::FakeDisplayConfig& displays) : displays_(displays) {}

  platform::ProcessOutput run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const platform::ProcessRunner::Options&) override {
    {
      // Held just for the recording, so calls() can be read from another thread while the helper
      // is still running.
      std::lock_guard guard(mutex_);
      calls_.push_back(arguments);
    }
    // 128 + 9 = 137 is the usual exit status of a process ended by SIGKILL.
    if (hangs) return {.exitStatus = 128 + 9, .timedOut = true};
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The shared_ptr has an empty deleter because the displays belong to the caller, who must keep
    // them alive as long as this launcher.
    const auto status = DisplayModeHelper::runIfRequested(
        all, [this] { return std::shared_ptr<platform::DisplayConfig>(&displays_, [](auto*) {}); });
    // When the helper gives no status, the answer is exit status 1.
    return {.exitStatus = status.value_or(1)};
  }
  pid_t spawnDetached(const std::filesystem::path&, const std::vector<std::string>&,
                      const std::vector<std::string>&) override {
    return spawnedPID;
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

  std::atomic<bool> hangs{false};
  // What a detached start answers.
  std::atomic<pid_t> spawnedPID{-1};

 private:
  platform::FakeDisplayConfig& displays_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kelvarin::testing
