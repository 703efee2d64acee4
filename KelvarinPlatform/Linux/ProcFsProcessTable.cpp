#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kelvarin::platform {

std::vector<std::int32_t> ProcFsProcessTable::processIDs() {
  std::vector<std::int32_t> ids;
  DIR* folder = ::opendir("/proc");
  if (!folder) return ids;
  while (const dirent* item = ::readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (*item->d_name && *end == '\0' && pid > 0) ids.push_back(static_cast<std::int32_t>(pid));
  }
  ::closedir(folder);
  return ids;
}

bool ProcFsProcessTable::isRunning(std::int32_t pid) {
  if (pid <= 0) return false;
  // A zombie has ended: it only waits to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::optional<std::filesystem::path> ProcFsProcessTable::executable(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::int32_t> ProcFsProcessTable::parent(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (name) state ppid …": the name may hold spaces and parentheses, so read after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

std::optional<std::uint32_t> ProcFsProcessTable::owner(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // "Uid:" followed by the real, effective, saved and file-system user IDs.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real = 0;
    if (std::sscanf(line.c_str() + 4, " %lu", &real) != 1) return std::nullopt;
    return static_cast<std::uint32_t>(real);
  }
  return std::nullopt;
}

std::optional<std::string> ProcFsProcessTable::environmentValue(std::int32_t pid, const std::string& name) {
  if (pid <= 0 || name.empty()) return std::nullopt;
  // "NAME=value" entries, each ended by a NUL: the environment as exec gave it, which later changes inside
  // the process do not touch. Unreadable for another user's process.
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = name + "=";
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::uint32_t ProcFsProcessTable::ownUser() { return static_cast<std::uint32_t>(::getuid()); }

bool ProcFsProcessTable::signal(std::int32_t pid, int signalNumber) {
  // 0 and negative numbers name process groups: never.
  if (pid <= 0) return false;
  return ::kill(pid, signalNumber) == 0;
}

std::int32_t ProcFsProcessTable::ownPID() { return static_cast<std::int32_t>(::getpid()); }

}  // namespace kelvarin::platform
