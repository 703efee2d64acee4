// Closing a connection to the X server never waits on a server that has stopped answering, and once a
// program is ending no call waits on it longer than that: a host told to end while its desktop is going
// away must still end.

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::DesktopEnvironment;

TEST(X11ConnectionTest, ClosingWaitsOnceAtMostOnAServerThatDoesNotAnswer) {
  DesktopEnvironment desktop(DesktopEnvironment::Options{.width = 320, .height = 240, .windowManager = false});
  // A server that answers is closed the usual way.
  auto answered = platform::X11Connection::open(desktop.display());
  ASSERT_TRUE(answered);
  const auto quick = std::chrono::steady_clock::now();
  answered.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - quick, 1s);

  std::vector<std::unique_ptr<platform::X11Connection>> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(platform::X11Connection::open(desktop.display()));
    ASSERT_TRUE(connections.back());
  }
  ASSERT_EQ(::kill(desktop.serverPID(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [&] { connections.clear(); });
  const bool closed = closing.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(desktop.serverPID(), SIGCONT);  // lets a close that did wait finish
  closing.wait();
  EXPECT_TRUE(closed) << "closing waited on the stopped server";
  EXPECT_LT(took, 2500ms) << "three connections, one wait of a second";
}

TEST(X11ConnectionTest, AStartedWatchCutsEveryCallWaitingOnAStoppedServer) {
  DesktopEnvironment desktop(DesktopEnvironment::Options{.width = 320, .height = 240, .windowManager = false});
  auto watch = platform::X11ExitWatch::open(desktop.display());
  ASSERT_TRUE(watch);
  auto busy = platform::X11Connection::open(desktop.display());
  auto idle = platform::X11Connection::open(desktop.display());
  ASSERT_TRUE(busy && idle);

  std::future<int> waiting;  // waited for after the server runs again, should the watch fail
  ASSERT_EQ(::kill(desktop.serverPID(), SIGSTOP), 0);
  struct Resume {
    pid_t server;
    ~Resume() { ::kill(server, SIGCONT); }
  } resume{desktop.serverPID()};
  // A call that waits for the server's answer, as a round trip on the way out does.
  waiting = std::async(std::launch::async, [&] { return busy->syncAndTakeError(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the stopped server answered";
  const auto began = std::chrono::steady_clock::now();
  watch->start();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the call still waits on the stopped server";
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, platform::X11Connection::closeTimeout + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(busy->isAlive());
  // Every connection to that server is cut, and none is opened to it while they are around.
  EXPECT_FALSE(platform::X11Connection::open(desktop.display()));
  // The idle connection's socket reads as closed by the server (looked at without writing to it).
  char byte = 0;
  EXPECT_EQ(::recv(ConnectionNumber(idle->display()), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0);

  // Once all of them have closed, the name may reach a server again.
  ::kill(desktop.serverPID(), SIGCONT);
  const auto closing = std::chrono::steady_clock::now();
  watch.reset();
  busy.reset();
  idle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s) << "closing asked the given-up server again";
  EXPECT_TRUE(platform::X11Connection::open(desktop.display()));
}

}  // namespace
}  // namespace kelvarin
