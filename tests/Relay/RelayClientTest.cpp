// The relay client against the in-process test relay, over each of the four transports: registration,
// joining, dispatch in both modes, framing, failures, keep-alive, encryption and closing. STUN is off here
// (the reachability tests turn it on), so media always travels through the relay.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/SystemLog.h"
#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {

// Test names show the mode, not its bytes.
void PrintTo(RelayTransportMode mode, std::ostream* out) { *out << toString(mode); }

namespace {

using namespace std::chrono_literals;
using test::ClientEvents;
using test::longWait;
using test::Recorder;
using testing::TestRelay;

RelayClientTiming quickTiming() {
  RelayClientTiming timing;
  timing.stunTimeout = 200ms;
  return timing;
}

std::function<bool(const RelayEnvelope&)> kind(RelayKind wanted) {
  return [wanted](const RelayEnvelope& envelope) { return envelope.kind() == wanted; };
}

ControlMessage sampleMessage(const std::string& text) { return ControlMessage::usbAttach(Text(text)); }

Bytes jsonOf(const ControlMessage& message) {
  const std::string json = message.toJson();
  return Bytes(json.begin(), json.end());
}

// The client's lines to the system log, while it lives.
class RelayLogLines {
 public:
  RelayLogLines() {
    SystemLog::setSink([this](SystemLog::Level, std::string_view, std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~RelayLogLines() { SystemLog::setSink({}); }
  // Whether a line matches `pattern` (ECMAScript, the whole line).
  bool has(const std::string& pattern) const {
    const std::regex wanted(pattern);
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return std::regex_match(line, wanted); });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A host and a controller joined through the relay.
struct Session {
  std::shared_ptr<ClientEvents> hostEvents = std::make_shared<ClientEvents>();
  std::shared_ptr<ClientEvents> controllerEvents = std::make_shared<ClientEvents>();
  std::shared_ptr<RelayClient> host;
  std::shared_ptr<RelayClient> controller;
  std::string deviceID;
  std::string token;
  TestRelay::ConnectionID hostConnection = 0;
  TestRelay::ConnectionID controllerConnection = 0;

  ~Session() {
    if (controller) controller->close();
    if (host) host->close();
  }
};

void startHost(Session& session, TestRelay& relay, const RelayEndpointSpec& spec, RelayClientTiming timing) {
  session.host = test::makeHost(spec, *session.hostEvents, timing);
  session.host->start();
  ASSERT_TRUE(session.hostEvents->registered.waitForCount(1, longWait)) << "never registered";
  session.deviceID = session.hostEvents->registered.values()[0];
  const auto connection = relay.waitForEnvelope(kind(RelayKind::registerHost), longWait);
  ASSERT_TRUE(connection);
  session.hostConnection = *connection;
}

void join(Session& session, TestRelay& relay, const RelayEndpointSpec& spec, RelayClientTiming timing) {
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, spec, timing));
  session.controller = test::makeController(spec, *session.controllerEvents, session.deviceID, timing);
  session.controller->start();
  ASSERT_TRUE(session.controllerEvents->saw("ready")) << "never joined";
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(1, longWait));
  session.token = session.controllerEvents->joined.values()[0].first;
  const auto connection = relay.waitForEnvelope(kind(RelayKind::connectToDevice), longWait);
  ASSERT_TRUE(connection);
  session.controllerConnection = *connection;
}

// MARK: One table over the four transports

class RelayClientTransports : public ::testing::TestWithParam<RelayTransportMode> {
 protected:
  void SetUp() override { relay.stun()->setAnswering(false); }
  RelayEndpointSpec endpoint() const { return relay.endpoint(GetParam()); }

  TestRelay relay{test::relayOptions()};
  RelayClientTiming timing = quickTiming();
};

TEST_P(RelayClientTransports, RegistersAHostWithOnlyTheFieldsItHas) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));

  const auto sent = relay.received(session.hostConnection);
  ASSERT_FALSE(sent.empty());
  const auto& request = sent.front().get<relay::RegisterHost>();
  EXPECT_EQ(request.deviceName, "Test Mac");
  EXPECT_FALSE(request.deviceID.has_value());
  EXPECT_FALSE(request.authToken.has_value());
  ASSERT_TRUE(request.ownerToken.has_value()) << "the owner token is always sent";
  EXPECT_EQ(*request.ownerToken, "");

  EXPECT_EQ(session.host->assignedDeviceID(), session.deviceID);
  EXPECT_EQ(RelayCodec::normalizeDeviceID(session.deviceID), session.deviceID);
  EXPECT_FALSE(session.host->hostOwnerToken().empty()) << "the relay's owner token is kept";
  EXPECT_EQ(session.host->udpRelayPort(), *relay.udpPort());
  // A host's client never reports ready.
  EXPECT_EQ(session.hostEvents->timeline.values(), (std::vector<std::string>{"connecting", "registered"}));
  if (usesWebSocket(GetParam())) {
    EXPECT_EQ(relay.connections().at(0).requestTarget, "/ws");
  }
}

TEST_P(RelayClientTransports, AControllerIsReadyOnlyOnceItsPeerJoined) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));

  const auto timeline = session.controllerEvents->timeline.values();
  ASSERT_GE(timeline.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(timeline.begin(), timeline.begin() + 3)),
            (std::vector<std::string>{"connecting", "joined", "ready"}));
  EXPECT_EQ(session.controllerEvents->joined.values()[0].second, "Test Mac");
  EXPECT_EQ(session.hostEvents->joined.values()[0], (std::pair<std::string, std::string>{session.token, "Test Controller"}));
  EXPECT_EQ(session.controller->sessionToken(), session.token);
  EXPECT_EQ(session.host->sessionToken(), std::nullopt) << "a peer that only joined is not punched";
  const auto request = relay.received(session.controllerConnection).front().get<relay::ConnectToDevice>();
  EXPECT_EQ(request.deviceID.str(), session.deviceID);
  EXPECT_FALSE(request.authToken.has_value());

  // Without STUN answers both ends stay on the relay and say so.
  EXPECT_TRUE(session.controllerEvents->sawPath(TransportPath::tcpFallback));
  EXPECT_EQ(session.controllerEvents->paths.values().front(), TransportPath::relayUDP);
  ASSERT_TRUE(session.controllerEvents->nat.waitForCount(1, longWait));
  EXPECT_EQ(session.controllerEvents->nat.values()[0].natType, NATType::udpBlocked);
}

TEST_P(RelayClientTransports, CarriesControlAndMediaBetweenTheTwoModes) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));

  // Controller → host: the host gets the payload untouched, with the token.
  session.controller->send(sampleMessage("to host"));
  ASSERT_TRUE(session.hostEvents->control.waitForCount(1, longWait));
  EXPECT_EQ(session.hostEvents->control.values()[0], (std::pair{session.token, jsonOf(sampleMessage("to host"))}));

  // Host → controller.
  session.host->sendControlRaw(jsonOf(sampleMessage("to controller")), session.token);
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(1, longWait));
  EXPECT_EQ(session.controllerEvents->messages.values()[0], sampleMessage("to controller"));

  // Media both ways, clear (no crypto session installed).
  const Bytes down = test::mediaPacket(1, 1), up = test::mediaPacket(1, 2);
  session.host->sendMediaRaw(down, session.token);
  session.controller->sendMedia(up);
  ASSERT_TRUE(session.controllerEvents->media.waitForCount(1, longWait));
  ASSERT_TRUE(session.hostEvents->multiMedia.waitForCount(1, longWait));
  EXPECT_EQ(session.controllerEvents->media.values()[0], down);
  EXPECT_EQ(session.hostEvents->multiMedia.values()[0], (std::pair{session.token, up}));

  // Single-peer mode ignores another token; multi-peer mode passes it on with its token.
  const ControlMessage stray = sampleMessage("stray"), mine = sampleMessage("mine");
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::ControlData{.sessionToken = "someone-else", .payload = jsonOf(stray)}));
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::ControlData{.sessionToken = Text(session.token), .payload = jsonOf(mine)}));
  relay.sendEnvelope(session.hostConnection,
                     RelayEnvelope(relay::ControlData{.sessionToken = "someone-else", .payload = jsonOf(stray)}));
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(2, longWait));
  EXPECT_EQ(session.controllerEvents->messages.values().back(), mine);
  ASSERT_TRUE(session.hostEvents->control.waitForCount(2, longWait));
  EXPECT_EQ(session.hostEvents->control.values()[1], (std::pair{std::string("someone-else"), jsonOf(stray)}));
}

TEST_P(RelayClientTransports, CutsFramesSplitOverPiecesAndTwoInOne) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  const auto frameOf = [&](const std::string& text) {
    return RelayCodec::encode(
        RelayEnvelope(relay::ControlData{.sessionToken = Text(session.token), .payload = jsonOf(sampleMessage(text))}));
  };

  const Bytes split = frameOf("split");
  relay.sendPieces(session.controllerConnection, {Bytes(split.begin(), split.begin() + 3),
                                                  Bytes(split.begin() + 3, split.end())});
  Bytes two = frameOf("first");
  const Bytes second = frameOf("second");
  two.insert(two.end(), second.begin(), second.end());
  relay.sendPieces(session.controllerConnection, {two});

  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(3, longWait));
  EXPECT_EQ(session.controllerEvents->messages.values(),
            (std::vector<ControlMessage>{sampleMessage("split"), sampleMessage("first"), sampleMessage("second")}));
}

TEST_P(RelayClientTransports, AnOversizedFrameFailsAfterWhatCameBeforeIt) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));

  Bytes bytes = RelayCodec::encode(
      RelayEnvelope(relay::ControlData{.sessionToken = Text(session.token), .payload = jsonOf(sampleMessage("before"))}));
  Bytes header(4);
  BigEndian::write32(header.data(), 8'388'609);
  bytes.insert(bytes.end(), header.begin(), header.end());
  relay.sendPieces(session.controllerConnection, {bytes});

  const std::string failure = "failed:" + KelvarinError::malformedFrame("declared length 8388609 exceeds limit").description();
  ASSERT_TRUE(session.controllerEvents->saw("cancelled"));
  const auto timeline = session.controllerEvents->timeline.values();
  const auto failedAt = std::find(timeline.begin(), timeline.end(), failure);
  ASSERT_NE(failedAt, timeline.end()) << "expected " << failure;
  EXPECT_EQ(std::find(failedAt, timeline.end(), "cancelled") - failedAt, 1) << "cancelled follows the failure";
  ASSERT_EQ(session.controllerEvents->messages.size(), 1u) << "the frame ahead of the bad one is handled";
  EXPECT_EQ(session.controllerEvents->messages.values()[0], sampleMessage("before"));
  // The host learns that its controller is gone.
  EXPECT_TRUE(session.hostEvents->left.waitForCount(1, longWait));
}

TEST_P(RelayClientTransports, ARelayErrorFailsButKeepsTheConnection) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  relay.sendEnvelope(session.controllerConnection, RelayEnvelope(relay::RelayError{.message = "maintenance soon"}));
  ASSERT_TRUE(session.controllerEvents->saw("failed:maintenance soon"));

  // Still connected: what the relay sends next is handled.
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::ControlData{.sessionToken = Text(session.token),
                                                      .payload = jsonOf(sampleMessage("after"))}));
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(1, longWait));
  EXPECT_FALSE(session.controllerEvents->saw("cancelled", 0ms));
}

TEST_P(RelayClientTransports, ASilentRelayIsDeclaredDead) {
  timing.keepAliveInterval = 100ms;
  timing.silenceTimeoutSeconds = 1.0;
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  relay.setSilent(true);

  ASSERT_TRUE(session.hostEvents->saw("failed:中继连接已断开（1 秒无响应）"));
  ASSERT_TRUE(session.hostEvents->saw("cancelled"));
  const auto sent = relay.received(session.hostConnection);
  EXPECT_GE(std::count_if(sent.begin(), sent.end(), kind(RelayKind::keepAlive)), 5) << "keep-alives went out meanwhile";
}

TEST_P(RelayClientTransports, AnsweredKeepAlivesKeepTheRelayAlive) {
  timing.keepAliveInterval = 100ms;
  timing.silenceTimeoutSeconds = 0.5;
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  // Well past the silence limit, counted in keep-alives the relay answered.
  ASSERT_TRUE(relay.waitUntil(
      [&] {
        const auto sent = relay.received(session.hostConnection);
        return std::count_if(sent.begin(), sent.end(), kind(RelayKind::keepAlive)) >= 15;
      },
      longWait));
  for (const auto& state : session.hostEvents->states.values()) EXPECT_FALSE(state.isFailed()) << state;
}

TEST_P(RelayClientTransports, SendsNothingBeforeAPeerJoined) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  session.controller = test::makeController(endpoint(), *session.controllerEvents, session.deviceID, timing);
  // Issued before start(), so they are surely on the queue ahead of the join.
  session.controller->send(sampleMessage("too early"));
  session.controller->sendMedia(test::mediaPacket(1, 1));
  session.controller->start();
  ASSERT_TRUE(session.controllerEvents->saw("ready"));
  session.controller->send(sampleMessage("in time"));

  ASSERT_TRUE(session.hostEvents->control.waitForCount(1, longWait));
  const auto connection = relay.waitForEnvelope(kind(RelayKind::connectToDevice), longWait);
  ASSERT_TRUE(connection);
  const auto sent = relay.received(*connection);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), kind(RelayKind::controlData)), 1);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), kind(RelayKind::mediaData)), 0);
  EXPECT_EQ(session.hostEvents->control.values()[0].second, jsonOf(sampleMessage("in time")));
}

TEST_P(RelayClientTransports, SealsControlBothWaysAndDropsClearMediaOnceEstablished) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));

  // Before a session: clear media is delivered as it is.
  const Bytes clear = test::mediaPacket(7, 1);
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::MediaData{.sessionToken = Text(session.token), .payload = clear}));
  ASSERT_TRUE(session.controllerEvents->media.waitForCount(1, longWait));
  EXPECT_EQ(session.controllerEvents->media.values()[0], clear);

  test::SessionPair keys;
  session.controller->enableEncryption(keys.client);

  // Controller → host: sealed on the wire, opened by the host's keys.
  session.controller->send(sampleMessage("sealed up"));
  ASSERT_TRUE(session.hostEvents->control.waitForCount(1, longWait));
  const Bytes sealedUp = session.hostEvents->control.values()[0].second;
  EXPECT_NE(sealedUp, jsonOf(sampleMessage("sealed up")));
  EXPECT_EQ(keys.host->decryptControl(sealedUp), jsonOf(sampleMessage("sealed up")));

  // Host → controller: the controller opens what the host sealed.
  session.host->sendControlRaw(keys.host->encryptControl(jsonOf(sampleMessage("sealed down"))), session.token);
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(1, longWait));
  EXPECT_EQ(session.controllerEvents->messages.values()[0], sampleMessage("sealed down"));

  // Established: clear media is dropped, sealed media is opened. The sealed packet goes second, so once it
  // is in, the clear one had its chance.
  const Bytes plain = test::mediaPacket(keys.sessionID, 2);
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::MediaData{.sessionToken = Text(session.token), .payload = clear}));
  session.host->sendMediaRaw(keys.host->encryptMedia(plain), session.token);
  ASSERT_TRUE(session.controllerEvents->media.waitForCount(2, longWait));
  EXPECT_EQ(session.controllerEvents->media.values()[1], plain);

  // The controller seals its own media.
  session.controller->sendMedia(plain);
  ASSERT_TRUE(session.hostEvents->multiMedia.waitForCount(1, longWait));
  const Bytes sealedMedia = session.hostEvents->multiMedia.values()[0].second;
  EXPECT_NE(sealedMedia, plain);
  EXPECT_EQ(keys.host->decryptMedia(sealedMedia), plain);

  // A control payload that does not open fails the channel.
  relay.sendEnvelope(session.controllerConnection,
                     RelayEnvelope(relay::ControlData{.sessionToken = Text(session.token),
                                                      .payload = jsonOf(sampleMessage("clear"))}));
  EXPECT_TRUE(session.controllerEvents->saw("failed:control decryption failed"));
  EXPECT_EQ(session.controllerEvents->media.size(), 2u);
}

TEST_P(RelayClientTransports, ReadingPausesAfterTheArmedMessageUntilTheSessionIsInstalled) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  test::SessionPair keys;
  session.controller->pauseReadingAfter(ControlKind::usbAttach);

  // The host's result goes in clear and everything after it sealed, back to back.
  const ControlMessage result = sampleMessage("result"), sealed = ControlMessage::usbDetach(Text("after"));
  session.host->sendControlRaw(jsonOf(result), session.token);
  session.host->sendControlRaw(keys.host->encryptControl(jsonOf(sealed)), session.token);
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(1, longWait));

  // The sealed one waits for the session rather than failing as clear text.
  session.controller->enableEncryption(keys.client);
  ASSERT_TRUE(session.controllerEvents->messages.waitForCount(2, longWait));
  EXPECT_EQ(session.controllerEvents->messages.values(), (std::vector<ControlMessage>{result, sealed}));
  for (const auto& state : session.controllerEvents->states.values()) EXPECT_FALSE(state.isFailed()) << state;

  // Armed once: a second result does not pause again.
  session.host->sendControlRaw(keys.host->encryptControl(jsonOf(result)), session.token);
  session.host->sendControlRaw(keys.host->encryptControl(jsonOf(sealed)), session.token);
  EXPECT_TRUE(session.controllerEvents->messages.waitForCount(4, longWait));
}

TEST_P(RelayClientTransports, ClosingReportsCancelledAndStopsEverything) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  session.controller->close();
  ASSERT_TRUE(session.controllerEvents->saw("cancelled"));
  session.controller->send(sampleMessage("after close"));
  session.controller->sendMedia(test::mediaPacket(1, 9));
  EXPECT_EQ(session.controller->sessionToken(), std::nullopt);

  // The relay sees the controller go, and the host hears of it.
  ASSERT_TRUE(session.hostEvents->left.waitForCount(1, longWait));
  EXPECT_EQ(session.hostEvents->left.values()[0], session.token);
  EXPECT_EQ(session.host->sessionToken(), std::nullopt);
  EXPECT_EQ(session.hostEvents->control.size(), 0u);
  EXPECT_EQ(session.hostEvents->multiMedia.size(), 0u);
  const auto timeline = session.controllerEvents->timeline.values();
  EXPECT_EQ(timeline.back(), "cancelled");
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "cancelled"), 1);
}

TEST_P(RelayClientTransports, TheRelayHangingUpIsTheEndOfInput) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  relay.closeConnection(session.controllerConnection);
  ASSERT_TRUE(session.controllerEvents->saw("cancelled"));
  for (const auto& entry : session.controllerEvents->timeline.values()) EXPECT_FALSE(entry.starts_with("failed:")) << entry;
}

TEST_P(RelayClientTransports, AControllerFailsWhenItsHostLeaves) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  session.host->close();
  ASSERT_TRUE(session.controllerEvents->saw("failed:peer disconnected: host left"));
  EXPECT_EQ(session.controllerEvents->left.values(), (std::vector<std::string>{"host left"}));
  EXPECT_EQ(session.controller->sessionToken(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayClientTransports,
                         ::testing::Values(RelayTransportMode::rawTCP, RelayTransportMode::tls, RelayTransportMode::ws,
                                           RelayTransportMode::wss),
                         [](const ::testing::TestParamInfo<RelayTransportMode>& info) {
                           return std::string(toString(info.param));
                         });

// MARK: Modes, secrets and the registration's details

class RelayClientOnTCP : public ::testing::Test {
 protected:
  void SetUp() override { relay.stun()->setAnswering(false); }
  RelayEndpointSpec endpoint() const { return relay.endpoint(RelayTransportMode::rawTCP); }
  TestRelay relay{test::relayOptions()};
  RelayClientTiming timing = quickTiming();
};

// The one direct path goes to the first peer the owner admitted, not to whichever joined first, and is free
// again once the owner removed that peer, though its room at the relay stays open.
TEST_F(RelayClientOnTCP, MultiPeerPunchesTheFirstAdmittedPeerUntilItIsRemoved) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(join(session, relay, endpoint(), timing));
  const auto another = [&](const std::string& name) {
    auto events = std::make_shared<ClientEvents>();
    auto controller = test::makeController(endpoint(), *events, session.deviceID, timing);
    controller->start();
    EXPECT_TRUE(events->saw("ready")) << name;
    return std::make_pair(controller, events);
  };
  const auto punched = [&](const std::optional<std::string>& token) {
    return test::eventually([&] { return session.host->sessionToken() == token; }, longWait);
  };
  auto [second, secondEvents] = another("second");
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(2, longWait));
  const std::string secondToken = session.hostEvents->joined.values()[1].first;
  EXPECT_NE(secondToken, session.token);
  EXPECT_EQ(session.host->sessionToken(), std::nullopt);

  // The second is let in first: the path is its own, and the first, let in after it, takes nothing.
  session.host->admitPeer("never-joined");
  session.host->admitPeer(secondToken);
  ASSERT_TRUE(punched(secondToken));
  session.host->admitPeer(session.token);
  session.host->peerRemoved("never-joined");
  session.host->queuedSendBytes();  // runs on the client's queue: the calls before it have taken effect
  EXPECT_EQ(session.host->sessionToken(), secondToken);

  // Removed by the owner, though still in its room at the relay: the path is free, and the first, admitted
  // while it was taken, does not take it; the next one admitted does.
  session.host->peerRemoved(secondToken);
  ASSERT_TRUE(punched(std::nullopt));
  auto [third, thirdEvents] = another("third");
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(3, longWait));
  const std::string thirdToken = session.hostEvents->joined.values()[2].first;
  session.host->admitPeer(thirdToken);
  ASSERT_TRUE(punched(thirdToken));

  // A peer that leaves the relay frees it too.
  third->close();
  EXPECT_TRUE(punched(std::nullopt));
  EXPECT_TRUE(session.hostEvents->left.waitForCount(1, longWait));
  second->close();
}

// A peer's candidates wait behind its join, though both came in one read, and nothing goes where they point
// until the owner admits that peer: then it is punched, while one that joined before it and was never admitted
// gets nothing. Once the owner removed the punched peer, the next one admitted is punched.
TEST_F(RelayClientOnTCP, APeersCandidatesArePunchedOnlyOnceItIsAdmitted) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  const test::RawSocket first(SOCK_DGRAM, "127.6.9.9"), owner(SOCK_DGRAM), next(SOCK_DGRAM);
  const auto joinWithCandidate = [&](std::vector<std::pair<std::string, const test::RawSocket*>> peers) {
    Bytes oneWrite;
    for (const auto& [token, socket] : peers) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &length);
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
      for (const Bytes& frame :
           {RelayCodec::encode(RelayEnvelope(relay::PeerJoined{.sessionToken = Text(token), .peerName = Text(token)})),
            RelayCodec::encode(RelayEnvelope(relay::PeerCandidate{
                .sessionToken = Text(token),
                .endpoint = {.host = Text(host), .port = socket->localPort(), .isReflexive = false}}))}) {
        oneWrite.insert(oneWrite.end(), frame.begin(), frame.end());
      }
    }
    relay.sendRaw(session.hostConnection, oneWrite);
  };
  const auto punchedWith = [](const test::RawSocket& socket, const std::string& token) {
    const auto datagram = socket.receiveDatagram(static_cast<int>(longWait.count()));
    return datagram == test::bytesOf("KVPUNCH|" + token);
  };

  joinWithCandidate({{"first", &first}, {"owner", &owner}});
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(2, longWait));
  session.host->admitPeer("owner");
  EXPECT_TRUE(punchedWith(owner, "owner")) << "the candidate read with its join was lost";
  // Admitted while the owner holds the path, the first takes nothing.
  session.host->admitPeer("first");

  session.host->peerRemoved("owner");
  joinWithCandidate({{"next", &next}});
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(3, longWait));
  session.host->admitPeer("next");
  EXPECT_TRUE(punchedWith(next, "next")) << "the path was not free after the owner's removal";
  // Had it been punched, that would have been long before: what the socket holds is read at once.
  EXPECT_EQ(first.receiveDatagram(1), std::nullopt) << "a peer never punched got a datagram";
}

TEST_F(RelayClientOnTCP, ACallbackLeftUnsetIsSkipped) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  auto bare = RelayClient::create(endpoint(), PeerRole::controller, std::nullopt, false, timing);
  bare->configureAsController(session.deviceID, "Bare");
  bare->start();
  ASSERT_TRUE(test::eventually([&] { return bare->sessionToken().has_value(); }, longWait));
  // The host hears of the join on its own connection, possibly after the controller has its token.
  ASSERT_TRUE(session.hostEvents->joined.waitForCount(1, longWait));
  const std::string token = session.hostEvents->joined.values()[0].first;
  bare->send(sampleMessage("from a client without callbacks"));
  session.host->sendControlRaw(jsonOf(sampleMessage("unheard")), token);
  session.host->sendMediaRaw(test::mediaPacket(1, 1), token);
  ASSERT_TRUE(session.hostEvents->control.waitForCount(1, longWait));
  bare->close();
  ASSERT_TRUE(session.hostEvents->left.waitForCount(1, longWait));
}

TEST_F(RelayClientOnTCP, SendsTheSecretDeviceIDAndOwnerTokenItWasGiven) {
  testing::TestRelay::Options options = test::relayOptions();
  options.secret = "relay-secret";
  options.udpPort = std::nullopt;
  TestRelay guarded(options);
  auto events = std::make_shared<ClientEvents>();
  auto host = RelayClient::create(guarded.endpoint(RelayTransportMode::rawTCP), PeerRole::controlled,
                                  std::string("relay-secret"), false, timing);
  events->attach(*host, true);
  host->configureAsHost(std::string("123 456 789"), "Studio Mac", std::string("owner-1"));
  EXPECT_EQ(host->hostOwnerToken(), "owner-1");
  host->start();
  ASSERT_TRUE(events->registered.waitForCount(1, longWait));
  EXPECT_EQ(events->registered.values()[0], "123-456-789");
  EXPECT_EQ(host->hostOwnerToken(), "owner-1");
  const auto connection = guarded.waitForEnvelope(kind(RelayKind::registerHost), longWait);
  ASSERT_TRUE(connection);
  const auto request = guarded.received(*connection).front().get<relay::RegisterHost>();
  EXPECT_EQ(request, (relay::RegisterHost{.deviceID = Text("123 456 789"), .deviceName = "Studio Mac",
                                          .authToken = Text("relay-secret"), .ownerToken = Text("owner-1")}));

  // A wrong secret is refused; the relay keeps the connection and so does the client.
  auto strangerEvents = std::make_shared<ClientEvents>();
  auto stranger = test::makeController(guarded.endpoint(RelayTransportMode::rawTCP), *strangerEvents, "123456789",
                                       timing, std::string("guess"));
  stranger->start();
  ASSERT_TRUE(strangerEvents->saw("failed:unauthorized"));
  EXPECT_FALSE(strangerEvents->saw("cancelled", 0ms));

  // An empty secret is no secret: nothing is sent.
  auto open = RelayClient::create(endpoint(), PeerRole::controller, std::string(), false, timing);
  EXPECT_EQ(open->authToken(), std::nullopt);
  host->close();
  stranger->close();
}

TEST_F(RelayClientOnTCP, RegisteredKeepsTheOwnerTokenWhenNoneComesAndTakesTheUDPPort) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  const std::string owner = session.host->hostOwnerToken();
  for (const std::optional<Text>& token : {std::optional<Text>{}, std::optional<Text>{Text("")}}) {
    relay.sendEnvelope(session.hostConnection,
                       RelayEnvelope(relay::Registered{.deviceID = "111-222-333", .udpRelayPort = 7777, .ownerToken = token}));
  }
  ASSERT_TRUE(session.hostEvents->registered.waitForCount(3, longWait));
  EXPECT_EQ(session.host->hostOwnerToken(), owner);
  EXPECT_EQ(session.host->udpRelayPort(), 7777);
  EXPECT_EQ(session.host->assignedDeviceID(), "111-222-333");
}

TEST_F(RelayClientOnTCP, AnUnknownDeviceIsARelayError) {
  auto events = std::make_shared<ClientEvents>();
  auto controller = test::makeController(endpoint(), *events, "999 999 999", timing);
  controller->start();
  EXPECT_TRUE(events->saw("failed:device not found"));
  controller->close();
}

TEST_F(RelayClientOnTCP, AnUndecodableEnvelopeFailsTheConnection) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startHost(session, relay, endpoint(), timing));
  relay.sendRaw(session.hostConnection, test::frameOf(test::bytesOf(R"({"type":"teleport"})")));
  ASSERT_TRUE(session.hostEvents->saw("cancelled"));
  const auto timeline = session.hostEvents->timeline.values();
  ASSERT_GE(timeline.size(), 2u);
  EXPECT_TRUE(timeline[timeline.size() - 2].starts_with("failed:")) << timeline[timeline.size() - 2];
}

// MARK: Endpoints: normalisation, IPv6, paths, TLS checks and unreachable relays

TEST(RelayClientEndpoint, NormalisesTheEndpointThroughItsCanonicalText) {
  const auto tcp = RelayClient::create(RelayEndpointSpec{.host = "relay.example", .port = 9600,
                                                         .mode = RelayTransportMode::rawTCP, .path = "/custom"},
                                       PeerRole::controller, std::nullopt, false);
  EXPECT_EQ(tcp->endpointSpec().path, "/ws");
  EXPECT_EQ(tcp->remoteDescription(), "relay://relay.example:9600");

  for (const char* text : {"[::1]", "tls://[::1]:9443", "wss://[2001:db8::1]:8443/relay"}) {
    const auto spec = RelayEndpointSpec::parse(text, 9502);
    const auto client = RelayClient::create(spec, PeerRole::controller, std::nullopt, false);
    EXPECT_EQ(client->endpointSpec(), spec) << text;
    EXPECT_EQ(client->relayHost(), spec.host) << "brackets survive: " << text;
    EXPECT_EQ(client->remoteDescription(), spec.urlString());
  }
}

TEST(RelayClientEndpoint, ReachesARelayOnIPv6AndSendsTheWebSocketPath) {
  testing::TestRelay::Options options = test::relayOptions();
  options.bindAddress = "::1";
  options.udpPort = std::nullopt;
  TestRelay relay(options);
  for (const auto mode : {RelayTransportMode::rawTCP, RelayTransportMode::wss}) {
    const auto spec = relay.endpoint(mode, "/custom/path");
    EXPECT_EQ(spec.host, "[::1]");
    auto events = std::make_shared<ClientEvents>();
    auto host = test::makeHost(spec, *events, quickTiming());
    host->start();
    EXPECT_TRUE(events->registered.waitForCount(1, longWait)) << toString(mode);
    host->close();
  }
  const auto connections = relay.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1].requestTarget, "/custom/path");
}

TEST(RelayClientEndpoint, TLSChecksTheNameUnlessTurnedOff) {
  testing::TestRelay::Options options;
  options.certificateFile = test::RelayTestEnvironment::pki().wrongNameCertificateFile();
  options.keyFile = test::RelayTestEnvironment::pki().wrongNameKeyFile();
  options.udpPort = std::nullopt;
  TestRelay wrongName(options);
  for (const auto mode : {RelayTransportMode::tls, RelayTransportMode::wss}) {
    auto strict = std::make_shared<ClientEvents>();
    auto checked = test::makeHost(wrongName.endpoint(mode), *strict, quickTiming());
    checked->start();
    ASSERT_TRUE(strict->states.waitForCount(2, longWait));
    const auto state = strict->states.values()[1];
    ASSERT_TRUE(state.isFailed());
    EXPECT_EQ(state.failureText.find("无法连接中继服务器"), std::string::npos) << "a handshake failure is plain";
    EXPECT_EQ(strict->registered.size(), 0u);
    checked->close();

    auto relaxed = std::make_shared<ClientEvents>();
    auto insecure = test::makeHost(wrongName.endpoint(mode), *relaxed, quickTiming(), std::nullopt, true);
    insecure->start();
    EXPECT_TRUE(relaxed->registered.waitForCount(1, longWait)) << toString(mode);
    insecure->close();
  }
}

TEST(RelayClientEndpoint, AnUnreachableRelayFailsWithItsTextThenCancels) {
  std::uint16_t closed = 0;
  {
    test::RawSocket probe(SOCK_STREAM);
    closed = probe.localPort();
  }
  const std::vector<std::pair<RelayEndpointSpec, std::string>> cases{
      {RelayEndpointSpec{.host = "127.0.0.1", .port = closed, .mode = RelayTransportMode::rawTCP},
       "failed:无法连接中继服务器：Connection refused"},
      {RelayEndpointSpec{.host = "no-such-relay.invalid", .port = 9502, .mode = RelayTransportMode::wss}, ""},
  };
  for (const auto& [spec, text] : cases) {
    auto events = std::make_shared<ClientEvents>();
    auto client = test::makeController(spec, *events, "123-456-789");
    client->start();
    ASSERT_TRUE(events->saw("cancelled")) << spec.urlString();
    const auto timeline = events->timeline.values();
    ASSERT_EQ(timeline.size(), 3u) << spec.urlString();
    EXPECT_EQ(timeline[0], "connecting");
    if (!text.empty()) {
      EXPECT_EQ(timeline[1], text);
    }
    EXPECT_TRUE(timeline[1].starts_with("failed:无法连接中继服务器：")) << timeline[1];
    EXPECT_EQ(timeline[2], "cancelled");
    client->close();
  }
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using test::ClientEvents;
using test::longWait;

TEST(RelayClientLimits, ARelayThatStallsItsHandshakeIsGivenUpAfterTheTimeOut) {
  // TCP is taken (the kernel completes it) and nothing is ever said back.
  test::RawSocket silent(SOCK_STREAM);
  silent.listen(8);
  RelayClientTiming timing;
  timing.connectTimeout = 300ms;
  for (const auto mode : {RelayTransportMode::tls, RelayTransportMode::ws, RelayTransportMode::wss}) {
    SCOPED_TRACE(toString(mode));
    auto events = std::make_shared<ClientEvents>();
    auto client = test::makeController({.host = "127.0.0.1", .port = silent.localPort(), .mode = mode}, *events,
                                       "123-456-789", timing);
    const auto began = std::chrono::steady_clock::now();
    client->start();
    ASSERT_TRUE(events->saw("cancelled"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(events->timeline.values(),
              (std::vector<std::string>{"connecting", "failed:无法连接中继服务器：1 秒内没有完成握手", "cancelled"}));
    client->close();
  }
}

// A host's client on a relay that takes the connection and never reads (until the test does): a small
// receive buffer, so what the kernel holds stays small beside what the client queues.
struct SilentRelay {
  SilentRelay() {
    const int receiveBuffer = 16 * 1024;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    socket.listen(8);
    host = test::makeHost({.host = "127.0.0.1", .port = socket.localPort(), .mode = RelayTransportMode::rawTCP}, *events);
    host->start();
    taken = ::accept(socket.fd(), nullptr, nullptr);
  }
  ~SilentRelay() {
    host->close();
    if (taken >= 0) ::close(taken);
  }
  // Every envelope the client wrote, read until `count` came (or the client stopped writing).
  std::vector<RelayEnvelope> read(std::size_t count) const {
    const timeval limit{5, 0};
    ::setsockopt(taken, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    FrameReader reader;
    std::vector<RelayEnvelope> envelopes;
    std::array<std::uint8_t, 65'536> buffer{};
    while (envelopes.size() < count) {
      const ssize_t n = ::recv(taken, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      reader.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
      while (auto body = reader.next()) envelopes.push_back(RelayEnvelope::fromJson(ByteView(*body)));
    }
    return envelopes;
  }

  // The relay says something to the client.
  void say(const RelayEnvelope& envelope) const {
    const Bytes frame = RelayCodec::encode(envelope);
    ::send(taken, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  // Nothing the client reported means its link failed.
  void expectTheLinkStayed() const {
    for (const auto& entry : events->timeline.values()) {
      EXPECT_FALSE(entry.starts_with("failed") || entry == "cancelled") << entry;
    }
  }

  test::RawSocket socket{SOCK_STREAM};
  std::shared_ptr<ClientEvents> events = std::make_shared<ClientEvents>();
  std::shared_ptr<RelayClient> host;
  int taken = -1;
};

TEST(RelayClientLimits, APeerPastItsShareOfTheSendQueueIsEndedAndTheLinkStays) {
  SilentRelay relay;
  ASSERT_GE(relay.taken, 0);
  auto& host = *relay.host;

  // 20,000 media packets, 24 MB, for one peer: past its 4 MiB media share they are dropped, and it stays.
  const Bytes packet(1'200, 0x5A);
  for (int i = 0; i < 20'000; ++i) host.sendMediaRaw(packet, "watcher");
  EXPECT_LE(host.queuedSendBytes("watcher"), RelayClient::maxQueuedSendMediaBytesPerPeer);
  EXPECT_GT(host.queuedSendBytes("watcher"), 2u * 1024 * 1024);
  EXPECT_EQ(relay.events->left.size(), 0u);

  // Control payloads cannot be dropped: past its 16 MiB share the peer is ended, with the reason, and what
  // waited for it goes. The link stays, and the other peers' frames still queue.
  for (int i = 0; i < 20; ++i) host.sendControlRaw(Bytes(1'000'000, 0x41), "watcher");
  host.sendControlRaw(Bytes(1'000, 0x42), "owner");
  EXPECT_EQ(host.queuedSendBytes("watcher"), 0u);
  EXPECT_GT(host.queuedSendBytes("owner"), 1'000u);
  ASSERT_TRUE(relay.events->leftWithReason.waitForCount(1, longWait));
  EXPECT_EQ(relay.events->leftWithReason.values()[0],
            (std::pair<std::string, std::string>{"watcher", std::string(RelayClient::outboundOverrunReason)}));

  // Peers within their shares (a frame of a million bytes takes 1.33 MB in its envelope) that together pass
  // the link's budget: the one with the most waiting is ended.
  for (int i = 0; i < 12; ++i) host.sendControlRaw(Bytes(1'000'000, 0x43), "mover");
  for (int i = 0; i < 11; ++i) host.sendControlRaw(Bytes(1'000'000, 0x44), "reader");
  for (int i = 0; i < 4; ++i) host.sendControlRaw(Bytes(1'000'000, 0x45), "owner");
  ASSERT_TRUE(relay.events->leftWithReason.waitForCount(2, longWait));
  EXPECT_EQ(relay.events->leftWithReason.values()[1].first, "mover");
  EXPECT_GT(host.queuedSendBytes("reader"), 14'000'000u);
  EXPECT_GT(host.queuedSendBytes("owner"), 5'000'000u);
  EXPECT_LE(host.queuedSendBytes(), SendBudget::maxQueuedBytes);

  // What an ended peer would still be sent is dropped; the link never failed.
  host.sendControlRaw(Bytes(1'000, 0x46), "watcher");
  EXPECT_EQ(host.queuedSendBytes("watcher"), 0u);
  for (const auto& entry : relay.events->timeline.values()) {
    EXPECT_FALSE(entry.starts_with("failed") || entry == "cancelled") << entry;
  }
}

TEST(RelayClientLimits, WhatWaitsForOnePeerHoldsUpNoOtherPeersFrames) {
  SilentRelay relay;
  ASSERT_GE(relay.taken, 0);
  // A hundred large frames for one peer, then one small frame for another, while the relay reads nothing.
  for (int i = 0; i < 100; ++i) relay.host->sendControlRaw(Bytes(20'000, 0x41), "busy");
  relay.host->sendControlRaw(Bytes(100, 0x42), "quiet");
  ASSERT_GT(relay.host->queuedSendBytes(), 1'000'000u);  // after every send above

  const auto envelopes = relay.read(102);
  ASSERT_EQ(envelopes.size(), 102u);
  std::size_t position = 0;
  for (; position < envelopes.size(); ++position) {
    const auto* data = envelopes[position].getIf<relay::ControlData>();
    if (data && data->sessionToken.str() == "quiet") break;
  }
  std::printf("the quiet peer's frame went out %zu of 102 (the registration first)\n", position + 1);
  // Ahead of it only what the socket had taken before it was queued, and the busy peer's frames of its turns.
  EXPECT_LT(position, 16u);
}

TEST(RelayClientLimits, MediaPastTheLinksWholeBudgetIsDroppedAndEndsNobody) {
  SilentRelay relay;
  ASSERT_GE(relay.taken, 0);
  auto& host = *relay.host;
  // Two peers within their shares (twelve frames of a million bytes take 16 MB each in their envelopes) hold
  // nearly all of the link's 32 MiB.
  for (int i = 0; i < 12; ++i) host.sendControlRaw(Bytes(1'000'000, 0x41), "first");
  for (int i = 0; i < 12; ++i) host.sendControlRaw(Bytes(1'000'000, 0x42), "second");
  const std::size_t first = host.queuedSendBytes("first"), second = host.queuedSendBytes("second");
  ASSERT_GT(host.queuedSendBytes(), 31'000'000u);

  // A third peer's media, 3 MB, within its own media share: what passes the link's budget is dropped, and no
  // peer is ended for it.
  const Bytes packet(1'200, 0x5A);
  for (int i = 0; i < 2'000; ++i) host.sendMediaRaw(packet, "watcher");
  const std::size_t watcher = host.queuedSendBytes("watcher");
  std::printf("media queued for the third peer: %zu kB\n", watcher >> 10);
  EXPECT_GT(watcher, 0u);
  EXPECT_LT(watcher, 2'000'000u);
  EXPECT_LE(host.queuedSendBytes(), SendBudget::maxQueuedBytes);
  EXPECT_EQ(host.queuedSendBytes("first"), first);
  EXPECT_EQ(host.queuedSendBytes("second"), second);
  EXPECT_EQ(relay.events->left.size(), 0u);
  relay.expectTheLinkStayed();
}

TEST(RelayClientLimits, WhatWaitsForAPeerGoesWhenTheRelaySaysItLeft) {
  SilentRelay relay;
  ASSERT_GE(relay.taken, 0);
  auto& host = *relay.host;
  for (int i = 0; i < 20; ++i) host.sendControlRaw(Bytes(100'000, 0x41), "gone");
  for (int i = 0; i < 20; ++i) host.sendMediaRaw(Bytes(1'200, 0x5A), "gone");
  host.sendControlRaw(Bytes(100'000, 0x42), "staying");
  const std::size_t before = host.queuedSendBytes();
  ASSERT_GT(host.queuedSendBytes("gone"), 2'000'000u);

  // The relay has nowhere to take it any more: it goes, and the rest stays.
  relay.say(RelayEnvelope(relay::PeerDisconnected{.sessionToken = Text("gone"), .reason = Text("controller left")}));
  ASSERT_TRUE(relay.events->leftWithReason.waitForCount(1, longWait));
  EXPECT_EQ(relay.events->leftWithReason.values()[0], (std::pair<std::string, std::string>{"gone", "controller left"}));
  EXPECT_EQ(host.queuedSendBytes("gone"), 0u);
  EXPECT_GT(host.queuedSendBytes("staying"), 100'000u);
  EXPECT_LT(host.queuedSendBytes(), before - 2'000'000u);
  relay.expectTheLinkStayed();
}

// A message too large for any envelope cannot be sent, and its peer cannot go on without it: the peer is ended,
// the log says why, and the other peers and the link stay.
TEST(RelayClientLimits, AMessageTooLargeForAnEnvelopeEndsItsPeer) {
  RelayLogLines systemLog;
  SilentRelay relay;
  ASSERT_GE(relay.taken, 0);
  auto& host = *relay.host;
  host.sendControlRaw(Bytes(1'000, 0x41), "other");
  host.sendControlRaw(Bytes(1'000, 0x42), "sender");
  host.sendControlRaw(Bytes(6'500'000, 0x43), "sender");  // 8.7 MB once in base64: past an envelope's 8 MiB
  ASSERT_TRUE(relay.events->leftWithReason.waitForCount(1, longWait));
  EXPECT_EQ(relay.events->leftWithReason.values()[0],
            (std::pair<std::string, std::string>{"sender", std::string(RelayClient::unsendableReason)}));
  EXPECT_TRUE(systemLog.has("relay session sender: a message could not be sent \\(.+\\); the session is ended"))
      << systemLog.text();
  // What it would still be sent is dropped; the other peer's messages go on.
  host.sendControlRaw(Bytes(1'000, 0x44), "sender");
  host.sendControlRaw(Bytes(1'000, 0x45), "other");
  std::vector<std::string> relayed;
  for (const auto& envelope : relay.read(4)) {
    if (const auto* data = envelope.getIf<relay::ControlData>()) relayed.push_back(data->sessionToken.str());
  }
  EXPECT_EQ(relayed, (std::vector<std::string>{"other", "sender", "other"}));
  EXPECT_EQ(relay.events->left.size(), 1u);
  relay.expectTheLinkStayed();
}

// Control data of one token, one frame each, in one piece.
Bytes controlFrames(const std::string& token, std::size_t count, std::size_t payloadBytes = 64,
                    RelayKind kind = RelayKind::controlData) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes payload = kind == RelayKind::mediaData ? test::mediaPacket(1, static_cast<std::uint32_t>(i), payloadBytes)
                                                       : Bytes(payloadBytes, 0x30);
    const Bytes frame = kind == RelayKind::mediaData
                            ? RelayCodec::encode(RelayEnvelope(relay::MediaData{.sessionToken = Text(token), .payload = payload}))
                            : RelayCodec::encode(RelayEnvelope(relay::ControlData{.sessionToken = Text(token), .payload = payload}));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

class RelayClientPeers : public RelayClientOnTCP {
 protected:
  // The host's order of what it was handed: the tokens of control data and media, as they came.
  std::shared_ptr<Recorder<std::string>> handedOn = std::make_shared<Recorder<std::string>>();

  // A host that takes `cost` over each message of `slowToken`, as a busy host does.
  void startSlowHost(Session& session, const std::string& slowToken = {}, std::chrono::microseconds cost = {}) {
    session.host = test::makeHost(endpoint(), *session.hostEvents, timing);
    const auto take = [order = handedOn, slowToken, cost](const std::string& token) {
      if (token == slowToken) std::this_thread::sleep_for(cost);
      order->add(token);
    };
    session.host->onMultiPeerControlData = [events = session.hostEvents, take](const std::string& token, ByteView payload) {
      take(token);
      events->control.add({token, Bytes(payload.begin(), payload.end())});
    };
    session.host->onMultiPeerMediaData = [take](const std::string& token, ByteView) { take(token); };
    session.host->start();
    ASSERT_TRUE(session.hostEvents->registered.waitForCount(1, longWait));
    // The newest open connection that registered: a host of an earlier case may have registered before.
    for (const auto& connection : relay.connections()) {
      const auto sent = relay.received(connection.id);
      if (connection.open && std::any_of(sent.begin(), sent.end(), kind(RelayKind::registerHost))) {
        session.hostConnection = connection.id;
      }
    }
    ASSERT_NE(session.hostConnection, 0u);
  }
  std::size_t handedOnFor(const std::string& token) const {
    const auto order = handedOn->values();
    return static_cast<std::size_t>(std::count(order.begin(), order.end(), token));
  }
};

TEST_F(RelayClientPeers, WhatArrivesForEachPeerIsHandedOnInTurns) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startSlowHost(session));
  // Three hundred messages of one peer ahead of one of another, in one piece (one read of the host's).
  Bytes piece = controlFrames("flood", 300);
  const Bytes other = controlFrames("other", 1);
  piece.insert(piece.end(), other.begin(), other.end());
  ASSERT_LT(piece.size(), 60'000u);
  relay.sendPieces(session.hostConnection, {piece});

  ASSERT_TRUE(handedOn->waitForCount(301, longWait));
  const auto order = handedOn->values();
  const auto position = std::find(order.begin(), order.end(), "other") - order.begin();
  // Second when the piece came in one read; else a turn of the flood goes ahead of it for each read before its
  // own (the piece fits a couple of reads), instead of all three hundred.
  EXPECT_LE(position, static_cast<std::ptrdiff_t>(2 * RelayClient::maxMessagesPerTurn + 1))
      << "the other peer's message waited behind " << position << " of the flood's";
}

TEST_F(RelayClientPeers, APeersEnvelopeThatDoesNotReadEndsThatPeerNotTheLink) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(startSlowHost(session));
  // As a relay that forwards a peer's envelopes without reading them would pass them on.
  const std::vector<std::pair<std::string, std::string>> unreadable{
      {"payload", R"({"type":"controlData","sessionToken":"payload","payload":"not base64!"})"},
      {"missing", R"({"type":"mediaData","sessionToken":"missing"})"},
      {"endpoint", R"({"type":"peerCandidate","sessionToken":"endpoint","endpoint":7})"},
  };
  for (const auto& [token, body] : unreadable) {
    relay.sendRaw(session.hostConnection, test::frameOf(test::bytesOf(body)));
    relay.sendPieces(session.hostConnection, {controlFrames(token, 1)});  // its later traffic is dropped
    relay.sendRaw(session.hostConnection, test::frameOf(test::bytesOf(body)));  // and it is not ended twice
  }
  relay.sendPieces(session.hostConnection, {controlFrames("other", 1)});
  ASSERT_TRUE(test::eventually([&] { return handedOnFor("other") == 1; }, longWait));
  ASSERT_EQ(session.hostEvents->leftWithReason.size(), unreadable.size());
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    EXPECT_EQ(session.hostEvents->leftWithReason.values()[i],
              (std::pair<std::string, std::string>{unreadable[i].first, std::string(RelayClient::unreadableEnvelopeReason)}));
    EXPECT_EQ(handedOnFor(unreadable[i].first), 0u);
  }
  for (const auto& entry : session.hostEvents->timeline.values()) {
    EXPECT_FALSE(entry.starts_with("failed") || entry == "cancelled") << entry;
  }
}

TEST_F(RelayClientPeers, APeerSendingFasterThanTheHostTakesItIn) {
  struct Case {
    RelayKind kind;
    bool ended;  // control: the peer is ended; media (its microphone): packets are dropped, the peer stays
  };
  for (const auto& [kindSent, ended] : {Case{RelayKind::controlData, true}, Case{RelayKind::mediaData, false}}) {
    SCOPED_TRACE(toString(kindSent));
    handedOn->clear();
    Session session;
    ASSERT_NO_FATAL_FAILURE(startSlowHost(session, "flood", 100us));
    constexpr std::size_t kSent = 5'000;
    relay.sendPieces(session.hostConnection, {controlFrames("flood", kSent, 64, kindSent)});
    relay.sendPieces(session.hostConnection, {controlFrames("other", 1)});
    ASSERT_TRUE(test::eventually([&] { return handedOnFor("other") == 1; }, longWait));

    if (ended) {
      ASSERT_TRUE(session.hostEvents->leftWithReason.waitForCount(1, longWait));
      EXPECT_EQ(session.hostEvents->leftWithReason.values()[0],
                (std::pair<std::string, std::string>{"flood", std::string(RelayClient::inboundOverrunReason)}));
      // From then on its traffic is dropped, and the relay's word of its departure is not passed on again.
      const std::size_t before = handedOnFor("flood");
      relay.sendPieces(session.hostConnection, {controlFrames("flood", 10)});
      relay.sendEnvelope(session.hostConnection,
                         RelayEnvelope(relay::PeerDisconnected{.sessionToken = Text("flood"), .reason = Text("gone")}));
      relay.sendPieces(session.hostConnection, {controlFrames("other", 1)});
      ASSERT_TRUE(test::eventually([&] { return handedOnFor("other") == 2; }, longWait));
      EXPECT_EQ(handedOnFor("flood"), before);
      EXPECT_EQ(session.hostEvents->left.size(), 1u);
    } else {
      // A control message of the peer's after its media is handed on once all that media was handed on or
      // dropped: at most 64 of its packets waited at a time, so most of them were dropped.
      relay.sendPieces(session.hostConnection, {controlFrames("flood", 1)});
      ASSERT_TRUE(test::eventually([&] { return session.hostEvents->control.size() == 2; }, longWait));
      const std::size_t mediaHandedOn = handedOnFor("flood") - 1;
      std::printf("microphone packets handed on: %zu of %zu\n", mediaHandedOn, kSent);
      EXPECT_GT(mediaHandedOn, 0u);
      EXPECT_LT(mediaHandedOn, kSent / 4);
      EXPECT_EQ(session.hostEvents->left.size(), 0u);
    }
    EXPECT_LT(handedOnFor("flood"), kSent) << "the host kept up: nothing was shown";
    for (const auto& entry : session.hostEvents->timeline.values()) {
      EXPECT_FALSE(entry.starts_with("failed") || entry == "cancelled") << entry;
    }
  }
}

// MARK: Reading the relay

// Through a relay that does not pace, one session sends faster than the host takes it in, in messages of
// 1.5 kB that a read of the host's brings some sixty of and a turn hands on 32 of: only the host's own reads hold
// it back. The host reads while less than 1 MiB waits for its turn, so the rest waits at the relay, and the
// session, never near its 1,024 waiting messages, loses nothing and stays.
TEST(RelayClientReads, ASessionFasterThanTheHostWaitsAtTheRelayForTheHostsReads) {
  auto options = test::relayOptions();
  options.recordEnvelopes = false;
  options.pace = false;
  TestRelay relay{options};
  relay.stun()->setAnswering(false);
  auto events = std::make_shared<ClientEvents>();
  auto host = test::makeHost(relay.endpoint(RelayTransportMode::rawTCP), *events, quickTiming());
  constexpr std::uint32_t kMessages = 6'000;
  std::atomic<std::uint32_t> taken{0}, outOfOrder{0};
  host->onMultiPeerControlData = [&](const std::string&, ByteView payload) {
    std::this_thread::sleep_for(200us);  // a busy host
    if (payload.size() < 4 || BigEndian::read32(payload.data()) != taken) ++outOfOrder;
    ++taken;
  };
  host->start();
  ASSERT_TRUE(events->registered.waitForCount(1, longWait));
  test::RawRelayController flooder(relay, events->registered.values()[0]);
  ASSERT_FALSE(flooder.token.empty());
  ASSERT_TRUE(events->joined.waitForCount(1, longWait));

  Bytes all;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    Bytes payload(1'500, 0x41);
    BigEndian::write32(payload.data(), i);
    const Bytes frame =
        RelayCodec::encode(RelayEnvelope(relay::ControlData{.sessionToken = Text(flooder.token), .payload = payload}));
    all.insert(all.end(), frame.begin(), frame.end());
  }
  flooder.socket.write(all);

  std::size_t mostAtTheRelay = 0;
  EXPECT_TRUE(test::eventually([&] {
    mostAtTheRelay = std::max(mostAtTheRelay, relay.backlog().queuedBytes);
    return taken == kMessages || events->left.size() > 0;
  }, longWait));
  std::printf("%u of %u messages taken in; at most %zu kB waited at the relay\n", taken.load(), kMessages,
              mostAtTheRelay >> 10);
  EXPECT_EQ(taken, kMessages);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(events->left.size(), 0u) << "the session was ended";
  EXPECT_GT(mostAtTheRelay, 2u * 1024 * 1024) << "the host read everything the relay had";
  host->close();
}

}  // namespace
}  // namespace kelvarin
