/*
 * Runs small system programs as real child processes to check how they are started, limited in
 * time and reaped. The waiting calls return output, exit status and a time-out flag in one result;
 * a detached start returns only a process ID, so its end has to be polled for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunnerTest, RunsWithoutAShellAndCollectsBothStreams) {
  // The shell here is the program under test's child: "sh" becomes $0 and "a b;c" becomes $1. Were
  // the arguments joined into a command line, the space and semicolon would split it.
  const auto output = ProcessRunner::run("/bin/sh", {"-c", "printf '%s' \"$1\"; echo err >&2; exit 3", "sh", "a b;c"});
  EXPECT_EQ(output.standardOutput, "a b;c");
  EXPECT_EQ(output.standardError, "err\n");
  EXPECT_EQ(output.exitStatus, 3);
  EXPECT_FALSE(output.timedOut);
}

TEST(ProcessRunnerTest, TimeLimitKillsAndReapsTheChild) {
  ProcessRunner::Options options;
  options.timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const auto output = ProcessRunner::run("/bin/sleep", {"30"}, options);
  EXPECT_TRUE(output.timedOut);
  // A death by signal is reported the way shells do it: 128 + 9 = 137.
  EXPECT_EQ(output.exitStatus, 128 + SIGKILL);
  // Well below the 30 s sleep, so the child was cut short, yet loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  options.timeout = 20s;
  const auto quick = ProcessRunner::run("/bin/true", {}, options);
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitStatus, 0);
}

TEST(ProcessRunnerTest, TheChildGetsNoDescriptorButTheStandardOnes) {
  // One opened without close-on-exec, as a library might: the child still does not have it.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  // Also stops the test if open failed with -1.
  ASSERT_GT(inheritable, STDERR_FILENO);
  const auto output = ProcessRunner::run("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(inheritable)});
  ::close(inheritable);
  EXPECT_EQ(output.exitStatus, 1) << "descriptor " << inheritable << " was open in the child";
  // Its own standard streams are there.
  EXPECT_EQ(ProcessRunner::run("/usr/bin/test", {"-e", "/proc/self/fd/2"}).exitStatus, 0);
}

TEST(ProcessRunnerTest, MissingProgramThrows) {
  EXPECT_THROW(ProcessRunner::run("/nonexistent/program", {}), std::system_error);
  EXPECT_THROW(ProcessRunner::spawnDetached("/nonexistent/program", {}), std::system_error);
}

TEST(ProcessRunnerTest, DetachedChildIsReapedWhenItEnds) {
  const pid_t pid = ProcessRunner::spawnDetached("/bin/sh", {"-c", "exit 0"});
  ASSERT_GT(pid, 0);
  // Once reaped, the process ID no longer names a process (a zombie would still answer kill(0)).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Fails if the loop ended at its deadline with the process still there.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace kelvarin::platform
