#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// The machine's processes, as far as this user may see them.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // The IDs of the processes alive now, in no particular order.
  virtual std::vector<std::int32_t> processIDs() = 0;
  virtual bool isRunning(std::int32_t pid) = 0;
  // The program the process runs, as a resolved path; absent when it cannot be read.
  virtual std::optional<std::filesystem::path> executable(std::int32_t pid) = 0;
  virtual std::optional<std::int32_t> parent(std::int32_t pid) = 0;
  // The user the process runs as (its real user ID); absent when it cannot be read.
  virtual std::optional<std::uint32_t> owner(std::int32_t pid) = 0;
  // The value of `name` in the environment the process was started with; absent when it is not set there,
  // or the environment cannot be read (only the process's own user, or root, may read it).
  virtual std::optional<std::string> environmentValue(std::int32_t pid, const std::string& name) = 0;
  // The user this process runs as.
  virtual std::uint32_t ownUser() = 0;
  // Sends a signal; false when it could not be delivered.
  virtual bool signal(std::int32_t pid, int signalNumber) = 0;
  virtual std::int32_t ownPID() = 0;
};

}  // namespace kelvarin::platform
