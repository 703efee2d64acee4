/*
 * Raises SIGTERM, SIGINT and SIGHUP at the test's own thread and checks that each reaches the
 * handler through the queue.
 */
#include "KelvarinPlatform/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kelvarin {
namespace {

// The three signals arrive as events on the queue instead of ending the process; SIGPIPE is ignored.
TEST(TerminationSignalsTest, BlockedSignalsArriveOnTheQueue) {
  // The saved mask is put back at the end, so later tests in this process don't inherit the
  // blocked signals.
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, nullptr, &previous);
  TerminationSignals::blockInEveryThread();

  MainQueue queue;
  std::vector<int> received;
  {
    TerminationSignals signals(queue, [&](int number) { received.push_back(number); });
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      ASSERT_EQ(::raise(number), 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Waits for each signal before raising the next, because signals pending together need not
      // arrive in the order raised.
      while ((received.empty() || received.back() != number) && std::chrono::steady_clock::now() < deadline) {
        queue.runFor(std::chrono::milliseconds(100));
      }
    }
  }
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  EXPECT_EQ(::raise(SIGPIPE), 0) << "ignored, so the process is still here";
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace kelvarin
