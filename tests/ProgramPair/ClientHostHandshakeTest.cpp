// kelvarin-client against kelvarin-host, both as whole programs on loopback, each on its own private X
// desktop: the client proves the code and agrees keys with the host, comes back by itself after the
// host restarts, stays refused after a wrong code, and ends with status 0 on SIGTERM.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopEnvironment.h"
#include "HostProcess/HostProgram.h"
#include "BuildPaths.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Program = HostProgram;

constexpr auto kLineLimit = 30s;
constexpr const char* kAccessCode = "271828";

struct Ports {
  std::string control;
  std::string media;
};

std::vector<std::string> hostArguments(const std::string& controlPort, const std::string& mediaPort) {
  return {"--headless", "--bind",      "127.0.0.1", "--control-port", controlPort, "--media-port", mediaPort,
          "--access-code", kAccessCode, "--no-audio", "--fps",          "30"};
}

std::vector<std::string> clientArguments(const Ports& ports, const std::string& code) {
  return {"127.0.0.1",  "--control-port", ports.control, "--media-port", ports.media,
          "--access-code", code,          "--no-audio",   "--fps",        "30"};
}

// How many lines of one of the program's streams match `pattern` (time stamp and level removed). Errors
// go to standard error, everything else to standard output.
int countLines(const Program& program, const std::regex& pattern, Stream stream = Stream::out) {
  static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |STAT |WARN |ERROR) )");
  std::istringstream all(program.text(stream));
  int count = 0;
  for (std::string line; std::getline(all, line);) {
    if (std::regex_match(std::regex_replace(line, prefix, ""), pattern)) ++count;
  }
  return count;
}

bool waitForCount(const Program& program, const std::string& pattern, int wanted, Stream stream = Stream::out) {
  const std::regex compiled(pattern);
  const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
  while (countLines(program, compiled, stream) < wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ClientHostHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client's window draws with Mesa's software GL on Xvfb.
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // Starts the host and reads the ports it bound.
  Ports startHost(std::unique_ptr<Program>& host, const Ports& wanted = {"0", "0"}) {
    host = std::make_unique<Program>(KELVARIN_HOST_PROGRAM, hostArguments(wanted.control, wanted.media),
                                     hostDesktop.display());
    const auto listening =
        host->waitForLine(Stream::out, R"(listening on 127\.0\.0\.1: control tcp/(\d+)  media udp/(\d+))", kLineLimit);
    if (!listening) {
      ADD_FAILURE() << host->text(Stream::out) << host->text(Stream::err);
      return {};
    }
    return {listening->at(1), listening->at(2)};
  }

  testing::DesktopEnvironment hostDesktop{testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::DesktopEnvironment clientDesktop{testing::DesktopEnvironment::Options{.width = 1642, .height = 1000}};
};

TEST_F(ClientHostHandshakeTest, ConnectsComesBackAfterTheHostRestartsAndExitsZero) {
  std::unique_ptr<Program> host;
  const Ports ports = startHost(host);
  ASSERT_FALSE(ports.control.empty());

  Program client(KELVARIN_CLIENT_PROGRAM, clientArguments(ports, kAccessCode), clientDesktop.display());
  const std::string ready = R"(control channel ready \(127\.0\.0\.1:)" + ports.control + R"(\))";
  const std::string active = R"(E2EE active \(access=fullControl, session=\d+\))";
  ASSERT_TRUE(waitForCount(client, ready, 1)) << client.text(Stream::out) << client.text(Stream::err);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(direct controller connected from 127\.0\.0\.1:\d+ \(primaryUDP=true\))",
                                kLineLimit));
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\) from .+)",
                                kLineLimit))
      << host->text(Stream::out);
  ASSERT_TRUE(waitForCount(client, active, 1)) << client.text(Stream::out);
  EXPECT_TRUE(waitForCount(client, "direct encrypted media channel ready", 1)) << client.text(Stream::out);

  // The host restarts: it tells the client so, and the client comes back to the new process by itself.
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(kLineLimit), 0);
  EXPECT_TRUE(waitForCount(client, "host closed the session: 对方电脑上的 Kelvarin 正在重启", 1))
      << client.text(Stream::out);
  const Ports again = startHost(host, ports);
  ASSERT_EQ(again.control, ports.control);
  EXPECT_TRUE(waitForCount(client, ready, 2)) << client.text(Stream::out);
  EXPECT_TRUE(waitForCount(client, active, 2)) << client.text(Stream::out) << host->text(Stream::out);

  client.signal(SIGTERM);
  EXPECT_EQ(client.waitForExit(kLineLimit), 0) << client.text(Stream::out) << client.text(Stream::err);
  // A close with unread bytes still queued reaches the host as a reset rather than an end of stream.
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(viewer '.+' removed \(.+\); remaining=0; from .+)", kLineLimit))
      << host->text(Stream::out);
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(kLineLimit), 0);
}

TEST_F(ClientHostHandshakeTest, AWrongCodeIsRefusedWithTheHostsReason) {
  std::unique_ptr<Program> host;
  const Ports ports = startHost(host);
  ASSERT_FALSE(ports.control.empty());

  Program client(KELVARIN_CLIENT_PROGRAM, clientArguments(ports, "000000"), clientDesktop.display());
  EXPECT_TRUE(waitForCount(client, "authentication rejected: 访问码错误，请核对 Host 端访问码", 1, Stream::err))
      << client.text(Stream::out) << client.text(Stream::err) << host->text(Stream::out);
  // The refused session keeps its window open; the user decides what comes next.
  EXPECT_FALSE(client.waitForExit(0ms));
  EXPECT_EQ(countLines(client, std::regex(R"(E2EE active .*)")), 0);

  client.signal(SIGTERM);
  EXPECT_EQ(client.waitForExit(kLineLimit), 0) << client.text(Stream::out) << client.text(Stream::err);
}

}  // namespace
}  // namespace kelvarin::test
