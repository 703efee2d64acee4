// The process table reads whose each process is from /proc: this process is this user's, and a child that
// became another user (possible for root only) is that user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "Support/Eventually.h"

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

}  // namespace
}  // namespace kelvarin::platform
