// kelvarin-host as a whole program registered at the test relay: a controller reaches it by its device
// code over TLS and over WebSocket on TLS and is admitted; when the relay drops the host, it registers
// again after 2 s under the same code and owner token, and a controller reaches it again; a host told its code
// on the command line takes that code back when it is started again.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/ScriptedController.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "HostProcess/HostProgram.h"
#include "Relay/RelayTestSupport.h"
#include "BuildPaths.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using testing::TestRelay;
constexpr auto lineLimit = std::chrono::seconds(30);
constexpr const char* accessCode = "271828";

class HostProgramRelayTest : public ::testing::TestWithParam<RelayTransportMode> {
 protected:
  std::unique_ptr<ScriptedController> controllerFor(const std::string& deviceCode) {
    auto client = RelayClient::create(relay.endpoint(GetParam()), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceCode, "Far Controller");
    return std::make_unique<ScriptedController>(std::move(client),
                                                ScriptedController::Answer{.accessCode = accessCode,
                                                                           .deviceName = "Far Controller"});
  }
  std::vector<relay::RegisterHost> registrations() const {
    std::vector<relay::RegisterHost> result;
    for (const auto& connection : relay.connections()) {
      for (const auto& envelope : relay.received(connection.id)) {
        if (const auto* r = envelope.getIf<relay::RegisterHost>()) result.push_back(*r);
      }
    }
    return result;
  }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  TestRelay relay{relayOptions()};
};

TEST_P(HostProgramRelayTest, IsReachedByDeviceCodeAndRegistersAgainAfterTheRelayDropsIt) {
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   {"--headless", "--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0", "--access-code",
                    accessCode, "--no-audio", "--fps", "30", "--relay", relay.endpoint(GetParam()).urlString()},
                   desktop.display());
  const auto registered = host.waitForLine(Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via (.+)\))", lineLimit);
  ASSERT_TRUE(registered) << host.text(Stream::out) << host.text(Stream::err);
  const std::string code = (*registered)[1];
  EXPECT_EQ((*registered)[2], relay.endpoint(GetParam()).urlString());

  {
    auto controller = controllerFor(code);
    const auto result = controller->waitFor(Kind::authResult);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->get<Kind::authResult>().accepted);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(relay controller 'Far Controller' joined room [0-9a-f]{6})", lineLimit));
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(E2EE established with 'Far Controller' \(access=fullControl, viewers=1\) from .+)",
                                 lineLimit));

    // The relay drops the host: its viewer goes with it, and it comes back after the first wait.
    std::optional<TestRelay::ConnectionID> hostConnection = relay.waitForEnvelope(
        [](const RelayEnvelope& e) { return e.kind() == RelayKind::registerHost; }, std::chrono::seconds(1));
    ASSERT_TRUE(hostConnection);
    relay.closeConnection(*hostConnection);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(viewer 'Far Controller' removed \(relay connection lost\); remaining=0; from .+)",
                                 lineLimit));
  }
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(relay connection lost \(.+\); reconnecting in 2 s)", lineLimit))
      << host.text(Stream::out);
  ASSERT_TRUE(relay.waitUntil([&] { return registrations().size() == 2; }, lineLimit));
  const auto all = registrations();
  EXPECT_EQ(all[1].deviceID, Text(code));
  ASSERT_TRUE(all[1].ownerToken.has_value());
  EXPECT_FALSE(all[1].ownerToken->empty());

  // The same code reaches it again.
  auto again = controllerFor(code);
  const auto result = again->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
}

TEST_P(HostProgramRelayTest, ADeviceCodeOnTheCommandLineIsRegisteredAgainByTheRestartedHost) {
  // The settings folder outlives the first run, as a user's does.
  const kelvarin::testing::TemporaryFolder settings;
  const std::vector<std::string> arguments{
      "--headless", "--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0", "--access-code", accessCode,
      "--no-audio", "--fps", "30", "--relay", relay.endpoint(GetParam()).urlString(), "--device-id", "123456789"};
  const std::vector<std::string> environment{"XDG_DATA_HOME=" + settings.path().string()};
  const std::string registeredLine = R"(RELAY DEVICE ID: 123-456-789  \(via .+\))";
  std::string firstOutput;
  {
    HostProgram first(KELVARIN_HOST_PROGRAM, arguments, desktop.display(), environment);
    ASSERT_TRUE(first.waitForLine(Stream::out, registeredLine, lineLimit)) << first.text(Stream::out);
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitForExit(lineLimit), 0) << first.text(Stream::err);
    firstOutput = first.text(Stream::out) + first.text(Stream::err);
  }
  ASSERT_EQ(registrations().size(), 1u);

  // Restarted the same way, it takes its code back at its first registration: no wait, no back-off.
  HostProgram second(KELVARIN_HOST_PROGRAM, arguments, desktop.display(), environment);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.waitForLine(Stream::out, registeredLine, lineLimit)) << second.text(Stream::out);
  std::printf("registered again %lld ms after the restart\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  const auto all = registrations();
  ASSERT_EQ(all.size(), 2u) << second.text(Stream::out);
  ASSERT_TRUE(all[1].deviceID);
  EXPECT_EQ(RelayCodec::normalizeDeviceID(all[1].deviceID->str()), "123-456-789");
  EXPECT_EQ(second.countLines(Stream::out, R"(relay connection lost .*)"), 0u) << second.text(Stream::out);
  // The owner token is a secret: neither run logged it.
  ASSERT_TRUE(all[1].ownerToken && !all[1].ownerToken->empty());
  const std::string logged = firstOutput + second.text(Stream::out) + second.text(Stream::err);
  EXPECT_EQ(logged.find(all[1].ownerToken->str()), std::string::npos);

  // A controller reaches it under that code.
  auto controller = controllerFor("123-456-789");
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostProgramRelayTest,
                         ::testing::Values(RelayTransportMode::tls, RelayTransportMode::wss),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace kelvarin::test
