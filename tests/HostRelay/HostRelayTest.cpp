// The host's relay half: registration and its saved codes, relay viewers admitted through the test
// relay, the loss back-off, and the faults a relay viewer can bring.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Host/HostAgentTestSupport.h"
#include "Host/RawControlPeer.h"
#include "KelvarinHost/HostUIState.h"
#include "Relay/RelayTestSupport.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using testing::TestRelay;
using namespace std::chrono_literals;

// Holds the agent's delayed reconnects until the test lets them run.
class ScriptedTimer {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      pending_.push_back(std::move(work));
    }
    delays.add(delay);
  }
  // Runs the oldest held work on `queue`.
  void fireNext(SerialQueue& queue) {
    std::function<void()> work;
    {
      std::lock_guard guard(mutex_);
      ASSERT_FALSE(pending_.empty());
      work = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    queue.async(std::move(work));
  }
  Recorder<std::chrono::milliseconds> delays;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> pending_;
};

class HostRelayTest : public HostAgentFixture {
 protected:
  void SetUp() override {
    HostAgentFixture::SetUp();
    relay = std::make_unique<TestRelay>(relayOptions());
  }
  void TearDown() override {
    controllers.clear();
    HostAgentFixture::TearDown();
    relay.reset();
  }

  HostOptions relayHostOptions(RelayTransportMode mode = RelayTransportMode::rawTCP) const {
    HostOptions options = loopbackOptions();
    options.relayEndpoint = relay->endpoint(mode).urlString();
    return options;
  }

  void startWithRelay(HostOptions options, std::shared_ptr<HostUIState> uiState = nullptr,
                      RelayClientTiming relayTiming = {}) {
    auto environment = this->environment(settingsFile());
    environment.uiState = std::move(uiState);
    environment.relayTiming = relayTiming;
    environment.scheduleOnMain = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      timer.schedule(delay, std::move(work));
    };
    agent = HostAgent::create(std::move(options), std::move(environment));
    mainQueue.sync([&] { agent->run(); });
  }

  std::filesystem::path settingsFile() const { return folder / "Kelvarin" / "host-settings.json"; }

  // The device code once the relay assigned one to the current registration.
  std::string deviceCode() {
    std::string code;
    EXPECT_TRUE(eventually([&] {
      const auto client = agent->relayClient();
      const auto id = client ? client->assignedDeviceID() : std::nullopt;
      if (id) code = *id;
      return id.has_value();
    }, longWait));
    return code;
  }

  // A controller that reaches the host by its device code through the relay.
  ScriptedController& relayController(ScriptedController::Answer answer,
                                      RelayTransportMode mode = RelayTransportMode::rawTCP) {
    auto client = RelayClient::create(relay->endpoint(mode), PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceCode(), answer.deviceName);
    controllers.push_back(std::make_unique<ScriptedController>(std::move(client), std::move(answer)));
    return *controllers.back();
  }
  ScriptedController& admittedThroughRelay(AccessMode access = AccessMode::fullControl, std::string name = "Relay Controller",
                                           RelayTransportMode mode = RelayTransportMode::rawTCP) {
    auto& controller =
        relayController({.accessCode = agent->accessCode(), .requestedAccess = access, .deviceName = name}, mode);
    const auto result = controller.waitFor(Kind::authResult);
    EXPECT_TRUE(result && result->get<Kind::authResult>().accepted);
    return controller;
  }

  std::vector<std::shared_ptr<ViewerSession>> relayViewers() const {
    std::vector<std::shared_ptr<ViewerSession>> result;
    for (const auto& viewer : agent->allSessions()) {
      if (viewer->relayPeer()) result.push_back(viewer);
    }
    return result;
  }
  std::shared_ptr<ViewerSession> relayViewerNamed(const std::string& name) const {
    for (const auto& viewer : relayViewers()) {
      if (viewer->peerName() == name) return viewer;
    }
    return nullptr;
  }

  // The relay's connection that registered the host most recently.
  TestRelay::ConnectionID hostConnection() const {
    const auto found = relay->waitForEnvelope([](const RelayEnvelope& e) { return e.kind() == RelayKind::registerHost; },
                                              longWait);
    EXPECT_TRUE(found.has_value());
    TestRelay::ConnectionID latest = found.value_or(0);
    for (const auto& connection : relay->connections()) {
      for (const auto& envelope : relay->received(connection.id)) {
        if (envelope.kind() == RelayKind::registerHost && connection.open) latest = connection.id;
      }
    }
    return latest;
  }

  std::unique_ptr<TestRelay> relay;
  ScriptedTimer timer;
  std::vector<std::unique_ptr<ScriptedController>> controllers;
};

class HostRelayTransports : public HostRelayTest, public ::testing::WithParamInterface<RelayTransportMode> {};

TEST_P(HostRelayTransports, AdmitsAControllerByDeviceCodeAndSpeaksSealedControlThroughTheRelay) {
  auto ui = std::make_shared<HostUIState>();
  startWithRelay(relayHostOptions(GetParam()), ui);
  const std::string code = deviceCode();
  EXPECT_EQ(code.size(), 11u);

  auto& controller = relayController({.accessCode = agent->accessCode(), .deviceName = "Far Away"}, GetParam());
  const auto hello = controller.waitFor(Kind::hello);
  const auto challenge = controller.waitFor(Kind::authChallenge);
  ASSERT_TRUE(hello && challenge);
  EXPECT_EQ(challenge->get<Kind::authChallenge>().hostDeviceID, Text(code));
  const auto result = controller.waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
  // A relay viewer is told nothing about a media fallback: the relay is its media path.
  EXPECT_EQ(controller.count(Kind::mediaFallback), 0u);

  const auto viewer = relayViewerNamed("Far Away");
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->isAuthenticated());
  const std::string token = viewer->relayPeer()->sessionToken;
  EXPECT_EQ(viewer->remoteDescription, agent->relayClient()->endpointSpec().urlString() + "#" + token.substr(0, 6));
  // Both ends share this namespace, so the punch succeeds and the viewer follows the path change.
  ASSERT_TRUE(eventually([&] { return controller.relayClient->p2pEstablished(); }, longWait));
  EXPECT_TRUE(eventually([&] { return viewer->transportPath.load() == TransportPath::directUDP; }, longWait));
  // The control window's row follows it.
  EXPECT_TRUE(eventually(
      [&] {
        bool direct = false;
        mainQueue.sync([&] {
          const auto& viewers = ui->fields().viewers;
          direct = viewers.size() == 1 && viewers[0].transportPath == TransportPath::directUDP;
        });
        return direct;
      },
      longWait));

  // After the result both directions are sealed: the relay carries no JSON any more, and a sealed
  // ping is answered with a sealed pong.
  ASSERT_TRUE(eventually([&] { return controller.encrypted(); }, longWait));
  controller.send(ControlMessage::ping({.sequence = 7, .sentAtMicros = 1}));
  const auto pong = controller.waitFor(Kind::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->get<Kind::pong>().sequence, 7u);
  std::size_t sealed = 0;
  for (const auto& connection : relay->connections()) {
    for (const auto& envelope : relay->received(connection.id)) {
      const auto* data = envelope.getIf<relay::ControlData>();
      if (!data) continue;
      const bool clear = !data->payload.empty() && data->payload.front() == '{';
      if (!clear) ++sealed;
    }
  }
  EXPECT_GE(sealed, 2u);  // the ping, and the pong with what the admission sends
}

INSTANTIATE_TEST_SUITE_P(Modes, HostRelayTransports,
                         ::testing::Values(RelayTransportMode::rawTCP, RelayTransportMode::tls, RelayTransportMode::wss),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_F(HostRelayTest, SavesTheAssignedCodeAndOwnerTokenAndRegistersWithThemAgain) {
  startWithRelay(relayHostOptions());
  const std::string code = deviceCode();
  ASSERT_TRUE(eventually([&] {
    const auto saved = HostPersistentSettings::load(settingsFile());
    return saved.relayDeviceID && saved.relayOwnerToken;
  }, longWait));
  const auto saved = HostPersistentSettings::load(settingsFile());
  EXPECT_EQ(saved.relayDeviceID->str(), code);
  EXPECT_EQ(saved.relayOwnerToken->str(), agent->relayClient()->hostOwnerToken());

  // The relay drops the host: it registers again, with the same code and its owner token.
  relay->closeConnection(hostConnection());
  ASSERT_TRUE(timer.delays.waitForCount(1, longWait));
  timer.fireNext(mainQueue);
  ASSERT_TRUE(relay->waitUntil([&] {
    std::size_t registrations = 0;
    for (const auto& connection : relay->connections()) {
      for (const auto& envelope : relay->received(connection.id)) registrations += envelope.kind() == RelayKind::registerHost;
    }
    return registrations == 2;
  }, longWait));
  const auto again = relay->received(hostConnection());
  ASSERT_FALSE(again.empty());
  const auto& registration = again.front().get<relay::RegisterHost>();
  EXPECT_EQ(registration.deviceID, Text(code));
  EXPECT_EQ(registration.ownerToken, saved.relayOwnerToken);
  EXPECT_EQ(deviceCode(), code);
}

TEST_F(HostRelayTest, TheControlWindowsRelayLineFollowsTheConnection) {
  auto ui = std::make_shared<HostUIState>();
  const auto fields = [&] {
    HostUIFields copy;
    mainQueue.sync([&] { copy = ui->fields(); });
    return copy;
  };
  const std::uint16_t port = relay->port(RelayTransportMode::rawTCP);
  const std::string connecting = "连接中继 TCP 127.0.0.1:" + std::to_string(port) + "…";
  startWithRelay(relayHostOptions(), ui);
  const std::string code = deviceCode();
  // Registered: the code shows and the connecting line goes.
  ASSERT_TRUE(eventually([&] { return fields().deviceID == code; }, longWait));
  EXPECT_EQ(fields().relayStatus, std::nullopt);

  relay->closeConnection(hostConnection());
  ASSERT_TRUE(timer.delays.waitForCount(1, longWait));
  ASSERT_TRUE(eventually([&] { return fields().relayStatus == "中继已断开，2 秒后重连…"; }, longWait))
      << fields().relayStatus.value_or("(none)");
  // The next attempt says where it connects, for as long as nobody answers there: a socket that listens
  // on the relay's port but never speaks.
  controllers.clear();
  relay.reset();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  timer.fireNext(mainQueue);
  EXPECT_TRUE(eventually([&] { return fields().relayStatus == connecting; }, longWait))
      << fields().relayStatus.value_or("(none)");
  ::close(listener);
  EXPECT_EQ(HostAgent::relayModeLabel(RelayTransportMode::wss), "WSS-443");
  EXPECT_EQ(HostAgent::relayModeLabel(RelayTransportMode::ws), "WS");
  EXPECT_EQ(HostAgent::relayModeLabel(RelayTransportMode::tls), "TLS");
}

TEST_F(HostRelayTest, ADeviceCodeOnTheCommandLineIsTakenBackAfterARestartAndKeptApartFromTheRelaysOwn) {
  const auto latestRegistration = [&] {
    const auto envelopes = relay->received(hostConnection());
    EXPECT_FALSE(envelopes.empty());
    return envelopes.empty() ? relay::RegisterHost{} : envelopes.front().get<relay::RegisterHost>();
  };
  const auto restart = [&](HostOptions options) {
    mainQueue.sync([&] { agent->stop(); });
    ASSERT_TRUE(releaseHere(agent, hostWait));
    startWithRelay(std::move(options));
  };
  HostOptions options = relayHostOptions();
  options.deviceID = "123456789";
  startWithRelay(options);
  EXPECT_EQ(deviceCode(), "123-456-789");
  const std::string token = agent->relayClient()->hostOwnerToken();
  ASSERT_FALSE(token.empty());
  // The registration is kept on the main queue, after the code is shown.
  ASSERT_TRUE(eventually(
      [&] { return HostPersistentSettings::load(settingsFile()).ownerTokenFor("123-456-789") == token; }, longWait));
  const auto saved = HostPersistentSettings::load(settingsFile());
  EXPECT_FALSE(saved.relayDeviceID.has_value());
  EXPECT_FALSE(saved.relayOwnerToken.has_value());

  // Started again the same way: the code is proven with its token, and the relay gives it back.
  ASSERT_NO_FATAL_FAILURE(restart(options));
  EXPECT_EQ(deviceCode(), "123-456-789");
  EXPECT_EQ(latestRegistration().ownerToken, Text(token));

  // Started without the option: a code of the relay's own, which the file keeps as before.
  ASSERT_NO_FATAL_FAILURE(restart(relayHostOptions()));
  const std::string own = deviceCode();
  EXPECT_NE(own, "123-456-789");
  EXPECT_EQ(latestRegistration().deviceID, std::nullopt);
  ASSERT_TRUE(eventually([&] { return HostPersistentSettings::load(settingsFile()).relayDeviceID == Text(own); },
                         longWait));
  EXPECT_EQ(HostPersistentSettings::load(settingsFile()).ownerTokenFor("123-456-789"), token);
}

TEST_F(HostRelayTest, LossesBackOffUntilARegistrationAndTakeOnlyTheRelayViewers) {
  const std::uint16_t port = relay->port(RelayTransportMode::rawTCP);
  startWithRelay(relayHostOptions());
  auto direct = admitted(AccessMode::fullControl, "Direct");
  admittedThroughRelay(AccessMode::fullControl, "Relayed");
  ASSERT_EQ(relayViewers().size(), 1u);

  relay->closeConnection(hostConnection());
  ASSERT_TRUE(timer.delays.waitForCount(1, longWait));
  ASSERT_TRUE(eventually([&] { return relayViewers().empty(); }, longWait));
  EXPECT_EQ(agent->allAuthenticatedSessions().size(), 1u);
  EXPECT_FALSE(direct->ended());

  // The relay is gone: every attempt fails at once and the next one waits longer, up to 30 s.
  controllers.clear();
  relay.reset();
  for (std::size_t attempt = 2; attempt <= 6; ++attempt) {
    timer.fireNext(mainQueue);
    ASSERT_TRUE(timer.delays.waitForCount(attempt, longWait)) << attempt;
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(timer.delays.values(), (std::vector<milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));

  // Back on the same port: the registration resets the back-off.
  auto options = relayOptions();
  options.tcpPort = port;
  relay = std::make_unique<TestRelay>(options);
  timer.fireNext(mainQueue);
  deviceCode();
  mainQueue.sync([] {});
  relay->closeConnection(hostConnection());
  ASSERT_TRUE(timer.delays.waitForCount(7, longWait));
  EXPECT_EQ(timer.delays.values().back(), milliseconds(2s));
}

TEST_F(HostRelayTest, ARelayThatStallsItsHandshakeIsTriedAgainAfterTheBackOff) {
  RawSocket silent(SOCK_STREAM);  // takes TCP, never answers the TLS handshake
  silent.listen(8);
  HostOptions options = loopbackOptions();
  options.relayEndpoint = "tls://127.0.0.1:" + std::to_string(silent.localPort());
  RelayClientTiming timing;
  timing.connectTimeout = 300ms;
  startWithRelay(options, nullptr, timing);
  ASSERT_TRUE(timer.delays.waitForCount(1, longWait));
  timer.fireNext(mainQueue);
  ASSERT_TRUE(timer.delays.waitForCount(2, longWait));
  EXPECT_EQ(timer.delays.values(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
}

TEST_F(HostRelayTest, AReportFromAReplacedClientChangesNothing) {
  startWithRelay(relayHostOptions());
  deviceCode();
  const auto current = agent->relayClient();
  const auto stale = RelayClient::create(relay->endpoint(RelayTransportMode::rawTCP), PeerRole::controlled,
                                         std::nullopt, false);
  mainQueue.sync([&] {
    agent->relayLost(stale, "connection closed");
    agent->relayLost(nullptr, "connection closed");
  });
  EXPECT_EQ(agent->relayClient(), current);
  EXPECT_EQ(timer.delays.size(), 0u);
}

TEST_F(HostRelayTest, AnUnreadableControlPayloadEndsOnlyItsViewer) {
  startWithRelay(relayHostOptions());
  admittedThroughRelay(AccessMode::fullControl, "Broken");
  admittedThroughRelay(AccessMode::fullControl, "Fine");
  const auto broken = relayViewerNamed("Broken");
  ASSERT_TRUE(broken);
  const std::string token = broken->relayPeer()->sessionToken;

  relay->sendEnvelope(hostConnection(), relay::ControlData{.sessionToken = Text(token), .payload = Bytes{1, 2, 3}});
  ASSERT_TRUE(eventually([&] { return !agent->session(broken->id); }, longWait));
  ASSERT_TRUE(relayViewerNamed("Fine"));
  EXPECT_TRUE(relayViewerNamed("Fine")->isAuthenticated());
}

TEST_F(HostRelayTest, WrongCodesThroughTheRelayLockOutNeitherItsOtherPeersNorTheOwner) {
  startWithRelay(relayHostOptions());
  // Six wrong codes through the relay, one relay session each: all refused as wrong, none locked, since
  // each counts against its own session.
  for (int i = 0; i < 6; ++i) {
    auto& guesser = relayController({.accessCode = "000000", .deviceName = "Guesser"});
    const auto refusal = guesser.waitFor(Kind::authResult);
    ASSERT_TRUE(refusal) << i;
    EXPECT_FALSE(refusal->get<Kind::authResult>().accepted);
    EXPECT_EQ(refusal->get<Kind::authResult>().reason, Text("访问码错误，请核对 Host 端访问码")) << i;
  }
  // The owner, through the same relay, gets in.
  admittedThroughRelay(AccessMode::fullControl, "Owner");
  EXPECT_TRUE(relayViewerNamed("Owner")->isAuthenticated());
}

TEST_F(HostRelayTest, ASecondJoinUnderALiveTokenReplacesItsViewer) {
  startWithRelay(relayHostOptions());
  admittedThroughRelay(AccessMode::fullControl, "First");
  const auto first = relayViewerNamed("First");
  ASSERT_TRUE(first);
  const std::string token = first->relayPeer()->sessionToken;

  relay->sendEnvelope(hostConnection(), relay::PeerJoined{.sessionToken = Text(token), .peerName = Text("Second")});
  ASSERT_TRUE(eventually([&] { return !agent->session(first->id) && relayViewerNamed("Second"); }, longWait));
  const auto second = relayViewerNamed("Second");
  EXPECT_EQ(second->relayPeer()->sessionToken, token);
  EXPECT_FALSE(second->isAuthenticated());
  EXPECT_EQ(relayViewers().size(), 1u);
}

// The relay's one direct path is punched for the first controller the host let in, not for a session that only
// joined before it, and is free again once the host removed that viewer, though its room at the relay stays
// open: the next one let in is punched.
TEST_F(HostRelayTest, TheDirectPathGoesToTheFirstAdmittedViewerUntilTheHostRemovesIt) {
  startWithRelay(relayHostOptions());
  auto& stranger = relayController({.deviceName = "Stranger", .automatic = false});
  ASSERT_TRUE(stranger.waitFor(Kind::authChallenge));
  const auto direct = [&](ScriptedController& controller, const std::string& name) {
    const auto viewer = relayViewerNamed(name);
    return viewer && eventually([&] { return controller.relayClient->p2pEstablished(); }, longWait) &&
           eventually([&] { return viewer->transportPath.load() == TransportPath::directUDP; }, longWait);
  };

  auto& first = admittedThroughRelay(AccessMode::fullControl, "First");
  ASSERT_TRUE(direct(first, "First")) << "the owner was not punched after a session that joined before it";
  EXPECT_FALSE(stranger.relayClient->p2pEstablished());

  // The host removes the first (its payload does not read); its room at the relay stays open.
  const auto firstViewer = relayViewerNamed("First");
  relay->sendEnvelope(hostConnection(), relay::ControlData{.sessionToken = Text(firstViewer->relayPeer()->sessionToken),
                                                           .payload = Bytes{1, 2, 3}});
  ASSERT_TRUE(eventually([&] { return !agent->session(firstViewer->id); }, longWait));
  auto& second = admittedThroughRelay(AccessMode::fullControl, "Second");
  EXPECT_TRUE(direct(second, "Second")) << "the path stayed with a viewer the host had removed";
  EXPECT_FALSE(stranger.relayClient->p2pEstablished());
}

// Through the relay as on a direct connection, a peer's pings before its login are answered a burst at one moment
// of the host's clock, the rest dropped (the result comes after them); and beyond its handshake it may send a few
// frames, dropped pings among them, and no more: one past them ends its login.
TEST_F(HostRelayTest, BeforeItsLoginARelayPeerSendsLittleBesideItsHandshake) {
  startWithRelay(relayHostOptions());
  for (const auto& c : RawControlPeer::chatter()) {
    SCOPED_TRACE(c.what);
    auto& controller = relayController({.accessCode = agent->accessCode(), .deviceName = c.what, .automatic = false});
    ASSERT_TRUE(controller.waitFor(Kind::authChallenge));
    const auto viewer = relayViewerNamed(c.what);
    ASSERT_TRUE(viewer);
    for (const auto& frame : c.frames) controller.send(frame);
    controller.answerChallenge(agent->accessCode());
    if (c.admitted) {
      const auto result = controller.waitFor(Kind::authResult);
      ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
      const auto pings = std::count_if(c.frames.begin(), c.frames.end(),
                                       [](const ControlMessage& frame) { return frame.kind() == Kind::ping; });
      EXPECT_EQ(controller.count(Kind::pong),
                std::min<std::size_t>(pings, static_cast<std::size_t>(ViewerSession::preLoginPingBurst)));
    } else {
      EXPECT_TRUE(eventually([&] { return !agent->session(viewer->id); }, longWait));
      EXPECT_FALSE(viewer->isAuthenticated());
    }
  }
}

// Through the relay as on a direct connection, a peer greets once before its login, with a payload no bigger
// than a handshake message: a second hello, or a bigger payload, ends its login.
TEST_F(HostRelayTest, BeforeItsLoginARelayPeerGreetsOnceWithOneSmallHello) {
  startWithRelay(relayHostOptions());
  for (const auto& c : RawControlPeer::greetings()) {
    SCOPED_TRACE(c.what);
    auto& controller = relayController({.accessCode = agent->accessCode(), .deviceName = c.what, .automatic = false});
    ASSERT_TRUE(controller.waitFor(Kind::authChallenge));
    const auto viewer = relayViewerNamed(c.what);
    ASSERT_TRUE(viewer);
    for (const std::size_t size : c.hellos) controller.send(RawControlPeer::helloOfSize(size));
    controller.answerChallenge(agent->accessCode());
    if (c.admitted) {
      const auto result = controller.waitFor(Kind::authResult);
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->get<Kind::authResult>().accepted);
    } else {
      EXPECT_TRUE(eventually([&] { return !agent->session(viewer->id); }, longWait));
      EXPECT_FALSE(viewer->isAuthenticated());
    }
  }
}

// Relay logins wait in a room of their own, each relay session on its own: when it is full, one that has
// stalled gives way before one that may still answer (the owner's), and is told so through the relay, since
// its room there stays open.
TEST_F(HostRelayTest, ARelayLoginThatGivesWayIsToldAndOneAnsweringInTimeKeepsItsPlace) {
  constexpr std::size_t kRoom = 8;
  waitingRelayLogins = kRoom;
  startWithRelay(relayHostOptions());
  deviceCode();
  const auto host = hostConnection();
  const auto join = [&](const std::string& token) {
    relay->sendEnvelope(host, relay::PeerJoined{.sessionToken = Text(token), .peerName = Text("Joiner")});
  };
  std::vector<std::string> stalled;
  for (std::size_t i = 0; i < kRoom; ++i) stalled.push_back("stalled" + std::to_string(i));
  for (const auto& token : stalled) join(token);
  ASSERT_TRUE(eventually([&] { return relayViewers().size() == kRoom; }, longWait));
  // Past the answer window, none of them answered.
  clock.advance(HostAgent::loginAnswerWindowMicros + 1);

  auto& owner = relayController({.accessCode = agent->accessCode(), .deviceName = "Owner", .automatic = false});
  ASSERT_TRUE(owner.waitFor(Kind::authChallenge));
  // As many more as make every stalled one give way: the owner's login has not stalled, and stays.
  for (std::size_t i = 1; i < kRoom; ++i) join("fresh" + std::to_string(i));
  // Each fresh one is in once the one it made room for has gone.
  ASSERT_TRUE(eventually([&] {
    std::size_t fresh = 0;
    for (const auto& viewer : relayViewers()) fresh += viewer->relayPeer()->sessionToken.starts_with("fresh");
    return fresh == kRoom - 1;
  }, longWait));
  for (const auto& viewer : relayViewers()) EXPECT_FALSE(viewer->relayPeer()->sessionToken.starts_with("stalled"));
  EXPECT_EQ(relayViewers().size(), kRoom);
  ASSERT_TRUE(relayViewerNamed("Owner"));

  // Each stalled one was told, in clear, to come back later, and none other was.
  const SessionClosedNotice notice{.reason = Text(HostAgent::tooManyWaitingLoginsNotice), .reconnect = true};
  std::set<std::string> told;
  EXPECT_TRUE(eventually([&] {
    told.clear();
    for (const auto& envelope : relay->received(host)) {
      const auto* data = envelope.getIf<relay::ControlData>();
      const auto message = data ? std::optional(ControlMessage::fromJson(data->payload)) : std::nullopt;
      if (message && *message == ControlMessage::sessionClosed(notice)) told.insert(data->sessionToken.str());
    }
    return told.size() >= stalled.size();
  }, longWait));
  EXPECT_EQ(told, std::set<std::string>(stalled.begin(), stalled.end()));

  owner.answerChallenge(agent->accessCode());
  const auto result = owner.waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
}

TEST_F(HostRelayTest, OnlyAnAdmittedFullControlRelayViewerIsHeard) {
  startWithRelay(relayHostOptions());
  auto& watcher = admittedThroughRelay(AccessMode::viewOnly, "Watcher");
  auto& speaker = admittedThroughRelay(AccessMode::fullControl, "Speaker");
  auto& stranger = relayController({.deviceName = "Stranger", .automatic = false});
  ASSERT_TRUE(stranger.waitFor(Kind::authChallenge));
  VideoPacketizer packetizer(1160);

  // Through the relay (or the path punched beside it): the speaker is played.
  const Bytes voice{2, 2, 2};
  for (const auto& packet : packetizer.packetizeMicAudio(voice, 1, 0, 0, speaker.crypto->sessionID())) {
    speaker.relayClient->sendMedia(packet);
  }
  ASSERT_TRUE(reverseMic->payloads.waitForCount(1, longWait));
  EXPECT_EQ(reverseMic->payloads.values(), (std::vector<Bytes>{voice}));

  // Packets sealed with the watcher's own keys, and clear ones from a viewer not yet admitted, as the
  // relay client hands them over: playing happens within the call, so nothing played means refused.
  const auto watcherToken = relayViewerNamed("Watcher")->relayPeer()->sessionToken;
  const auto strangerToken = relayViewerNamed("Stranger")->relayPeer()->sessionToken;
  const Bytes quiet{1, 1, 1};
  for (const auto& packet : packetizer.packetizeMicAudio(quiet, 2, 0, 10, watcher.crypto->sessionID())) {
    agent->handleRelayMediaData(watcherToken, watcher.crypto->encryptMedia(packet));
    agent->handleRelayMediaData(strangerToken, packet);
  }
  EXPECT_EQ(reverseMic->payloads.size(), 1u);
}

}  // namespace
}  // namespace kelvarin::test
