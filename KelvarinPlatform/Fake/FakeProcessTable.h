/*
 * Answers process queries from a map the test fills in, keyed by process ID, and lets signals
 * change that map, so code that ends a process finds it gone in later queries. Lookups and signal
 * share one mutex, which also guards the signal log that take empties. The test writes the public
 * fields directly, without that mutex, so fill them before another thread starts querying. An
 * unknown process ID gives an empty result rather than an error.
 */
#pragma once

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/ProcessTable.h"

namespace kelvarin::platform {

// A process table set up by the test. Signals are recorded ("signal 42 9"); SIGKILL and SIGTERM end the
// process unless it is listed in `refusesSignals`.
class FakeProcessTable final : public ProcessTable {
 public:
  struct Process {
    std::optional<std::filesystem::path> executable;
    std::optional<std::int32_t> parent;
    std::optional<std::uint32_t> owner = 1000;  // the table's own user unless set
    // What the process was started with; a variable left out is unset (or unreadable).
    std::map<std::string, std::string> environment;
  };

  std::vector<std::int32_t> processIDs() override {
    std::lock_guard guard(mutex_);
    std::vector<std::int32_t> ids;
    for (const auto& [pid, process] : processes) ids.push_back(pid);
    return ids;
  }
  bool isRunning(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    return processes.count(pid) != 0;
  }
  std::optional<std::filesystem::path> executable(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    const auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second.executable;
  }
  std::optional<std::int32_t> parent(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    const auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second.parent;
  }
  std::optional<std::uint32_t> owner(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    const auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second.owner;
  }
  // An unknown process and an unset variable both come back as nullopt; a variable set to an empty
  // string comes back as a present, empty value.
  std::optional<std::string> environmentValue(std::int32_t pid, const std::string& name) override {
    std::lock_guard guard(mutex_);
    const auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    const auto value = found->second.environment.find(name);
    if (value == found->second.environment.end()) return std::nullopt;
    return value->second;
  }
  std::uint32_t ownUser() override { return user; }
  bool signal(std::int32_t pid, int signalNumber) override {
    std::lock_guard guard(mutex_);
    // Being listed is enough to refuse: the mapped bool is not read, so an entry set to false
    // refuses as well. A refused signal, or one to an unknown process, leaves no record.
    if (!processes.count(pid) || refusesSignals.count(pid)) return false;
    signals_.push_back("signal " + std::to_string(pid) + " " + std::to_string(signalNumber));
    // After signal(42, SIGTERM), isRunning(42) is false and a second signal to 42 returns false.
    // Other signal numbers are recorded and leave the process in place.
    if (signalNumber == SIGKILL || signalNumber == SIGTERM) processes.erase(pid);
    return true;
  }
  std::int32_t ownPID() override { return own; }

  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(signals_, {});
  }

  std::map<std::int32_t, Process> processes;
  std::map<std::int32_t, bool> refusesSignals;
  std::int32_t own = 1;
  std::uint32_t user = 1000;

 private:
  std::mutex mutex_;
  std::vector<std::string> signals_;
};

}  // namespace kelvarin::platform
