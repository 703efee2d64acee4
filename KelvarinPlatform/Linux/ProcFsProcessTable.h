#pragma once

#include "KelvarinPlatform/ProcessTable.h"

namespace kelvarin::platform {

// The process table through /proc: "exe" links for programs, "stat" for parents, "status" for owners,
// "environ" for environments, kill(2) for signals.
class ProcFsProcessTable final : public ProcessTable {
 public:
  std::vector<std::int32_t> processIDs() override;
  bool isRunning(std::int32_t pid) override;
  std::optional<std::filesystem::path> executable(std::int32_t pid) override;
  std::optional<std::int32_t> parent(std::int32_t pid) override;
  std::optional<std::uint32_t> owner(std::int32_t pid) override;
  std::optional<std::string> environmentValue(std::int32_t pid, const std::string& name) override;
  std::uint32_t ownUser() override;
  bool signal(std::int32_t pid, int signalNumber) override;
  std::int32_t ownPID() override;
};

}  // namespace kelvarin::platform
