// kelvarin-client given a host with its port ("name:port", "[IPv6]:port") on the command line: it connects to
// that port, as it does with --control-port, and is admitted by the host listening there.
#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "ProgramProcess.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = testing::ProgramProcess::Stream;

TEST(ClientTargetProgramTest, AHostArgumentWithAPortConnectsToThatPort) {
  testing::DesktopEnvironment desktop({.width = 1024, .height = 640, .windowManager = true});
  struct Case {
    std::string address;
    std::string (*argument)(const std::string& address, std::uint16_t port);
  };
  const auto plain = [](const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); };
  const auto bracketed = [](const std::string& address, std::uint16_t port) {
    return "[" + address + "]:" + std::to_string(port);
  };
  for (const Case& c : {Case{"127.0.0.1", plain}, Case{"::1", bracketed}}) {
    HostScript script;
    script.bindAddress = c.address;
    ScriptedHost host(script);
    const std::string target = c.argument(c.address, host.controlPort());
    SCOPED_TRACE(target);
    testing::ProgramProcess client(
        KELVARIN_CLIENT_PROGRAM,
        {target, "--media-port", std::to_string(host.mediaPort()), "--access-code", "482913", "--no-audio"},
        {.display = desktop.display(), .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"}});
    // Admitted: the client asks for the stream under the session's keys.
    EXPECT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) > 0; }, 30s)) << client.transcript();
    EXPECT_TRUE(client.waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", 30s))
        << client.transcript();
    EXPECT_EQ(client.stop(), 0) << client.transcript();
    // Nothing on the command line was left unused.
    EXPECT_EQ(client.countLines(Stream::err, "kelvarin-client: .*"), 0) << client.transcript();
  }
}

}  // namespace
}  // namespace kelvarin::test
