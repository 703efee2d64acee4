// Closing a connection to the X server never waits on a server that has stopped answering: a host told
// to end while its desktop is going away must still end.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

}  // namespace
}  // namespace kelvarin
