#include "TestFiles.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvarin::testing {

std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::uint64_t bytesRead(pid_t thread) {
  std::ifstream io(thread == 0 ? std::string("/proc/self/io") : "/proc/self/task/" + std::to_string(thread) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

namespace {

// A size in kilobytes the status file of a process gives under `field`, in bytes; 0 when it cannot be read.
std::size_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      std::size_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

std::size_t residentBytes(pid_t pid) { return statusBytes(pid, "VmRSS:"); }

std::size_t peakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM:"); }

namespace {

// The fields of a stat file of /proc after the command's name.
std::vector<std::string> statFields(const std::filesystem::path& file) {
  // The command's name may hold spaces: the fields are counted from the ")" that ends it.
  const std::string stat = readWholeFile(file);
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream in(stat.substr(end + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The user and system time of stat fields, in seconds.
double processorSecondsOf(const std::vector<std::string>& fields) {
  if (fields.size() < 13) return 0;
  const unsigned long long ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<std::string> processStatFields(pid_t pid) { return statFields("/proc/" + std::to_string(pid) + "/stat"); }

double processorSeconds(pid_t pid) { return processorSecondsOf(processStatFields(pid)); }

double threadProcessorSeconds(pid_t pid, pid_t thread) {
  return processorSecondsOf(statFields("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat"));
}

std::chrono::nanoseconds threadRunTime(pid_t pid, pid_t thread) {
  // The first of its three fields: the time on a processor, in nanoseconds.
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
  std::int64_t nanoseconds = 0;
  schedstat >> nanoseconds;
  return std::chrono::nanoseconds(schedstat ? nanoseconds : 0);
}

std::optional<pid_t> threadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (std::getline(comm, found) && found == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return std::nullopt;
}

}  // namespace kelvarin::testing
