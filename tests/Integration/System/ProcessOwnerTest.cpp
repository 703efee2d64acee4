// The process table reads whose each process is from /proc: this process is this user's, and a child that
// became another user (possible for root only) is that user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "Support/Eventually.h"
#include "Support/TestFiles.h"

namespace kelvarin::platform {
namespace {

TEST(ProcFsProcessTable, OwnersAreTheProcessesRealUsers) {
  ProcFsProcessTable table;
  EXPECT_EQ(table.ownUser(), ::getuid());
  EXPECT_EQ(table.owner(::getpid()), ::getuid());
  EXPECT_FALSE(table.owner(-1));
  if (::getuid() != 0) GTEST_SKIP() << "only root can start a process of another user";

  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(kNobody) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  EXPECT_TRUE(test::eventually([&] { return table.owner(child) == kNobody; }));
  EXPECT_NE(table.owner(child), table.ownUser());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcFsProcessTable, EnvironmentValuesAreThoseTheProgramWasStartedWith) {
  ProcFsProcessTable table;
  char display[] = "DISPLAY=:7.0";
  char empty[] = "EMPTY=";
  char longer[] = "DISPLAYS=:8";
  char* environment[] = {longer, display, empty, nullptr};
  char program[] = "/usr/bin/sleep";
  char seconds[] = "600";
  char* arguments[] = {program, seconds, nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(program, arguments, environment);
    ::_exit(127);
  }
  // The new program shows as the process's executable a moment before the kernel has set up where its
  // environment lies; once it sleeps, it has started.
  const auto sleeping = [&] {
    const auto fields = testing::processStatFields(child);
    return !fields.empty() && fields[0] == "S";
  };
  ASSERT_TRUE(test::eventually([&] { return table.executable(child) == std::filesystem::path(program) && sleeping(); }));
  EXPECT_EQ(table.environmentValue(child, "DISPLAY"), ":7.0");
  EXPECT_EQ(table.environmentValue(child, "DISPLAYS"), ":8");
  EXPECT_EQ(table.environmentValue(child, "EMPTY"), "");
  EXPECT_FALSE(table.environmentValue(child, "DISP"));
  EXPECT_FALSE(table.environmentValue(child, "HOME"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(table.environmentValue(child, "DISPLAY"));
}

}  // namespace
}  // namespace kelvarin::platform
