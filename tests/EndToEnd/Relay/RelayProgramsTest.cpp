// Both programs through the test relay: the host registers under a device code, the controller reaches it
// by that code over each transport, proves the access code and shows the host's picture. A wrong code is
// refused through the relay as it is directly; a host the relay drops comes back under the same code and
// the controller finds it again; of two relay nodes the controller picks the one that answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "EndToEnd/Programs/ProgramPair.h"
#include "Relay/RelayTestSupport.h"
#include "BuildPaths.h"

namespace kelvarin::e2e {
namespace {

using kelvarin::testing::TestRelay;

class RelayProgramsTest : public ProgramPair {
 protected:
  // A host registered at the relay through `url`; its device code.
  std::unique_ptr<ProgramProcess> startRelayHost(const std::string& url, std::string& deviceCode) {
    auto host = startHost({"--relay", url});
    const auto registered = host->waitForLine(
        Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via (.+)\))", kLineLimit);
    EXPECT_TRUE(registered) << logs(*host);
    if (registered) deviceCode = (*registered)[1];
    return host;
  }
  std::unique_ptr<ProgramProcess> startRelayClient(const std::string& relayText, const std::string& deviceCode,
                                                   const std::string& accessCode) {
    // No host address: the device code is the only way to the host.
    std::vector<std::string> arguments = {"--relay", relayText, "--device-id", deviceCode, "--access-code",
                                          accessCode, "--no-audio", "--fps", "30"};
    return std::make_unique<ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM, arguments,
        ProgramProcess::Options{.display = clientDesktop.display(),
                                .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                                test::RelayTestEnvironment::pki().environmentEntry()}});
  }
  static std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

  TestRelay relay{test::relayOptions()};
};

// A transport, and whether the relay answers STUN on its UDP port: with it both ends punch a direct UDP
// path and the media takes it; without it the media stays on the relay connection.
struct RelayRoute {
  RelayTransportMode mode;
  bool stun;
};

class RelayTransportTest : public RelayProgramsTest, public ::testing::WithParamInterface<RelayRoute> {
 protected:
  void SetUp() override { relay.stun()->setAnswering(GetParam().stun); }
  std::string url() const { return relay.endpoint(GetParam().mode).urlString(); }
};

TEST_P(RelayTransportTest, TheControllerReachesTheHostByItsDeviceCodeAndShowsTheBars) {
  showPattern("bars");
  const std::string url = this->url();
  std::string deviceCode;
  auto host = startRelayHost(url, deviceCode);
  ASSERT_FALSE(deviceCode.empty());
  auto client = startRelayClient(url, deviceCode, code);

  expectLinesInOrder(*client, Stream::out,
                     {R"(control channel ready \()" + quoted(url) + R"(\))",
                      R"(E2EE active \(access=fullControl, session=\d+\))",
                      R"(host sharing .+ — 1280x720 @30fps range=sdr8)",
                      R"(decoder ready: H264 1280x720 mode=yuv420 range=sdr8)"});
  expectLinesInOrder(*host, Stream::out,
                     {std::string("relay controller '") + kName + R"(' joined room [0-9a-f]{6})",
                      std::string("E2EE established with '") + kName + R"(' \(access=fullControl, viewers=1\) from .+)",
                      R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=false from display \d+)"});
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  const std::size_t relayedBefore = relay.forwardedCount(RelayKind::mediaData);
  EXPECT_TRUE(waitForMovingPicture()) << logs(*client);
  if (GetParam().stun) {
    // Punched: the moving picture came over the direct path, none of it through the relay.
    EXPECT_EQ(relay.forwardedCount(RelayKind::mediaData), relayedBefore);
    EXPECT_GE(relay.forwardedCount(RelayKind::peerCandidate), 2u);
  } else {
    // The stream goes on through the relay (a busy client may show the moving picture from media the relay
    // had carried before it was counted).
    EXPECT_TRUE(relay.waitUntil([&] { return relay.forwardedCount(RelayKind::mediaData) > relayedBefore; }, kLineLimit))
        << relay.forwardedCount(RelayKind::mediaData) << " media messages carried, as before the moving picture";
  }

  // The controller asked the relay for exactly this code, and the relay carried the handshake.
  EXPECT_TRUE(relay.waitUntil([&] { return relay.forwardedCount(RelayKind::controlData) >= 4; }, kLineLimit));
  bool askedForCode = false;
  for (const auto& connection : relay.connections()) {
    for (const auto& envelope : relay.received(connection.id)) {
      if (const auto* c = envelope.getIf<relay::ConnectToDevice>()) askedForCode = c->deviceID.str() == deviceCode;
    }
  }
  EXPECT_TRUE(askedForCode);

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

INSTANTIATE_TEST_SUITE_P(Routes, RelayTransportTest,
                         ::testing::Values(RelayRoute{RelayTransportMode::rawTCP, false}, RelayRoute{RelayTransportMode::tls, true},
                                           RelayRoute{RelayTransportMode::ws, true}, RelayRoute{RelayTransportMode::wss, false}),
                         [](const auto& info) {
                           return std::string(toString(info.param.mode)) + (info.param.stun ? "Punched" : "Relayed");
                         });

TEST_F(RelayProgramsTest, AWrongCodeThroughTheRelayIsRefusedAndNotRetried) {
  showPattern("bars", false, false);
  const std::string url = relay.endpoint(RelayTransportMode::tls).urlString();
  std::string deviceCode;
  auto host = startRelayHost(url, deviceCode);
  ASSERT_FALSE(deviceCode.empty());
  auto client = startRelayClient(url, deviceCode, code == "000000" ? "111111" : "000000");

  EXPECT_TRUE(host->waitForLine(Stream::either, std::string("rejected controller '") + kName + "' from .*#[0-9a-f]{6}: invalid access code",
                                kLineLimit))
      << logs(*host);
  EXPECT_TRUE(client->waitForLine(Stream::either, "authentication rejected: 访问码错误，请核对 Host 端访问码", kLineLimit))
      << logs(*client);
  const std::string ready = R"(control channel ready \(.*\))";
  ASSERT_EQ(client->countLines(Stream::out, ready), 1) << logs(*client);
  EXPECT_FALSE(client->waitForLine(Stream::out, ready, 5s, 2)) << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(RelayProgramsTest, AHostTheRelayDropsComesBackUnderItsCodeAndTheControllerFindsItAgain) {
  showPattern("bars");
  const std::string url = relay.endpoint(RelayTransportMode::wss).urlString();
  std::string deviceCode;
  auto host = startRelayHost(url, deviceCode);
  ASSERT_FALSE(deviceCode.empty());
  auto client = startRelayClient(url, deviceCode, code);
  ASSERT_TRUE(client->waitForLine(Stream::out, R"(decoder ready: H264 1280x720 .*)", kLineLimit)) << logs(*client);

  const auto hostConnection = relay.waitForEnvelope(
      [](const RelayEnvelope& e) { return e.kind() == RelayKind::registerHost; }, kLineLimit);
  ASSERT_TRUE(hostConnection);
  relay.closeConnection(*hostConnection);

  EXPECT_TRUE(host->waitForLine(Stream::out, R"(relay connection lost \(.+\); reconnecting in 2 s)", kLineLimit))
      << logs(*host) << logs(*client);
  EXPECT_TRUE(client->waitForLine(Stream::either, R"(control channel failed: peer disconnected: host left)", kLineLimit))
      << logs(*client);
  // Registered again under the same code, and the controller is admitted a second time.
  EXPECT_TRUE(host->waitForLine(Stream::out, "RELAY DEVICE ID: " + deviceCode + R"(  \(via .+\))", kLineLimit, 2))
      << logs(*host);
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", 40s, 2))
      << logs(*client);
  EXPECT_TRUE(waitForMovingPicture(20s)) << logs(*client);

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// A TCP port that nothing listens on (bound, then closed).
std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(RelayProgramsTest, OfTwoRelayNodesTheControllerUsesTheOneThatAnswers) {
  showPattern("bars");
  const std::string url = relay.endpoint(RelayTransportMode::tls).urlString();
  std::string deviceCode;
  auto host = startRelayHost(url, deviceCode);
  ASSERT_FALSE(deviceCode.empty());
  const std::string dead = "tls://127.0.0.1:" + std::to_string(closedPort());
  auto client = startRelayClient(dead + "," + url, deviceCode, code);

  EXPECT_TRUE(client->waitForLine(Stream::out, R"(control channel ready \()" + quoted(url) + R"(\))", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(decoder ready: H264 1280x720 .*)", kLineLimit)) << logs(*client);
  EXPECT_TRUE(waitForBars().matches) << logs(*client);
  EXPECT_EQ(client->countLines(Stream::either, "control channel failed.*"), 0) << logs(*client);

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
