// Reachability inside the test's own network namespace: loopback for the relay, and a veth pair with an
// address from 192.0.2.0/24 as the LAN. STUN, the relay probe, LAN and reflexive candidates, hole punching,
// the direct path and restarts after a network change, with real sockets throughout.

#include <gtest/gtest.h>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkPathMonitor.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using test::ClientEvents;
using test::longWait;
using test::RawSocket;
using testing::TestRelay;

constexpr const char* lanAddress = "192.0.2.1";

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

std::function<bool(const RelayEnvelope&)> kind(RelayKind wanted) {
  return [wanted](const RelayEnvelope& envelope) { return envelope.kind() == wanted; };
}

// A host played by the test over raw TCP: it registers, then reads what the relay sends it, so the test
// alone decides which candidates the controller hears of.
class ScriptedHost {
 public:
  explicit ScriptedHost(std::uint16_t tcpPort) : socket_(SOCK_STREAM) {
    if (!socket_.connect(tcpPort)) throw std::runtime_error("scripted host cannot reach the relay");
    send(RelayEnvelope(relay::RegisterHost{.deviceName = "Scripted Host", .ownerToken = Text("")}));
    const auto registered = next(kind(RelayKind::registered));
    if (!registered) throw std::runtime_error("scripted host not registered");
    deviceID = registered->get<relay::Registered>().deviceID.str();
  }

  void send(const RelayEnvelope& envelope) { socket_.write(RelayCodec::encode(envelope)); }

  // The next envelope from the relay that matches, skipping the others.
  std::optional<RelayEnvelope> next(const std::function<bool(const RelayEnvelope&)>& match,
                                    std::chrono::milliseconds limit = longWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const Bytes body = socket_.readFrameBody();
      if (body.empty()) continue;
      const auto envelope = RelayEnvelope::fromJson(ByteView(body));
      if (match(envelope)) return envelope;
    }
    return std::nullopt;
  }

  std::string deviceID;

 private:
  RawSocket socket_;
};

class Reachability : public ::testing::Test {
 protected:
  Reachability() : veth_("kvlan0", "kvlan1") {
    veth_.addAddress("kvlan0", std::string(lanAddress) + "/24");
    // Clients start on a settled network, so their path monitors see no change until the test makes one.
    EXPECT_TRUE(test::eventually(
        [] { return NetworkPath::of(NetworkInterfaceInspector::readSystem()).interfaces == std::vector<std::string>{"kvlan0"}; },
        longWait));
  }

  RelayEndpointSpec endpoint() const { return relay.endpoint(RelayTransportMode::rawTCP); }

  // A controller joined to a scripted host; gives the controller's LAN candidate.
  PeerEndpoint joinScripted(ScriptedHost& host, const std::shared_ptr<RelayClient>& controller, ClientEvents& events,
                            std::string& token) {
    controller->start();
    EXPECT_TRUE(events.saw("ready"));
    const auto joined = host.next(kind(RelayKind::peerJoined));
    EXPECT_TRUE(joined.has_value());
    token = joined ? joined->get<relay::PeerJoined>().sessionToken.str() : std::string();
    const auto lan = host.next([](const RelayEnvelope& envelope) {
      const auto* candidate = envelope.getIf<relay::PeerCandidate>();
      return candidate != nullptr && !candidate->endpoint.isReflexive;
    });
    EXPECT_TRUE(lan.has_value()) << "no LAN candidate";
    return lan ? lan->get<relay::PeerCandidate>().endpoint : PeerEndpoint{};
  }

  // A host registered at the relay and a controller that asked for it, both started.
  struct Pair {
    std::shared_ptr<ClientEvents> hostEvents = std::make_shared<ClientEvents>();
    std::shared_ptr<ClientEvents> controllerEvents = std::make_shared<ClientEvents>();
    std::shared_ptr<RelayClient> host;
    std::shared_ptr<RelayClient> controller;
    ~Pair() {
      if (controller) controller->close();
      if (host) host->close();
    }
  };
  void start(Pair& pair, RelayClientTiming timing = {}) {
    pair.host = test::makeHost(endpoint(), *pair.hostEvents, timing);
    pair.host->start();
    ASSERT_TRUE(pair.hostEvents->registered.waitForCount(1, longWait));
    pair.controller =
        test::makeController(endpoint(), *pair.controllerEvents, pair.hostEvents->registered.values()[0], timing);
    pair.controller->start();
    // The host's owner lets it in, as the host agent does once it proved the code: only then is it punched.
    ASSERT_TRUE(pair.hostEvents->joined.waitForCount(1, longWait));
    pair.host->admitPeer(pair.hostEvents->joined.values()[0].first);
  }

  testing::VethPair veth_;
  TestRelay relay{test::relayOptions()};
};

TEST_F(Reachability, BothEndsPunchThroughAndExchangeSealedMediaDirectly) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start(pair));
  const auto& [hostEvents, controllerEvents, host, controller] = pair;

  ASSERT_TRUE(controllerEvents->sawPath(TransportPath::directUDP));
  ASSERT_TRUE(hostEvents->sawPath(TransportPath::directUDP));
  EXPECT_TRUE(controller->p2pEstablished());
  EXPECT_TRUE(host->p2pEstablished());
  EXPECT_EQ(controllerEvents->paths.values().front(), TransportPath::relayUDP);
  ASSERT_TRUE(controllerEvents->nat.waitForCount(1, longWait));
  EXPECT_EQ(controllerEvents->nat.values()[0].natType, NATType::openInternet) << "the relay is on our own loopback";
  const std::string token = *controller->sessionToken();

  // Each side announced a reflexive and a LAN candidate through the relay, and probed its UDP port. The
  // path may be up through the first before the second has reached the relay: both are waited for.
  for (const auto role : {PeerRole::controlled, PeerRole::controller}) {
    const auto connection = relay.waitForEnvelope(
        kind(role == PeerRole::controlled ? RelayKind::registerHost : RelayKind::connectToDevice), longWait);
    ASSERT_TRUE(connection);
    const std::set<std::pair<std::string, bool>> expected{{"127.0.0.1", true}, {lanAddress, false}};
    std::set<std::pair<std::string, bool>> candidates;
    EXPECT_TRUE(test::eventually([&] {
      candidates.clear();
      for (const auto& envelope : relay.received(*connection)) {
        if (const auto* candidate = envelope.getIf<relay::PeerCandidate>()) {
          candidates.insert({candidate->endpoint.host.str(), candidate->endpoint.isReflexive});
        }
      }
      return candidates == expected;
    }, longWait));
    EXPECT_EQ(candidates, expected);
    for (const auto& envelope : relay.received(*connection)) {
      if (const auto* candidate = envelope.getIf<relay::PeerCandidate>()) {
        EXPECT_EQ(candidate->sessionToken.str(), token);
      }
    }
  }
  ASSERT_TRUE(relay.stun()->waitForProbes(2, longWait));
  std::set<PeerRole> probed;
  for (const auto& probe : relay.stun()->probes()) {
    EXPECT_EQ(probe.sessionToken, token);
    probed.insert(probe.role);
  }
  EXPECT_EQ(probed, (std::set<PeerRole>{PeerRole::controlled, PeerRole::controller}));

  test::SessionPair keys;
  controller->enableEncryption(keys.client);
  const Bytes down = test::mediaPacket(keys.sessionID, 1, 1100), up = test::mediaPacket(keys.sessionID, 2, 200);

  // Down: clear media is refused once established; sealed media opens.
  host->sendMediaRaw(test::mediaPacket(keys.sessionID, 9), token);
  host->sendMediaRaw(keys.host->encryptMedia(down), token);
  ASSERT_TRUE(controllerEvents->media.waitForCount(1, longWait));
  EXPECT_EQ(controllerEvents->media.values(), std::vector<Bytes>{down});

  // Up: the controller seals; the host gets it with the punched peer's token.
  controller->sendMedia(up);
  ASSERT_TRUE(hostEvents->multiMedia.waitForCount(1, longWait));
  EXPECT_EQ(hostEvents->multiMedia.values()[0].first, token);
  EXPECT_EQ(keys.host->decryptMedia(hostEvents->multiMedia.values()[0].second), up);

  EXPECT_EQ(relay.forwardedCount(RelayKind::mediaData), 0u) << "media went direct, not through the relay";

  // Another viewer's media always goes through the relay.
  host->sendMediaRaw(test::mediaPacket(keys.sessionID, 3), "another-viewer");
  EXPECT_TRUE(relay.waitForEnvelope(
      [](const RelayEnvelope& envelope) {
        const auto* media = envelope.getIf<relay::MediaData>();
        return media != nullptr && media->sessionToken == "another-viewer";
      },
      longWait));
  controller->close();
  host->close();
}

TEST_F(Reachability, AStrangersPunchWithTheRightTokenChangesNothing) {
  ScriptedHost host(relay.port(RelayTransportMode::rawTCP));
  auto events = std::make_shared<ClientEvents>();
  auto controller = test::makeController(endpoint(), *events, host.deviceID);
  std::string token;
  const PeerEndpoint controllerLAN = joinScripted(host, controller, *events, token);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(controllerLAN.host, lanAddress);

  RawSocket peer(SOCK_DGRAM, lanAddress), stranger(SOCK_DGRAM, lanAddress);
  const Bytes punch = text("KVPUNCH|" + token);
  host.send(RelayEnvelope(relay::PeerCandidate{
      .sessionToken = Text(token), .endpoint = {.host = lanAddress, .port = peer.localPort(), .isReflexive = false}}));
  const auto received = peer.receiveDatagram(20'000);
  ASSERT_TRUE(received.has_value()) << "the announced candidate is punched";
  EXPECT_EQ(*received, punch);

  // The stranger knows the token (it travels in clear) and the port, but was never announced.
  stranger.sendTo(punch, controllerLAN.port, lanAddress);
  stranger.sendTo(test::mediaPacket(1, 1, 16, 0x11), controllerLAN.port, lanAddress);
  peer.sendTo(punch, controllerLAN.port, lanAddress);
  ASSERT_TRUE(events->sawPath(TransportPath::directUDP));

  // The winner is the announced peer: it gets the echo and the media; the stranger gets nothing, and its
  // packets are not taken.
  bool echoed = false;
  for (int i = 0; i < 8 && !echoed; ++i) {
    const auto datagram = peer.receiveDatagram(5'000);
    ASSERT_TRUE(datagram.has_value());
    echoed = *datagram == punch;
  }
  EXPECT_TRUE(echoed);
  const Bytes fromPeer = test::mediaPacket(1, 2, 16, 0x22);
  stranger.sendTo(test::mediaPacket(1, 3, 16, 0x33), controllerLAN.port, lanAddress);
  peer.sendTo(fromPeer, controllerLAN.port, lanAddress);
  ASSERT_TRUE(events->media.waitForCount(1, longWait));
  EXPECT_EQ(events->media.values(), std::vector<Bytes>{fromPeer});

  const Bytes fromController = test::mediaPacket(1, 4, 16, 0x44);
  controller->sendMedia(fromController);
  std::optional<Bytes> media;
  do {
    media = peer.receiveDatagram(5'000);  // punches sent before the path was up may still be queued
  } while (media && *media == punch);
  EXPECT_EQ(media, fromController);
  EXPECT_EQ(stranger.receiveDatagram(300), std::nullopt);
  const auto paths = events->paths.values();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), TransportPath::directUDP), 1);
  controller->close();
}

// Each side wins through the first punch it hears, so the two can win through different addresses of
// each other: here the controller won through the peer's LAN address, while the peer sends from its
// reflexive one (where its own winner is reached). That media is the peer's all the same.
TEST_F(Reachability, AfterThePunchMediaFromAnotherAddressThePeerAnnouncedIsTaken) {
  ScriptedHost host(relay.port(RelayTransportMode::rawTCP));
  auto events = std::make_shared<ClientEvents>();
  auto controller = test::makeController(endpoint(), *events, host.deviceID);
  std::string token;
  const PeerEndpoint controllerLAN = joinScripted(host, controller, *events, token);
  ASSERT_FALSE(token.empty());

  // One socket, reached as 127.0.0.1 or as the LAN address: it sends from whichever it is asked through.
  RawSocket peer(SOCK_DGRAM, "0.0.0.0"), stranger(SOCK_DGRAM, "0.0.0.0");
  for (const auto& [address, reflexive] : {std::pair{lanAddress, false}, std::pair{"127.0.0.1", true}}) {
    host.send(RelayEnvelope(relay::PeerCandidate{
        .sessionToken = Text(token), .endpoint = {.host = address, .port = peer.localPort(), .isReflexive = reflexive}}));
  }
  // The controller knows both once it punches both (each punch comes from where its address is reached).
  const Bytes punch = text("KVPUNCH|" + token);
  std::set<std::string> punchedThrough;
  while (punchedThrough.size() < 2) {
    const auto received = peer.receiveDatagramFrom(20'000);
    ASSERT_TRUE(received.has_value()) << "punched through " << punchedThrough.size() << " of the 2 addresses";
    if (received->first == punch) punchedThrough.insert(received->second);
  }
  peer.sendTo(punch, controllerLAN.port, lanAddress);
  ASSERT_TRUE(events->sawPath(TransportPath::directUDP));

  const Bytes fromReflexive = test::mediaPacket(1, 2, 16, 0x22), fromStranger = test::mediaPacket(1, 3, 16, 0x33);
  stranger.sendTo(fromStranger, controllerLAN.port, "127.0.0.1");
  peer.sendTo(fromReflexive, controllerLAN.port, "127.0.0.1");
  ASSERT_TRUE(events->media.waitForCount(1, longWait)) << "media from the peer's reflexive address was dropped";
  EXPECT_EQ(events->media.values(), std::vector<Bytes>{fromReflexive}) << "only the peer's addresses count";
  const auto paths = events->paths.values();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), TransportPath::directUDP), 1) << "one path, not a new punch";
  controller->close();
}

TEST_F(Reachability, WithoutSTUNTheMediaStaysOnTheRelayAndNoCandidateGoesOut) {
  relay.stun()->setAnswering(false);
  RelayClientTiming timing;
  timing.stunTimeout = 300ms;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start(pair, timing));
  const auto& [hostEvents, controllerEvents, host, controller] = pair;

  for (const auto& events : {hostEvents, controllerEvents}) {
    ASSERT_TRUE(events->sawPath(TransportPath::tcpFallback));
    ASSERT_TRUE(events->nat.waitForCount(1, longWait));
    EXPECT_EQ(events->nat.values()[0], NATDiscoveryResult{.natType = NATType::udpBlocked});
  }
  EXPECT_EQ(host->lastNATResult(), NATDiscoveryResult{.natType = NATType::udpBlocked});
  for (const auto& connection : relay.connections()) {
    for (const auto& envelope : relay.received(connection.id)) EXPECT_NE(envelope.kind(), RelayKind::peerCandidate);
  }
  EXPECT_TRUE(relay.stun()->probes().empty());

  host->sendMediaRaw(test::mediaPacket(1, 1), *host->sessionToken());
  ASSERT_TRUE(controllerEvents->media.waitForCount(1, longWait));
  EXPECT_EQ(relay.forwardedCount(RelayKind::mediaData), 1u);
  controller->close();
  host->close();
}

TEST_F(Reachability, ACandidateThatNeverAnswersIsDroppedWithoutAReport) {
  RelayClientTiming timing;
  timing.punchSchedule = {0ms, 20ms, 40ms, 60ms};
  timing.punchGiveUp = 600ms;
  ScriptedHost host(relay.port(RelayTransportMode::rawTCP));
  auto events = std::make_shared<ClientEvents>();
  auto controller = test::makeController(endpoint(), *events, host.deviceID, timing);
  std::string token;
  joinScripted(host, controller, *events, token);
  ASSERT_FALSE(token.empty());

  RawSocket silent(SOCK_DGRAM, lanAddress);
  const auto announce = [&] {
    host.send(RelayEnvelope(relay::PeerCandidate{
        .sessionToken = Text(token), .endpoint = {.host = lanAddress, .port = silent.localPort(), .isReflexive = false}}));
  };
  const auto announced = std::chrono::steady_clock::now();
  announce();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(silent.receiveDatagram(5'000).has_value()) << "punch " << i;

  // While the candidate is being punched, announcing it again does nothing; once it was given up, it is a
  // new candidate and is punched afresh.
  bool punchedAgain = false;
  while (!punchedAgain && std::chrono::steady_clock::now() - announced < longWait) {
    announce();
    punchedAgain = silent.receiveDatagram(100).has_value();
  }
  ASSERT_TRUE(punchedAgain);
  EXPECT_GE(std::chrono::steady_clock::now() - announced, timing.punchGiveUp);
  EXPECT_FALSE(controller->p2pEstablished());
  for (const auto path : events->paths.values()) EXPECT_NE(path, TransportPath::directUDP);
  controller->close();
}

TEST_F(Reachability, AFloodOfCandidatesIsHeldToALimit) {
  ScriptedHost host(relay.port(RelayTransportMode::rawTCP));
  auto events = std::make_shared<ClientEvents>();
  auto controller = test::makeController(endpoint(), *events, host.deviceID);
  std::string token;
  joinScripted(host, controller, *events, token);
  ASSERT_FALSE(token.empty());

  std::vector<std::unique_ptr<RawSocket>> targets;
  for (std::size_t i = 0; i < RelayClient::maxPeerEndpoints + 4; ++i) {
    targets.push_back(std::make_unique<RawSocket>(SOCK_DGRAM, lanAddress));
    host.send(RelayEnvelope(relay::PeerCandidate{
        .sessionToken = Text(token),
        .endpoint = {.host = lanAddress, .port = targets.back()->localPort(), .isReflexive = false}}));
  }
  std::size_t punched = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The first ones are punched; by the time they were, the rest would have been too.
    const auto limit = i < RelayClient::maxPeerEndpoints ? 10'000 : 300;
    punched += targets[i]->receiveDatagram(limit).has_value() ? 1 : 0;
  }
  EXPECT_EQ(punched, RelayClient::maxPeerEndpoints);
  controller->close();
}

TEST_F(Reachability, AnAddressAddedToAnInterfaceRestartsDiscovery) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start(pair));
  const auto& [hostEvents, controllerEvents, host, controller] = pair;
  ASSERT_TRUE(controllerEvents->sawPath(TransportPath::directUDP));
  ASSERT_TRUE(hostEvents->sawPath(TransportPath::directUDP));
  const std::size_t probesBefore = relay.stun()->probes().size();

  veth_.addAddress("kvlan1", "192.0.2.2/24");

  for (const auto& events : {hostEvents, controllerEvents}) {
    // Back to the relay, a fresh classification, then a fresh punch.
    ASSERT_TRUE(events->sawPath(TransportPath::relayUDP, 2));
    ASSERT_TRUE(events->nat.waitForCount(2, longWait));
    ASSERT_TRUE(events->sawPath(TransportPath::directUDP, 2));
    const auto paths = events->paths.values();
    EXPECT_EQ(paths, (std::vector<TransportPath>{TransportPath::relayUDP, TransportPath::directUDP,
                                                 TransportPath::relayUDP, TransportPath::directUDP}));
  }
  EXPECT_TRUE(relay.stun()->waitForProbes(probesBefore + 2, longWait)) << "each side probed again";
  controller->close();
  host->close();
}

}  // namespace
}  // namespace kelvarin
