// kelvarin-host as a whole program registered at the test relay, while a peer without the code asks the relay
// for a room with it 1,000 times a second and never logs in, more than the host keeps waiting: the owner,
// logging in through the same relay now and then over a link with a 50 ms round trip, gets in at its first try
// every time, each within 2 s, since the flood's stalled logins give way first, and every login of the flood
// that gives way for a newer one is told so through the relay.

#include <fcntl.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "Core/TransportTestSupport.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/ConnectionFlood.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"
#include "HostRelayProcess/RelayFloodTools.h"

namespace kelvarin::test::relay_waiting_logins {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
constexpr const char* kCode = "271828";

// On one connection to the relay, asks for a room with the host `perSecond` times a second, as fast as the host
// greets them: at most `maxWaiting` joins wait for the host's challenge at a time, so a host that a busy
// machine slows down finds as many waiting as one that keeps up. Reads away what comes back, counting the
// challenges and keeping the closing notices. Its own thread; stopped when it goes.
class RelayJoinFlood {
 public:
  RelayJoinFlood(std::uint16_t relayPort, const std::string& deviceID, int perSecond, std::size_t maxWaiting)
      : ask_(RelayCodec::encode(RelayEnvelope(
            relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Joiner")}))) {
    connected_ = socket_.connect(relayPort);
    ::fcntl(socket_.fd(), F_SETFL, ::fcntl(socket_.fd(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this, perSecond, maxWaiting] { run(perSecond, maxWaiting); });
  }
  ~RelayJoinFlood() {
    running_ = false;
    thread_.join();
  }
  RelayJoinFlood(const RelayJoinFlood&) = delete;
  RelayJoinFlood& operator=(const RelayJoinFlood&) = delete;

  bool connected() const { return connected_; }
  std::size_t asked() const { return asked_; }
  std::size_t greeted() const { return greeted_; }
  // The closing notices the host sent to the flood's logins.
  std::vector<SessionClosedNotice> closings() const {
    std::lock_guard guard(mutex_);
    return closings_;
  }

 private:
  void run(int perSecond, std::size_t maxWaiting) {
    const auto began = std::chrono::steady_clock::now();
    Bytes outgoing, incoming;
    std::vector<std::uint8_t> chunk(65'536);
    while (running_) {
      const auto due = static_cast<std::size_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * perSecond);
      while (asked_ < due && asked_ - greeted_ < maxWaiting) {
        outgoing.insert(outgoing.end(), ask_.begin(), ask_.end());
        ++asked_;
      }
      pollfd entry{.fd = socket_.fd(), .events = static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), .revents = 0};
      if (::poll(&entry, 1, 1) <= 0) continue;
      if ((entry.revents & POLLOUT) && !outgoing.empty()) {
        const ssize_t n = ::send(socket_.fd(), outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
        if (n > 0) outgoing.erase(outgoing.begin(), outgoing.begin() + n);
      }
      if (entry.revents & POLLIN) {
        const ssize_t n = ::recv(socket_.fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        incoming.insert(incoming.end(), chunk.begin(), chunk.begin() + n);
        for (const auto& envelope : RelayCodec::drain(incoming)) read(envelope);
      }
    }
  }

  void read(const RelayEnvelope& envelope) {
    const auto message = hostMessageIn(envelope);
    if (!message) return;
    if (message->kind() == ControlKind::authChallenge) ++greeted_;
    if (message->kind() == ControlKind::sessionClosed) {
      std::lock_guard guard(mutex_);
      closings_.push_back(message->get<ControlKind::sessionClosed>());
    }
  }

  const Bytes ask_;
  RawSocket socket_{SOCK_STREAM};
  bool connected_ = false;
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> asked_{0};
  std::atomic<std::size_t> greeted_{0};
  mutable std::mutex mutex_;
  std::vector<SessionClosedNotice> closings_;
  std::thread thread_;
};

TEST(FloodingHostRelayWaitingLoginsProgramTest, TheRelayOwnerGetsInAtItsFirstTryBesideJoinsThatNeverLogIn) {
  // Fewer than the room holds within the answer window, so the one giving way is one that stalled.
  constexpr int kJoinsPerSecond = 1'000;
  constexpr std::size_t kJoinsWaiting = 256;
  // The owner begins once the joins are more than the host keeps waiting through a relay: from then on each
  // join makes another give way.
  constexpr std::size_t kLead = HostAgent::maxWaitingRelayLogins + 100;
  constexpr int kOwnerLogins = 10;
  constexpr auto kOwnerPace = 400ms;
  constexpr auto kLoginLimit = 2s;
  constexpr auto kOwnerWait = 10s;
  const Text evictedReason("被控端等待登录的连接太多，请稍后重试");

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  auto options = relayOptions();
  options.recordEnvelopes = false;
  testing::TestRelay relay{options};
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   headlessHostArguments(kCode, {"--relay", relay.endpoint(RelayTransportMode::tls).urlString()}),
                   desktop.display());
  const std::string deviceID = waitForRelayDeviceID(host);
  ASSERT_FALSE(deviceID.empty());

  // The owner's link to the relay: 25 ms each way.
  RelayEndpointSpec ownersRelay = relay.endpoint(RelayTransportMode::tls);
  std::unique_ptr<testing::ProgramProcess> link;
  ownersRelay.port = startDelayingLink(link, ownersRelay.port, 25);
  ASSERT_NE(ownersRelay.port, 0);

  const std::size_t residentBefore = kelvarin::testing::residentBytes(host.pid());
  RelayJoinFlood joins(relay.port(RelayTransportMode::rawTCP), deviceID, kJoinsPerSecond, kJoinsWaiting);
  ASSERT_TRUE(joins.connected());
  const auto floodBegan = std::chrono::steady_clock::now();
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid()), relayCpuBefore = kelvarin::testing::processorSeconds(::getpid());
  ASSERT_TRUE(eventually([&] { return joins.asked() >= kLead; }, 60s, 20ms));
  const std::size_t residentFull = kelvarin::testing::residentBytes(host.pid());

  const OwnerLogins owner = ownerLogsIn(kOwnerLogins, kOwnerPace, kLoginLimit, kOwnerWait, [&] {
    auto client = RelayClient::create(ownersRelay, PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceID, "Owner");
    return std::make_unique<ScriptedController>(std::move(client),
                                                ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
  const auto closings = joins.closings();
  std::printf("relay joins: %zu in %.1f s, %zu greeted, %zu told they gave way; the host used %.2f of a core, this "
              "process with the relay %.2f; the host's resident memory %zu MB, %zu MB with its relay room full; the "
              "owner got in %d of %d times within %lld s, taking%s (load %s)\n",
              joins.asked(), seconds, joins.greeted(), closings.size(), (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds,
              (kelvarin::testing::processorSeconds(::getpid()) - relayCpuBefore) / seconds, residentBefore >> 20,
              residentFull >> 20, owner.inTime, kOwnerLogins, static_cast<long long>(kLoginLimit.count()),
              describeWaits(owner).c_str(), loadAverage().c_str());
  EXPECT_EQ(owner.inTime, kOwnerLogins) << "relay owner logins admitted at the first try within " << kLoginLimit.count()
                                        << " s";
  ASSERT_FALSE(closings.empty()) << "no login of the flood was told it gave way";
  for (const auto& closing : closings) {
    EXPECT_EQ(closing.reason, evictedReason);
    EXPECT_TRUE(closing.reconnect);
  }
  expectPromptEnd(host, "relay joins");
}

}  // namespace
}  // namespace kelvarin::test::relay_waiting_logins
