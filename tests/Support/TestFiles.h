#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// A new private folder "<prefix>-XXXXXX" in the temporary folder. Throws std::runtime_error when none can
// be made.
std::filesystem::path makeTemporaryFolder(const std::string& prefix);
// The whole file as bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
// The bytes read so far, from /proc (every read: files, sockets, pipes): by one thread of this process, or by
// the whole process when `thread` is 0.
std::uint64_t bytesRead(pid_t thread = 0);
// The resident memory of a process in bytes, from /proc; 0 when it cannot be read.
std::size_t residentBytes(pid_t pid);
// The most resident memory the process has had so far, in bytes; 0 when it cannot be read.
std::size_t peakResidentBytes(pid_t pid);
// The fields of /proc/PID/stat after the command's name, which may hold spaces and parentheses: [0] is the
// state ("S" asleep in a wait), [6] the flags, [11] and [12] the user and system time in clock ticks. Empty
// when the process is gone.
std::vector<std::string> processStatFields(pid_t pid);
// The processor time a process has used so far, its threads' user and system time together, in seconds;
// 0 when it cannot be read.
double processorSeconds(pid_t pid);
// The processor time one thread of a process has used so far, in seconds (its own: /proc/TID/stat counts
// the whole process); 0 when it cannot be read.
double threadProcessorSeconds(pid_t pid, pid_t thread);
// The time one thread of a process has run on a processor so far, to the nanosecond (its schedstat: the stat
// file counts whole clock ticks, too coarse for a piece of work of a few milliseconds); 0 when it cannot be
// read.
std::chrono::nanoseconds threadRunTime(pid_t pid, pid_t thread);
// The thread of a process that names itself `name`; none when there is none.
std::optional<pid_t> threadNamed(pid_t pid, const std::string& name);

}  // namespace kelvarin::testing
