// The client's relay services against the in-process test relay, with a host-role relay client as the
// far end: the control channel, sealed media both ways and the close; a client session picking the relay
// node that answers (with its toast), and one closed while the nodes are probed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "Client/ClientTestSupport.h"
#include "KelvarinClient/ClientRelayServices.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin::test {
namespace {

using testing::TestRelay;

// A loopback TCP listener that never accepts: connections complete in the kernel, and then nothing is
// ever said, so a TLS probe to it waits for its time-out. With `listening` false the port is closed.
class SilentPort {
 public:
  explicit SilentPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Only after bind is the chosen port known; getsockname returns it in network byte order.
    port_ = ntohs(address.sin_port);
    // Without listen the socket is closed right away, so a connection to the port is refused at
    // once instead of hanging. The descriptor becomes -1, which keeps the destructor from closing
    // it a second time.
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      ::close(std::exchange(fd_, -1));
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The real selector, noting each time it has answered (after the session's completion ran).
class ObservedSelector final : public RelayNodeSelectorService {
 public:
  explicit ObservedSelector(std::shared_ptr<RelayNodeSelectorService> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> parseNodeList(std::string_view text) const override { return inner_->parseNodeList(text); }
  void selectFastestNode(std::vector<std::string> urls, double timeoutSeconds, Completion completion) override {
    inner_->selectFastestNode(std::move(urls), timeoutSeconds,
                              [completion, answered = answered](std::optional<std::string> selected,
                                                                std::vector<ProbeResult> results) {
                                // The URL is copied here before the next line moves it away. A
                                // selection that found no node is noted as an empty string.
                                answered.add(selected.value_or(""));
                                completion(std::move(selected), std::move(results));
                              });
  }
  // Copies of a recorder share their entries, so what the callback adds to its captured copy is
  // seen here.
  Recorder<std::string> answered;

 private:
  std::shared_ptr<RelayNodeSelectorService> inner_;
};

// Gives each test a running relay with a host already registered at it. The relay is declared
// first and so destroyed last, after the host that is connected to it.
class ClientRelayServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = makeHost(relay.endpoint(RelayTransportMode::tls), *hostEvents);
    host->start();
    // The device code comes from registration, and a controller cannot name the host before it has
    // one. A failure here ends the set-up, and the test body does not run.
    ASSERT_TRUE(hostEvents->registered.waitForCount(1, longWait));
    deviceID = hostEvents->registered.values()[0];
  }
  void TearDown() override { host->close(); }

  TestRelay relay{relayOptions()};
  std::shared_ptr<ClientEvents> hostEvents = std::make_shared<ClientEvents>();
  std::shared_ptr<RelayClient> host;
  std::string deviceID;
};

TEST_F(ClientRelayServicesTest, TheRelayClientCarriesControlAndSealedMediaBothWaysAndCloses) {
  ClientServices services = NullClientServices::make();
  // Starts from null services and fills in the relay ones, so the client below is the real one.
  wireRelayServices(services);
  std::shared_ptr<RelayClientService> client =
      services.makeRelayClient(relay.endpoint(RelayTransportMode::wss), PeerRole::controller, std::nullopt, false);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->remoteDescription(), relay.endpoint(RelayTransportMode::wss).urlString());
  // The target and all callbacks are set before start(), so no early state, path or message is
  // missed.
  client->configureAsController(deviceID, "Adapter Controller");
  Recorder<ControlConnectionState> states;
  Recorder<ControlMessage> messages;
  Recorder<Bytes> media;
  Recorder<TransportPath> paths;
  client->onStateChange = [states](const ControlConnectionState& s) { states.add(s); };
  client->onMessage = [messages](const ControlMessage& m) { messages.add(m); };
  // The packet arrives as a view, so its bytes are copied to be kept after the callback returns.
  client->onMediaDatagram = [media](ByteView p) { media.add(Bytes(p.begin(), p.end())); };
  client->onTransportPathChanged = [paths](TransportPath p) { paths.add(p); };
  client->start();

  // Searches the whole history and not just the latest state, so a state that has already passed
  // still counts.
  const auto sawState = [&](const ControlConnectionState& wanted) {
    return eventually([&] {
      const auto seen = states.values();
      return std::find(seen.begin(), seen.end(), wanted) != seen.end();
    }, longWait);
  };
  ASSERT_TRUE(sawState(ControlConnectionState::ready()));
  ASSERT_TRUE(hostEvents->joined.waitForCount(1, longWait));
  // The token is how the host addresses this controller; the replies further down are sent to it.
  const auto [token, peerName] = hostEvents->joined.values()[0];
  EXPECT_EQ(peerName, "Adapter Controller");
  ASSERT_TRUE(paths.waitForCount(1, longWait));
  // The control channel runs over wss, while media is reported on the relay's UDP path.
  EXPECT_EQ(paths.values()[0], TransportPath::relayUDP);

  // In clear before the keys.
  const ControlMessage ping = ControlMessage::ping(TimingProbe{.sequence = 7, .sentAtMicros = 1234});
  client->send(ping);
  ASSERT_TRUE(hostEvents->control.waitForCount(1, longWait));
  // The bytes the host received parse as JSON without any key, which shows that nothing was sealed
  // yet.
  EXPECT_EQ(ControlMessage::fromJson(ByteView(hostEvents->control.values()[0].second)), ping);

  // Agreed keys on both ends.
  auto controllerKeys = std::make_shared<CryptoSession>(PeerRole::controller);
  auto hostKeys = std::make_shared<CryptoSession>(PeerRole::controlled);
  // Both ends must use the same nonce and session id, each with the other's public key, or neither
  // could open what the other seals. The test hands these over directly instead of negotiating
  // them.
  const Bytes nonce = CryptoSession::randomNonce(32);
  const std::uint32_t sessionID = 0x1234'5678;
  controllerKeys->establish(hostKeys->publicKeyData(), nonce, sessionID);
  hostKeys->establish(controllerKeys->publicKeyData(), nonce, sessionID);
  // From this call on the client seals what it sends and opens what it receives.
  client->enableEncryption(controllerKeys);

  // A microphone packet goes out sealed and opens at the host.
  const Bytes uplink = mediaPacket(sessionID, 1, 300, 0x11);
  client->sendMedia(uplink);
  ASSERT_TRUE(hostEvents->multiMedia.waitForCount(1, longWait));
  const Bytes sealed = hostEvents->multiMedia.values()[0].second;
  // Differing bytes show that the packet did not travel in clear; opening it with the host's keys
  // shows that its content survived.
  EXPECT_NE(sealed, uplink);
  EXPECT_EQ(hostKeys->decryptMedia(sealed), uplink);

  // The host's sealed media and control arrive opened.
  const Bytes downlink = mediaPacket(sessionID, 2, 900, 0x22);
  // The raw send passes bytes on as they are, so the test seals them itself with the host's keys.
  host->sendMediaRaw(hostKeys->encryptMedia(downlink), token);
  const ControlMessage pong = ControlMessage::pong(TimingProbe{.sequence = 7, .sentAtMicros = 1234, .echoedAtMicros = 99});
  const std::string pongJson = pong.toJson();
  // Control is sealed as the bytes of its JSON text. The temporary buffer lives until the end of
  // the statement, so the view into it stays valid during the call.
  host->sendControlRaw(hostKeys->encryptControl(ByteView(Bytes(pongJson.begin(), pongJson.end()))), token);
  ASSERT_TRUE(media.waitForCount(1, longWait));
  EXPECT_EQ(media.values()[0], downlink);
  ASSERT_TRUE(messages.waitForCount(1, longWait));
  EXPECT_EQ(messages.values()[0], pong);

  // Closing ends the channel, and the host hears that its controller left.
  client->close();
  EXPECT_TRUE(sawState(ControlConnectionState::cancelled()));
  EXPECT_TRUE(hostEvents->left.waitForCount(1, longWait));
}

// Adds a client session on top of the registered host and watches two points: the answers of the
// node selector and the relay connections the session makes.
class ClientSessionRelayTest : public ClientRelayServicesTest {
 protected:
  void SetUp() override {
    // Must come first: the options built later need the device code it obtains.
    ClientRelayServicesTest::SetUp();
    wireRelayServices(fixture.services);
    // Wraps the selector after wiring, since wiring is what installs the real one.
    selector = std::make_shared<ObservedSelector>(fixture.services.relayNodeSelector);
    fixture.services.relayNodeSelector = selector;
    // Keeps the wired factory under its own name; calling the services' member from the
    // replacement would call the replacement again.
    auto make = fixture.services.makeRelayClient;
    fixture.services.makeRelayClient = [make, made = relayClientsMade](const RelayEndpointSpec& spec, PeerRole role,
                                                                      const std::optional<std::string>& secret,
                                                                      bool insecure) {
      made.add(spec.urlString());
      return make(spec, role, secret, insecure);
    };
  }
  // The text may name one node or several; the tests separate them with a comma or a semicolon.
  ClientOptions relayOptionsFor(const std::string& relayText) const {
    ClientOptions o;
    o.relayHost = relayText;
    o.deviceID = deviceID;
    o.accessCode = "482913";
    o.enableAudio = false;
    o.frameRate = 30;
    return o;
  }

  SessionFixture fixture;
  std::shared_ptr<ObservedSelector> selector;
  Recorder<std::string> relayClientsMade;
};

TEST_F(ClientSessionRelayTest, OfTwoNodesTheSessionUsesTheOneThatAnswersAndSaysSo) {
  // Listed first and refusing at once, so the session cannot succeed by simply taking the first
  // node.
  const SilentPort closed(false);
  const std::string live = relay.endpoint(RelayTransportMode::tls).urlString();
  fixture.start(relayOptionsFor(closed.url() + ", " + live));

  ASSERT_TRUE(selector->answered.waitForCount(1, longWait));
  EXPECT_EQ(selector->answered.values()[0], live);
  ASSERT_TRUE(hostEvents->joined.waitForCount(1, longWait));
  EXPECT_EQ(hostEvents->joined.values()[0].second, "test-client");
  // Read on the main queue, where the session's state lives, so that the read does not race with
  // an update.
  const auto toast = fixture.onMain([&] { return fixture.session->hudState().statusToast(); });
  ASSERT_TRUE(toast);
  // The probe time varies, so the text is matched by pattern. The inner replace puts a backslash
  // before each dot, colon and slash of the URL; otherwise a dot would match any character.
  EXPECT_TRUE(std::regex_match(*toast, std::regex("优选最近中继 " + std::regex_replace(live, std::regex(R"([.:/])"), R"(\$&)") +
                                                   R"( \(\d+ms\))")))
      << *toast;
  // One entry means that the refusing node was probed but never given a relay connection.
  EXPECT_EQ(relayClientsMade.values(), std::vector<std::string>{live});

  // Closing the window closes the relay connection: the host hears its controller leave.
  fixture.close();
  EXPECT_TRUE(hostEvents->left.waitForCount(1, longWait));
}

TEST_F(ClientSessionRelayTest, ASessionClosedWhileTheNodesAreProbedStartsNoRelayConnection) {
  const SilentPort silent(true);  // holds the probe until its time-out
  fixture.start(relayOptionsFor(silent.url() + "; " + relay.endpoint(RelayTransportMode::tls).urlString()));
  // Waits until the close has run on the main queue, while the silent node is still holding up the
  // selection.
  fixture.main->sync([&] { fixture.session->closeWindow(); });

  ASSERT_TRUE(selector->answered.waitForCount(1, longWait));
  // The selector still answers after the close, and that late answer must start nothing: no client
  // is made and the host sees nobody join.
  EXPECT_EQ(relayClientsMade.size(), 0u);
  EXPECT_EQ(hostEvents->joined.size(), 0u);
}

TEST_F(ClientSessionRelayTest, ARelayThatStallsItsHandshakeLeavesTheSessionToItsReconnect) {
  const SilentPort silent(true);  // takes TCP, never answers the TLS handshake
  RelayClientTiming timing;
  timing.connectTimeout = std::chrono::milliseconds(300);
  // Wiring again installs a factory with the short time-out in place of the counting one, so
  // relayClientsMade is of no use in this test.
  wireRelayServices(fixture.services, timing);
  fixture.start(relayOptionsFor(silent.url()));
  // Only the kind of phase is compared; attempt, delay and reason are left open.
  EXPECT_TRUE(eventually([&] { return fixture.phase().kind == ClientSessionPhase::Case::reconnecting; }, longWait))
      << toString(fixture.phase());
}

TEST_F(ClientSessionRelayTest, ARelayThatRefusesIsNamedUnderEachWaitAndEachFailureCountsOnce) {
  const SilentPort closed(false);
  fixture.start(relayOptionsFor(closed.url()));
  // The relay connection reports its cancellation after the failure: no new reason, no extra attempt.
  const std::string refused = "无法连接中继服务器：Connection refused";
  // The wait doubles with each failure: 2, 4 and then 8 seconds.
  for (const auto& [attempt, delay] : std::vector<std::pair<int, int>>{{1, 2}, {2, 4}, {3, 8}}) {
    // The refusal comes from a real socket and has to be waited for, while the delay runs on a
    // scheduler that the test advances by hand.
    ASSERT_TRUE(fixture.waitForPhase(ClientSessionPhase::reconnecting(attempt, delay, refused)))
        << toString(fixture.phase());
    // Stops one second short of the delay, for example after 7 of 8 seconds. The phase must be
    // unchanged there, with the same attempt number and reason; the last second then starts the
    // next attempt.
    fixture.scheduler.advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(fixture.phase(), ClientSessionPhase::reconnecting(attempt, delay, refused)) << toString(fixture.phase());
    fixture.scheduler.advance(std::chrono::seconds(1));
  }
  // The first connection plus the retries after 2, 4 and 8 seconds. Counting a cancellation as a
  // second failure would disturb the sequence.
  EXPECT_EQ(relayClientsMade.size(), 4u);
}

TEST_F(ClientSessionRelayTest, ASingleNodeIsUsedWithoutProbing) {
  const std::string live = relay.endpoint(RelayTransportMode::ws).urlString();
  fixture.start(relayOptionsFor(live));
  ASSERT_TRUE(hostEvents->joined.waitForCount(1, longWait));
  // With one node there is nothing to choose, so the selector is not asked and the toast about the
  // chosen node does not appear.
  EXPECT_EQ(selector->answered.size(), 0u);
  EXPECT_EQ(fixture.onMain([&] { return fixture.session->hudState().statusToast(); }), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::test
