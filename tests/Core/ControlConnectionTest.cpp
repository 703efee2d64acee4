#include "KelvarinCore/ControlConnection.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/SystemLog.h"
#include "TransportTestSupport.h"

namespace kelvarin {
namespace {

using test::bytesOf;
using test::frameOf;
using test::RawSocket;
using test::Recorder;
using State = ControlConnection::State;

ControlMessage ping(std::uint64_t sequence) { return ControlMessage::ping(TimingProbe{sequence, 1000 + sequence, {}}); }

AuthResult acceptedResult(std::uint32_t sessionID) {
  AuthResult result;
  result.accepted = true;
  result.grantedAccess = AccessMode::fullControl;
  result.sessionID = sessionID;
  result.hostCapabilities.codecs = {VideoCodec::h264};  // what a reader fills in for an empty list
  return result;
}

// The JSON of `message`, padded with trailing spaces (still valid JSON) to exactly `size` bytes.
Bytes paddedJson(const ControlMessage& message, std::size_t size) {
  std::string text = message.toJson();
  text.resize(size, ' ');
  return bytesOf(text);
}

// A control server on loopback whose incoming connections are started at once and recorded.
class ControlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A log line being written on another queue may still reach the sink after it was replaced.
    SystemLog::setSink([add = logLines.adder()](SystemLog::Level, std::string_view subsystem, std::string_view category,
                                                std::string_view message) {
      add(std::string(subsystem) + "/" + std::string(category) + ": " + std::string(message));
    });
    server = ControlServer::create(0, "127.0.0.1");
    server->onConnection = [this](const std::shared_ptr<ControlConnection>& connection) {
      ControlConnection* raw = connection.get();
      connection->onMessage = [this, raw](const ControlMessage& message) {
        serverMessages.add(message);
        if (onServerMessage) onServerMessage(*raw, message);
      };
      connection->onStateChange = [this](const State& state) { serverStates.add(state); };
      connections.add(connection);
      connection->start();
    };
    server->start();
    port = *server->port();
  }

  void TearDown() override {
    for (const auto& connection : connections.values()) connection->close();
    for (const auto& client : clients) client->close();
    server->stop();
    server->queue()->sync([] {});
    for (const auto& client : clients) client->queue()->sync([] {});
    SystemLog::setSink({});
  }

  // The server's side of a connection from `peer`, which never reads. Its receive buffer is fixed and
  // small: otherwise the kernel may let it grow to tens of megabytes on loopback, and the bytes it takes
  // would never reach our queue.
  std::shared_ptr<ControlConnection> serverSideOfNonReader(RawSocket& peer) {
    const int receiveBuffer = 16 * 1024;
    EXPECT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
    EXPECT_TRUE(peer.connect(port));
    auto connection = serverConnection();
    EXPECT_TRUE(serverStates.waitForCount(2));
    return connection;
  }

  // The server's side of a connection from `peer`, which has logged in with `keys`.
  std::shared_ptr<ControlConnection> loggedInServerSide(RawSocket& peer, const test::SessionPair& keys) {
    EXPECT_TRUE(peer.connect(port));
    auto connection = serverConnection();
    EXPECT_TRUE(serverStates.waitForCount(2));
    connection->enableEncryption(keys.host);
    return connection;
  }

  // An outgoing connection to the server whose reports go to the shared client recorders.
  std::shared_ptr<ControlConnection> connectClient() {
    auto client = ControlConnection::outgoing("127.0.0.1", port);
    client->onMessage = [this](const ControlMessage& message) { clientMessages.add(message); };
    client->onStateChange = [this](const State& state) { clientStates.add(state); };
    clients.push_back(client);
    client->start();
    return client;
  }

  std::shared_ptr<ControlConnection> serverConnection(std::size_t index = 0) {
    EXPECT_TRUE(connections.waitForCount(index + 1));
    return connections.values().at(index);
  }

  // Waits for the server side to fail and then report cancelled; returns the failure text.
  std::string serverFailureText() {
    EXPECT_TRUE(serverStates.waitForCount(4));  // connecting, ready, failed, cancelled
    const auto states = serverStates.values();
    if (states.size() < 4) return {};
    EXPECT_TRUE(states[2].isFailed()) << states[2];
    EXPECT_EQ(states[3], State::cancelled());
    return states[2].failureText;
  }

  std::shared_ptr<ControlServer> server;
  std::uint16_t port = 0;
  Recorder<std::shared_ptr<ControlConnection>> connections;
  Recorder<ControlMessage> serverMessages;
  Recorder<State> serverStates;
  Recorder<std::string> logLines;
  Recorder<ControlMessage> clientMessages;
  Recorder<State> clientStates;
  std::function<void(ControlConnection&, const ControlMessage&)> onServerMessage;
  std::vector<std::shared_ptr<ControlConnection>> clients;
};

TEST_F(ControlTransportTest, HandshakeInClearThenSealedMessagesBothWays) {
  test::SessionPair keys;
  onServerMessage = [&](ControlConnection& connection, const ControlMessage& message) {
    if (message != ping(1)) return;
    // The result in clear, then everything sealed: even a message queued right behind it.
    connection.sendPlaintextThenEnableEncryption(ControlMessage::authResult(acceptedResult(keys.sessionID)), keys.host);
    connection.send(ControlMessage::stopStream());
  };
  auto connection = ControlConnection::outgoing("127.0.0.1", port);
  ControlConnection* client = connection.get();
  connection->onMessage = [this, client, &keys](const ControlMessage& message) {
    if (message.kind() == ControlKind::authResult) client->enableEncryption(keys.client);
    clientMessages.add(message);
  };
  connection->onStateChange = [this](const State& state) { clientStates.add(state); };
  clients.push_back(connection);
  connection->start();
  connection->send(ping(1));  // queued while connecting, sent once ready

  ASSERT_TRUE(clientMessages.waitForCount(2));
  EXPECT_EQ(clientMessages.values()[0], ControlMessage::authResult(acceptedResult(keys.sessionID)));
  EXPECT_EQ(clientMessages.values()[1], ControlMessage::stopStream());

  connection->send(ping(2));
  ASSERT_TRUE(serverMessages.waitForCount(2));
  EXPECT_EQ(serverMessages.values(), (std::vector<ControlMessage>{ping(1), ping(2)}));
  EXPECT_EQ(clientStates.values(), (std::vector<State>{State::connecting(), State::ready()}));
  EXPECT_EQ(serverStates.values(), (std::vector<State>{State::connecting(), State::ready()}));
  EXPECT_EQ(connection->remoteDescription(), "127.0.0.1:" + std::to_string(port));
  connection->close();
  connection->queue()->sync([] {});
}

// Where the lines of the test below that the transport does not write go: the system log, as a component of
// the same process writes its peers' lines there.
Recorder<std::string>& probeLines() {
  static Recorder<std::string> lines;
  return lines;
}
void toProbeLines(std::string_view line) { probeLines().add(std::string(line)); }

// The transport's lines a peer causes draw on the budget of every line peers cause in the system log: once
// connections from ever new addresses with a bad frame each have spent what is not kept for other kinds'
// parts, another component's lines there get their part and nothing beyond it.
TEST_F(ControlTransportTest, ItsPeersLinesDrawOnTheBudgetOfEveryLinePeersCauseInTheSystemLog) {
  Bytes header(4);
  BigEndian::write32(header.data(), 0x7FFF'FFFF);
  const auto failures = [&] {
    const auto states = serverStates.values();
    return std::count_if(states.begin(), states.end(), [](const State& s) { return s.kind == State::Case::failed; });
  };
  const auto linesFrom = [&](const std::string& address) {
    const auto lines = logLines.values();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find("error from " + address + ":") != std::string::npos; });
  };
  // The process's budget runs in intervals of its own clock: an attempt across the end of one starts over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string heldBack;
    for (int i = 0; i < 2 * static_cast<int>(PeerLog::maxLines) && heldBack.empty(); ++i) {
      const std::string address = test::freshLoopbackAddress();
      const auto failed = failures();
      RawSocket peer(SOCK_STREAM, address.c_str());
      ASSERT_TRUE(peer.connect(port));
      peer.write(header);
      ASSERT_TRUE(test::eventually([&] { return failures() > failed; }));
      // The line is written, or held back, before the failure is reported.
      if (linesFrom(address) == 0) heldBack = address;
    }
    ASSERT_FALSE(heldBack.empty()) << "the transport's lines were never held back";
    probeLines().clear();
    const std::string kind = "probe " + std::to_string(attempt);
    for (std::size_t i = 0; i <= PeerLog::kindPartLines; ++i) {
      PeerLog::process().write({PeerLog::Destination::systemLog, &toProbeLines}, kind, "10.200.0." + std::to_string(i),
                               kind + " line " + std::to_string(i));
    }
    if (linesFrom(heldBack) > 0) continue;  // told: a new interval began meanwhile
    EXPECT_EQ(probeLines().values().size(), PeerLog::kindPartLines) << "past its part, the line found the rest spent";
    // Once the interval is over, what it held back is told, and the transport's lines have their budget again
    // for whatever runs next in this process.
    EXPECT_TRUE(test::eventually(
        [&] {
          PeerLog::process().flush();
          return linesFrom(heldBack) > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)));
    return;
  }
  FAIL() << "every attempt crossed the end of an interval";
}

TEST_F(ControlTransportTest, WireCarriesClearResultThenSealedFramesAndRefusesClearOnesAfter) {
  test::SessionPair keys;
  onServerMessage = [&](ControlConnection& connection, const ControlMessage&) {
    connection.sendPlaintextThenEnableEncryption(ControlMessage::authResult(acceptedResult(keys.sessionID)), keys.host);
    connection.send(ping(7));
  };
  RawSocket peer(SOCK_STREAM, test::freshLoopbackAddress().c_str());
  ASSERT_TRUE(peer.connect(port));
  peer.write(frameOf(bytesOf(ping(1).toJson())));

  const Bytes clear = peer.readFrameBody();
  EXPECT_EQ(ControlMessage::fromJson(ByteView(clear)), ControlMessage::authResult(acceptedResult(keys.sessionID)));
  const Bytes sealed = peer.readFrameBody();
  ASSERT_FALSE(sealed.empty());
  EXPECT_THROW(ControlMessage::fromJson(ByteView(sealed)), std::exception);
  EXPECT_EQ(ControlMessage::fromJson(ByteView(keys.client->decryptControl(sealed))), ping(7));

  // A clear frame after the keys are in fails at opening.
  peer.write(frameOf(bytesOf(ping(2).toJson())));
  const std::string failure = serverFailureText();
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(serverMessages.values(), std::vector<ControlMessage>{ping(1)});
  ASSERT_TRUE(logLines.waitForCount(1));
  EXPECT_EQ(logLines.values()[0], "com.kelvarin.core/transport: control framing/decrypt error from " +
                                     serverConnection()->remoteDescription() + ": " + failure);
}

// The client handles the authentication result on its own thread, after the connection has already
// received the sealed frames behind it (one write, so one read): they wait until the owner says how
// to read them, and so does the peer's close that came with them.
TEST_F(ControlTransportTest, ReadingPausedAfterTheResultResumesWithWhatTheOwnerInstalls) {
  test::SessionPair keys;
  struct Case {
    std::string name;
    bool accepted;
  };
  for (const Case& c : {Case{"accepted: the frames behind are sealed", true},
                        Case{"refused: the frames behind stay clear", false}}) {
    SCOPED_TRACE(c.name);
    RawSocket listener(SOCK_STREAM);
    listener.listen(1);
    auto connection = ControlConnection::outgoing("127.0.0.1", listener.localPort());
    Recorder<ControlMessage> messages;
    Recorder<State> states;
    connection->onMessage = [&messages](const ControlMessage& message) { messages.add(message); };
    connection->onStateChange = [&states](const State& state) { states.add(state); };
    connection->pauseReadingAfter(ControlKind::authResult);
    connection->start();
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    AuthResult result = acceptedResult(keys.sessionID);
    result.accepted = c.accepted;
    Bytes stream = frameOf(bytesOf(ping(1).toJson()));
    const Bytes resultFrame = frameOf(bytesOf(ControlMessage::authResult(result).toJson()));
    const Bytes after = c.accepted ? frameOf(keys.host->encryptControl(bytesOf(ping(2).toJson())))
                                   : frameOf(bytesOf(ping(2).toJson()));
    for (const Bytes* part : {&resultFrame, &after}) stream.insert(stream.end(), part->begin(), part->end());
    ASSERT_EQ(::send(accepted, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
    ::close(accepted);

    // The owner's thread sees the result, then decides.
    ASSERT_TRUE(messages.waitForCount(2));
    EXPECT_EQ(messages.values()[1], ControlMessage::authResult(result));
    if (c.accepted) {
      connection->enableEncryption(keys.client);
    } else {
      connection->resumeReading();
    }
    ASSERT_TRUE(messages.waitForCount(3));
    ASSERT_TRUE(states.waitForCount(3));
    EXPECT_EQ(messages.values()[2], ping(2));
    EXPECT_EQ(states.values(), (std::vector<State>{State::connecting(), State::ready(), State::cancelled()}));
    connection->close();
    connection->queue()->sync([] {});
  }
}

TEST_F(ControlTransportTest, FramesSplitAtEveryByteBoundaryArriveWhole) {
  const std::vector<ControlMessage> sent{ping(1), ControlMessage::stopStream(), ping(3)};
  Bytes stream;
  for (const auto& message : sent) {
    const Bytes frame = frameOf(bytesOf(message.toJson()));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(port));
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    peer.write(ByteView(stream).first(split));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets the first part be read on its own
    peer.write(ByteView(stream).subspan(split));
  }
  const std::size_t expected = sent.size() * (stream.size() + 1);
  ASSERT_TRUE(serverMessages.waitForCount(expected));
  const auto received = serverMessages.values();
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], sent[i % sent.size()]) << "message " << i;
  EXPECT_EQ(serverStates.size(), 2u);  // connecting, ready: nothing failed
}

// The connections a server accepts share its queue. One peer's read full of small messages (here about a
// thousand, sent while the queue was busy) does not keep another peer's message waiting until all of them
// are delivered: after a few dozen the other connection has its turn.
TEST_F(ControlTransportTest, APeersReadFullOfMessagesLetsAnotherPeersMessageIn) {
  RawSocket flooder(SOCK_STREAM);
  ASSERT_TRUE(flooder.connect(port));
  const auto flooded = serverConnection(0);
  RawSocket other(SOCK_STREAM);
  ASSERT_TRUE(other.connect(port));
  ASSERT_TRUE(connections.waitForCount(2));
  ASSERT_TRUE(serverStates.waitForCount(4));  // both connecting, then ready

  // The first flood message holds the queue until the other peer's message is in its socket.
  std::mutex mutex;
  std::condition_variable changed;
  bool floodBegun = false, otherSent = false;
  // The hook holds this test's locals: however the test ends, a hook that waits is let go on and the hook
  // removed (once the queue has finished with it) before they go.
  struct Unhook {
    std::function<void()> run;
    ~Unhook() { run(); }
  } unhook{[&] {
    {
      std::lock_guard guard(mutex);
      otherSent = true;
      changed.notify_all();
    }
    server->queue()->sync([this] { onServerMessage = nullptr; });
  }};
  onServerMessage = [&](ControlConnection& connection, const ControlMessage&) {
    if (&connection != flooded.get()) return;
    std::unique_lock lock(mutex);
    if (floodBegun) return;
    floodBegun = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return otherSent; });
  };
  Bytes flood;
  std::uint64_t floodCount = 0;
  while (flood.size() < 60'000) {
    const Bytes frame = frameOf(bytesOf(ping(floodCount++).toJson()));
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  // Written whole while the queue is held, so that one read takes all of it.
  std::promise<void> written;
  server->queue()->async([&written] { written.get_future().wait(); });
  flooder.write(flood);
  written.set_value();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return floodBegun; }));
  }
  constexpr std::uint64_t kOther = 1'000'000;
  other.write(frameOf(bytesOf(ping(kOther).toJson())));
  {
    std::lock_guard guard(mutex);
    otherSent = true;
    changed.notify_all();
  }
  ASSERT_TRUE(serverMessages.waitForCount(floodCount + 1));
  const auto received = serverMessages.values();
  const auto at = std::find(received.begin(), received.end(), ping(kOther));
  ASSERT_NE(at, received.end());
  const auto before = static_cast<std::size_t>(at - received.begin());
  std::printf("the other peer's message came after %zu of the flood's %llu\n", before,
              static_cast<unsigned long long>(floodCount));
  EXPECT_LE(before, 4 * ControlConnection::maxMessagesPerTurn);
  EXPECT_GT(floodCount, 8 * ControlConnection::maxMessagesPerTurn) << "the flood is more than a few turns";
}

TEST_F(ControlTransportTest, ClearFramesAreLimitedTo8KiBAndTheHeaderFailsBeforeItsBody) {
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(port));
  const Bytes atLimit = frameOf(paddedJson(ping(1), ControlConnection::maxUnencryptedBodyBytes));
  peer.write(atLimit);
  ASSERT_TRUE(serverMessages.waitForCount(1));
  // One byte over: fails on the header alone, split across two reads, without waiting for the body.
  Bytes header(4);
  BigEndian::write32(header.data(), ControlConnection::maxUnencryptedBodyBytes + 1);
  peer.write(ByteView(header).first(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  peer.write(ByteView(header).subspan(2));
  EXPECT_EQ(serverFailureText(), "malformed control frame: declared length 8193 exceeds limit");
  EXPECT_EQ(serverMessages.values(), std::vector<ControlMessage>{ping(1)});
}

TEST_F(ControlTransportTest, SealedFramesMayUseTheWholeFrameLimit) {
  test::SessionPair keys;
  onServerMessage = [&](ControlConnection& connection, const ControlMessage& message) {
    if (message == ping(1)) connection.enableEncryption(keys.host);
  };
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(port));
  peer.write(frameOf(bytesOf(ping(1).toJson())));
  ASSERT_TRUE(serverMessages.waitForCount(1));

  constexpr std::size_t frameLimit = 8'388'608;
  const Bytes sealedAtLimit =
      keys.client->encryptControl(paddedJson(ping(2), frameLimit - CryptoSession::controlOverheadByteCount));
  ASSERT_EQ(sealedAtLimit.size(), frameLimit);
  peer.write(frameOf(sealedAtLimit));
  ASSERT_TRUE(serverMessages.waitForCount(2));
  EXPECT_EQ(serverMessages.values()[1], ping(2));

  Bytes header(4);
  BigEndian::write32(header.data(), frameLimit + 1);
  peer.write(header);
  EXPECT_EQ(serverFailureText(), "malformed control frame: declared length 8388609 exceeds limit");
}

TEST_F(ControlTransportTest, BadFramesDeliverWhatCameBeforeThenFailTheConnection) {
  test::SessionPair keys;
  const std::vector<std::pair<std::string, Bytes>> cases{
      {"empty body", Bytes{}},
      {"unknown type", bytesOf(R"({"type":"teleport","payload":{}})")},
      {"sealed before keys", keys.client->encryptControl(bytesOf(ping(9).toJson()))},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    serverStates.clear();
    serverMessages.clear();
    RawSocket peer(SOCK_STREAM);
    ASSERT_TRUE(peer.connect(port));
    Bytes stream = frameOf(bytesOf(ping(1).toJson()));
    const Bytes bad = frameOf(body);
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes after = frameOf(bytesOf(ping(2).toJson()));
    stream.insert(stream.end(), after.begin(), after.end());
    peer.write(stream);  // one write: the good frame ahead of the bad one still arrives
    EXPECT_FALSE(serverFailureText().empty());
    EXPECT_EQ(serverMessages.values(), std::vector<ControlMessage>{ping(1)});
  }
}

TEST_F(ControlTransportTest, PeerCloseReportsCancelledAndALaterCloseReportsItAgain) {
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(port));
  auto connection = serverConnection();
  ASSERT_TRUE(serverStates.waitForCount(2));
  peer.close();
  ASSERT_TRUE(serverStates.waitForCount(3));
  connection->close();
  ASSERT_TRUE(serverStates.waitForCount(4));
  server->queue()->sync([] {});
  EXPECT_EQ(serverStates.values(),
            (std::vector<State>{State::connecting(), State::ready(), State::cancelled(), State::cancelled()}));
}

// What a peer's read of the stream ends with: its end (0), or the error the kernel gives (a reset).
struct StreamEnd {
  ssize_t result = 0;
  int error = 0;
};

StreamEnd readUntilEnd(const RawSocket& peer) {
  // The peer's own limit on a read is 2 s; a loaded machine may take longer to get to our side's end.
  pollfd entry{.fd = peer.fd(), .events = POLLIN, .revents = 0};
  ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(test::waitLimit).count()));
  std::uint8_t byte = 0;
  const ssize_t result = ::recv(peer.fd(), &byte, 1, 0);
  return {result, result < 0 ? errno : 0};
}

// Bytes the peer sent that the other side has not acknowledged yet.
int unacknowledged(const RawSocket& peer) {
  int bytes = -1;
  ::ioctl(peer.fd(), SIOCOUTQ, &bytes);
  return bytes;
}

// The most a TCP socket's sending buffer grows to (the last of net.ipv4.tcp_wmem).
std::size_t maxTcpSendBuffer() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, usual = 0, most = 4 * 1024 * 1024;
  limits >> least >> usual >> most;
  return most;
}

// The server side closes a connection whose peer is slow to read and has just sent a frame that nobody has
// read yet (reading is paused here, as it is in effect when the close runs before the queue looks at the
// socket again). The peer still gets every frame queued before the close, then the end of the stream, and
// what it sends after that is taken in silence: never a reset instead of the end, which Linux sends when
// a socket is closed with unread data or data reaches it after it was closed.
TEST_F(ControlTransportTest, CloseSendsTheLastFramesThenEndsTheStreamThoughThePeerStillSends) {
  RawSocket peer(SOCK_STREAM);
  auto connection = serverSideOfNonReader(peer);
  test::SessionPair keys;  // logged in: frames beyond what the kernel holds may wait in the queue
  connection->enableEncryption(keys.host);
  const auto sealedFrame = [&](const ControlMessage& message) {
    return frameOf(keys.client->encryptControl(bytesOf(message.toJson())));
  };
  connection->pauseReadingAfter(ControlKind::ping);
  peer.write(sealedFrame(ping(1)));
  ASSERT_TRUE(serverMessages.waitForCount(1));
  peer.write(sealedFrame(ping(2)));
  ASSERT_TRUE(test::eventually([&] { return unacknowledged(peer) == 0; }));

  // More than the kernel ever takes for a peer that reads nothing: the sending buffer grows while the frames
  // go out, up to the most TCP gives one socket, so some frames stay in the queue however it has grown.
  const int frameCount = 16 + static_cast<int>(maxTcpSendBuffer() / 60'000);
  for (int i = 0; i < frameCount; ++i) connection->send(ControlMessage::error(std::string(60'000, 'a' + i % 26)));
  ASSERT_GT(connection->queuedWriteBytes(), 0u) << "all of " << frameCount << " frames fitted in the kernel's buffers";
  connection->close();
  ASSERT_TRUE(serverStates.waitForCount(3));
  EXPECT_EQ(serverStates.values()[2], State::cancelled());

  for (int i = 0; i < frameCount; ++i) {
    const Bytes header = peer.readExactly(4);
    ASSERT_EQ(header.size(), 4u) << "frame " << i << " of " << frameCount << " never came";
    const Bytes body = peer.readExactly(BigEndian::read32(header.data()));
    ASSERT_EQ(body.size(), BigEndian::read32(header.data())) << "frame " << i << " of " << frameCount << " was cut";
    EXPECT_EQ(ControlMessage::fromJson(ByteView(keys.client->decryptControl(body))),
              ControlMessage::error(std::string(60'000, 'a' + i % 26)));
  }
  const StreamEnd end = readUntilEnd(peer);
  EXPECT_EQ(end.result, 0) << "the stream ended with " << std::strerror(end.error);
  // The peer goes on sending, as a client does that has not looked yet: no reset comes back (the first
  // send would bring it, the second fail).
  for (const std::uint64_t sequence : {3, 4}) {
    const Bytes frame = sealedFrame(ping(sequence));
    EXPECT_EQ(::send(peer.fd(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
  }
  EXPECT_EQ(serverMessages.size(), 1u);
  EXPECT_EQ(serverStates.size(), 3u);
}

// A logged-in peer that never ends its side is let go of after a while: the socket is closed, and what it
// sends from then on is answered with a reset.
TEST_F(ControlTransportTest, AClosedConnectionStopsWaitingForAPeerThatNeverEnds) {
  RawSocket peer(SOCK_STREAM);
  test::SessionPair keys;
  auto connection = loggedInServerSide(peer, keys);
  connection->close();
  ASSERT_EQ(readUntilEnd(peer).result, 0);
  const auto sendFails = [&] {
    const std::uint8_t byte = 0;
    return ::send(peer.fd(), &byte, 1, MSG_NOSIGNAL) < 0;
  };
  EXPECT_TRUE(test::eventually(sendFails, test::waitLimit, std::chrono::milliseconds(20)));
}

// A program about to exit does not wait for its peers' ends: each closed connection closes its socket as
// soon as its last frames are out.
TEST_F(ControlTransportTest, AnExitingProgramClosesOnceTheLastFramesAreOut) {
  RawSocket peer(SOCK_STREAM);
  test::SessionPair keys;
  auto connection = loggedInServerSide(peer, keys);
  connection->send(ping(7));
  connection->close();
  ASSERT_TRUE(serverStates.waitForCount(3));
  EXPECT_TRUE(ControlConnection::finishOrderlyEnds(ControlConnection::maxOrderlyEndWait / 2));
  EXPECT_EQ(ControlMessage::fromJson(ByteView(keys.client->decryptControl(peer.readFrameBody()))), ping(7));
  EXPECT_EQ(readUntilEnd(peer).result, 0);
}

// A logged-in peer that ends its side before it has read what we queued still reads all of it, whether its
// end comes before our close or while the frames wait after it.
TEST_F(ControlTransportTest, ThePeersEndBeforeItReadsLosesNoneOfTheFramesQueuedForIt) {
  for (const bool endsBeforeClose : {true, false}) {
    SCOPED_TRACE(endsBeforeClose ? "the peer ends first" : "the peer ends after the close");
    serverStates.clear();
    connections.clear();
    RawSocket peer(SOCK_STREAM);
    auto connection = serverSideOfNonReader(peer);
    test::SessionPair keys;
    connection->enableEncryption(keys.host);
    // More than the kernel's send buffer may grow to on its own (4 MB).
    constexpr int frameCount = 100;
    const auto frame = [](int i) { return ControlMessage::error(std::string(60'000, 'a' + i % 26)); };
    for (int i = 0; i < frameCount; ++i) connection->send(frame(i));
    ASSERT_GT(connection->queuedWriteBytes(), 0u) << "every frame fitted in the kernel's buffers";

    if (endsBeforeClose) {
      ::shutdown(peer.fd(), SHUT_WR);
      ASSERT_TRUE(serverStates.waitForCount(3));  // the peer's end, reported
      connection->close();
    } else {
      connection->close();
      ASSERT_TRUE(serverStates.waitForCount(3));  // our close, reported
      ::shutdown(peer.fd(), SHUT_WR);
      // Our side has the peer's end, and its queue has looked at the socket since.
      ASSERT_TRUE(test::eventually([&] { return unacknowledged(peer) == 0; }));
      server->queue()->sync([] {});
      server->queue()->sync([] {});
    }
    for (int i = 0; i < frameCount; ++i) {
      const Bytes body = peer.readFrameBody();
      ASSERT_FALSE(body.empty()) << "frame " << i << " of " << frameCount << " never came";
      EXPECT_EQ(ControlMessage::fromJson(ByteView(keys.client->decryptControl(body))), frame(i));
    }
    const StreamEnd end = readUntilEnd(peer);
    EXPECT_EQ(end.result, 0) << "the stream ended with " << std::strerror(end.error);
  }
}

// With nothing queued our end goes out with the close: the peer reads it while the connection still waits
// for the peer's own end, so what the peer sends after it is taken in silence, not reset.
TEST_F(ControlTransportTest, WithNothingQueuedTheCloseEndsTheStreamAtOnce) {
  RawSocket peer(SOCK_STREAM);
  test::SessionPair keys;
  auto connection = loggedInServerSide(peer, keys);
  connection->close();
  const StreamEnd end = readUntilEnd(peer);
  ASSERT_EQ(end.result, 0) << "the stream ended with " << std::strerror(end.error);
  for (const std::uint64_t sequence : {1, 2}) {
    const Bytes frame = frameOf(keys.client->encryptControl(bytesOf(ping(sequence).toJson())));
    EXPECT_EQ(::send(peer.fd(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
  }
}

// What the peer's read of our end brings once a frame of its sits unread on our side: a socket closed at
// once with bytes unread is reset (Linux), one that ended in order has read them and ends the stream.
enum class PeerSees { end, reset, nothing };

PeerSees whatThePeerSees(const RawSocket& peer) {
  for (;;) {
    const StreamEnd end = readUntilEnd(peer);
    if (end.result > 0) continue;  // a frame queued before the close
    if (end.result == 0) return PeerSees::end;
    return end.error == ECONNRESET ? PeerSees::reset : PeerSees::nothing;
  }
}

// A peer from `address` whose connection has read its first ping and then paused, with a second one sent
// and not yet read; logged in (sealed frames, with keys of its own) or not.
struct PausedPeer {
  std::unique_ptr<RawSocket> socket;
  std::shared_ptr<ControlConnection> connection;
};

class ControlEndTest : public ControlTransportTest {
 protected:
  void SetUp() override {
    ControlTransportTest::SetUp();
    // Connections other tests closed in order count against the bounds until their peers are gone.
    ASSERT_TRUE(test::eventually([] { return ControlConnection::orderlyEndsUnderWay() == 0; }));
  }

  void TearDown() override {
    ControlTransportTest::TearDown();
    // An end a failed test left waiting for its peer would otherwise hold up the tests after it.
    ControlConnection::finishOrderlyEnds(test::waitLimit);
  }

  PausedPeer pausedPeer(const char* address, bool loggedIn) {
    PausedPeer peer{std::make_unique<RawSocket>(SOCK_STREAM, address), nullptr};
    EXPECT_TRUE(peer.socket->connect(port));
    peer.connection = serverConnection(accepted++);
    auto keys = loggedIn ? std::make_optional<test::SessionPair>() : std::nullopt;
    if (keys) peer.connection->enableEncryption(keys->host);
    const auto frame = [&](std::uint64_t sequence) {
      const Bytes json = bytesOf(ping(sequence).toJson());
      return frameOf(keys ? keys->client->encryptControl(json) : json);
    };
    peer.connection->pauseReadingAfter(ControlKind::ping);
    const std::size_t delivered = serverMessages.size();
    peer.socket->write(frame(1));
    EXPECT_TRUE(serverMessages.waitForCount(delivered + 1));
    peer.socket->write(frame(2));
    EXPECT_TRUE(test::eventually([&] { return unacknowledged(*peer.socket) == 0; }));
    return peer;
  }

  // Longer than any wait of these tests: the orderly end ends by its other rules, never by its deadline.
  static constexpr std::chrono::milliseconds endWaitingOnlyForItsRules = 3 * test::waitLimit;

  std::size_t accepted = 0;
};

TEST_F(ControlEndTest, AConnectionWhosePeerNeverLoggedInClosesAtOnce) {
  for (const bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "logged in" : "not logged in");
    PausedPeer peer = pausedPeer("127.0.0.1", loggedIn);
    peer.connection->close();
    EXPECT_EQ(whatThePeerSees(*peer.socket), loggedIn ? PeerSees::end : PeerSees::reset);
  }
}

// However many logged-in connections close at once, at most a few from one address and a bounded number in
// all end in order; the others close at once.
TEST_F(ControlEndTest, FewConnectionsEndInOrderAtATimeFromOneAddressAndInAll) {
  struct Closing {
    PausedPeer peer;
    PeerSees expected;
  };
  std::vector<Closing> closing;
  // One address past its share.
  for (std::size_t i = 0; i <= ControlConnection::maxOrderlyEndsPerAddress; ++i) {
    closing.push_back({pausedPeer("127.0.0.10", true),
                       i < ControlConnection::maxOrderlyEndsPerAddress ? PeerSees::end : PeerSees::reset});
  }
  // Other addresses, each within its share, up to the bound in all and one past it.
  std::vector<std::string> addresses;
  while (closing.size() - 1 <= ControlConnection::maxOrderlyEnds) {
    const std::string address =
        "127.0.1." + std::to_string(closing.size() / ControlConnection::maxOrderlyEndsPerAddress);
    const bool withinBound = closing.size() - 1 < ControlConnection::maxOrderlyEnds;
    closing.push_back({pausedPeer(address.c_str(), true), withinBound ? PeerSees::end : PeerSees::reset});
  }
  for (const auto& each : closing) each.peer.connection->close();
  server->queue()->sync([] {});
  EXPECT_EQ(ControlConnection::orderlyEndsUnderWay(), ControlConnection::maxOrderlyEnds);
  for (std::size_t i = 0; i < closing.size(); ++i) {
    EXPECT_EQ(whatThePeerSees(*closing[i].peer.socket), closing[i].expected) << "connection " << i;
  }
}

// A connection that has ended in order gives its place in the bounds back: logged-in connections from one
// address, more of them than the bound in all, each closed once the one before has ended, each still end in
// order (the frame queued before the close, then our end, never a reset).
TEST_F(ControlEndTest, AnOrderlyEndThatFinishedLeavesRoomForTheNext) {
  for (std::size_t i = 0; i <= ControlConnection::maxOrderlyEnds; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    test::SessionPair keys;
    RawSocket socket(SOCK_STREAM, "127.0.0.12");
    auto connection = loggedInServerSide(socket, keys);
    // A frame of the peer's sits unread on our side, so a close at once would be answered with a reset.
    connection->pauseReadingAfter(ControlKind::ping);
    const std::size_t delivered = serverMessages.size();
    socket.write(frameOf(keys.client->encryptControl(bytesOf(ping(1).toJson()))));
    ASSERT_TRUE(serverMessages.waitForCount(delivered + 1));
    socket.write(frameOf(keys.client->encryptControl(bytesOf(ping(2).toJson()))));
    ASSERT_TRUE(test::eventually([&] { return unacknowledged(socket) == 0; }));

    connection->send(ping(100 + i));
    connection->close();
    const Bytes body = socket.readFrameBody();
    ASSERT_FALSE(body.empty()) << "the frame queued before the close never came";
    EXPECT_EQ(ControlMessage::fromJson(ByteView(keys.client->decryptControl(body))), ping(100 + i));
    const StreamEnd end = readUntilEnd(socket);
    ASSERT_EQ(end.result, 0) << "the stream ended with " << std::strerror(end.error);
    // The peer's end finishes ours.
    socket.close();
    ASSERT_TRUE(test::eventually([] { return ControlConnection::orderlyEndsUnderWay() == 0; }));
    serverStates.clear();
    connections.clear();
  }
}

// How a peer's connection stands: still open, ended in order on both sides, or reset.
enum class PeerConnection { open, ended, reset };

PeerConnection peerConnection(const RawSocket& peer) {
  // The state first: a reset sets the socket's error before it closes the socket, so a closed socket without
  // an error was not reset.
  tcp_info info{};
  socklen_t length = sizeof info;
  ::getsockopt(peer.fd(), IPPROTO_TCP, TCP_INFO, &info, &length);
  if (info.tcpi_state != TCP_CLOSE) return PeerConnection::open;
  pollfd entry{.fd = peer.fd(), .events = 0, .revents = 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0 ? PeerConnection::reset : PeerConnection::ended;
}

const char* describe(PeerConnection connection) {
  switch (connection) {
    case PeerConnection::open: return "open";
    case PeerConnection::ended: return "ended";
    case PeerConnection::reset: return "reset";
  }
  return "?";
}

// A logged-in peer that keeps sending after our end gets a little of it read; past that its connection closes
// at once, with what is left unread, and the peer is reset. It does not end its side: had its end reached our
// side behind the bytes it sent before our side got to read past its share, the kernel would already hold the
// connection as closed both ways, with nothing left to reset (the next test).
TEST_F(ControlEndTest, APeerSendingOnAfterOurEndIsReadOnlyALittle) {
  RawSocket peer(SOCK_STREAM);
  test::SessionPair keys;
  auto connection = loggedInServerSide(peer, keys);
  connection->setOrderlyEndWait(endWaitingOnlyForItsRules);
  connection->close();
  ASSERT_EQ(readUntilEnd(peer).result, 0);

  // A side that neither reads nor closes fails the test here instead of holding the peer's send for good.
  const timeval sendLimit{.tv_sec = test::waitLimit.count(), .tv_usec = 0};
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit), 0);
  const Bytes chunk(4'096, 0x5A);
  bool reset = false;
  for (std::size_t sent = 0; !reset && sent < 4 * ControlConnection::maxOrderlyEndReadBytes;) {
    const ssize_t result = ::send(peer.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (result < 0) {
      // A reset, seen as such or, after our end, as a broken pipe.
      ASSERT_TRUE(errno == ECONNRESET || errno == EPIPE) << "sending failed with " << std::strerror(errno);
      reset = true;
    } else {
      sent += static_cast<std::size_t>(result);
    }
  }
  // Everything went into the kernel's buffers: the reset comes once our side has read its share.
  if (!reset) reset = test::eventually([&] { return peerConnection(peer) == PeerConnection::reset; });
  EXPECT_TRUE(reset) << "the peer's connection is " << describe(peerConnection(peer));
  EXPECT_TRUE(test::eventually([] { return ControlConnection::orderlyEndsUnderWay() == 0; }));
}

// Holds a queue for as long as it lives: what reaches the queue's connections meanwhile waits in the kernel.
class QueueHold {
 public:
  explicit QueueHold(SerialQueue& queue) {
    auto held = std::make_shared<std::promise<void>>();
    auto running = held->get_future();
    queue.async([held, released = released_.get_future().share()] {
      held->set_value();
      released.wait();
    });
    running.wait();
  }
  ~QueueHold() { released_.set_value(); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  std::promise<void> released_;
};

// A logged-in peer sends its share after our end, which our side takes, and then a little more while our
// side is busy. What it sent past its share is never read: if the peer then waits, the close resets its
// connection at once, without the peer having to send again. If the peer ends its side instead and its end
// reaches our side before our side gets to read, the kernel already holds the connection as closed both ways:
// it ends without a reset, there being nobody left to reset. Either way our end is over.
TEST_F(ControlEndTest, WhatAPeerSendsPastItsShareStaysUnread) {
  for (const bool peerEnds : {false, true}) {
    SCOPED_TRACE(peerEnds ? "the peer ends its side" : "the peer waits");
    serverStates.clear();
    connections.clear();
    RawSocket peer(SOCK_STREAM);
    test::SessionPair keys;
    auto connection = loggedInServerSide(peer, keys);
    connection->setOrderlyEndWait(endWaitingOnlyForItsRules);
    connection->close();
    ASSERT_EQ(readUntilEnd(peer).result, 0);

    peer.write(Bytes(ControlConnection::maxOrderlyEndReadBytes, 0x5A));
    // Our side has the share, and its queue has looked at the socket since.
    ASSERT_TRUE(test::eventually([&] { return unacknowledged(peer) == 0; }));
    server->queue()->sync([] {});
    server->queue()->sync([] {});
    {
      QueueHold hold(*server->queue());
      peer.write(Bytes(4'096, 0x5B));
      if (peerEnds) {
        ::shutdown(peer.fd(), SHUT_WR);
        ASSERT_TRUE(test::eventually([&] { return peerConnection(peer) != PeerConnection::open; }))
            << "our side's kernel never took the peer's end";
      } else {
        ASSERT_TRUE(test::eventually([&] { return unacknowledged(peer) == 0; }));
      }
    }
    const PeerConnection expected = peerEnds ? PeerConnection::ended : PeerConnection::reset;
    EXPECT_TRUE(test::eventually([&] { return peerConnection(peer) == expected; }))
        << "the peer's connection is " << describe(peerConnection(peer)) << ", not " << describe(expected);
    EXPECT_TRUE(test::eventually([] { return ControlConnection::orderlyEndsUnderWay() == 0; }));
  }
}

TEST_F(ControlTransportTest, APeerThatStopsReadingCostsABoundedQueue) {
  const std::string address = test::freshLoopbackAddress();
  RawSocket peer(SOCK_STREAM, address.c_str());
  auto connection = serverSideOfNonReader(peer);
  test::SessionPair keys;  // a logged-in peer: the full budget
  connection->enableEncryption(keys.host);

  // Tunnelled media past its share is dropped; the connection stays up.
  constexpr int mediaCount = 400;
  const ControlMessage media = ControlMessage::mediaTunnel(Bytes(60'000, 0x5A));
  for (int i = 0; i < mediaCount; ++i) connection->send(media);  // 24 MB, well past what the kernel holds
  server->queue()->sync([] {});
  EXPECT_LE(connection->queuedWriteBytes(), ControlConnection::maxQueuedMediaBytes);
  EXPECT_EQ(serverStates.size(), 2u);
  // What the peer reads once it reads again: every frame that was kept, up to a message that is never
  // dropped. How much the kernel took meanwhile depends on the machine; fewer frames than were sent
  // arrive all the same.
  connection->send(ping(1));
  int mediaReceived = 0;
  for (;;) {
    const ControlMessage received = ControlMessage::fromJson(ByteView(keys.client->decryptControl(peer.readFrameBody())));
    if (received.kind() != ControlKind::mediaTunnel) {
      EXPECT_EQ(received, ping(1));
      break;
    }
    ++mediaReceived;
  }
  EXPECT_LT(mediaReceived, mediaCount);
  EXPECT_GT(mediaReceived, 0);
  EXPECT_TRUE(test::eventually([&] { return connection->queuedWriteBytes() == 0; }));
  EXPECT_EQ(serverStates.size(), 2u);

  // Other messages cannot be dropped: past the budget the connection fails, once, and says why.
  const ControlMessage large = ControlMessage::error(std::string(1'000'000, 'x'));
  for (int i = 0; i < 48; ++i) connection->send(large);
  server->queue()->sync([] {});
  EXPECT_EQ(connection->queuedWriteBytes(), 0u);
  const std::string description = address + ":" + std::to_string(peer.localPort());
  EXPECT_EQ(serverStates.values(), (std::vector<State>{State::connecting(), State::ready(),
                                                       State::failed(description + " 长时间不接收数据，连接已断开")}));
  ASSERT_TRUE(logLines.waitForCount(1));
  EXPECT_THAT(logLines.values()[0], ::testing::StartsWith("com.kelvarin.core/transport: control send queue over budget: "));
  EXPECT_THAT(logLines.values()[0], ::testing::EndsWith(" bytes not yet taken by " + description + "; closing the connection"));
}

TEST_F(ControlTransportTest, BeforeLoginAPeerThatNeverReadsGetsAFewKilobytes) {
  RawSocket peer(SOCK_STREAM, test::freshLoopbackAddress().c_str());
  auto connection = serverSideOfNonReader(peer);

  // 24 MB of answers to a peer that is not logged in: once the kernel's buffers are full, what waits in
  // the queue may pass 32 KiB by no more than one frame before the connection ends.
  const ControlMessage answer = ControlMessage::error(std::string(60'000, 'x'));
  for (int i = 0; i < 400; ++i) connection->send(answer);
  server->queue()->sync([] {});
  EXPECT_EQ(connection->queuedWriteBytes(), 0u);
  ASSERT_TRUE(serverStates.waitForCount(3));
  EXPECT_TRUE(serverStates.values()[2].isFailed());
  ASSERT_TRUE(logLines.waitForCount(1));
  const std::string prefix = "com.kelvarin.core/transport: control send queue over budget: ";
  ASSERT_THAT(logLines.values()[0], ::testing::StartsWith(prefix));
  const std::size_t waiting = std::stoul(logLines.values()[0].substr(prefix.size()));
  EXPECT_LE(waiting, 32u * 1024);
}

TEST(ControlConnectionTest, RefusedConnectionFailsOnceWithTheUserText) {
  std::uint16_t closedPort = 0;
  {
    RawSocket probe(SOCK_STREAM);
    closedPort = probe.localPort();
  }
  Recorder<State> states;
  auto client = ControlConnection::outgoing("127.0.0.1", closedPort);
  client->onStateChange = [&](const State& state) { states.add(state); };
  client->start();
  ASSERT_TRUE(states.waitForCount(2));
  client->close();
  client->queue()->sync([] {});
  const std::string description = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(states.values(), (std::vector<State>{State::connecting(),
                                                 State::failed(description + " 拒绝连接：被控端没有运行，或没有监听这个 IP")}));
}

TEST(ControlConnectionTest, ConnectTimeoutFailsWithTheDialledPort) {
  // A listener whose accept queue is full drops further connection attempts: they neither succeed nor fail.
  RawSocket listener(SOCK_STREAM);
  listener.listen(0);
  RawSocket filler(SOCK_STREAM);
  ASSERT_TRUE(filler.connect(listener.localPort()));

  Recorder<State> states;
  auto client = ControlConnection::outgoing("127.0.0.1", listener.localPort());
  EXPECT_EQ(client->connectTimeoutSeconds(), ControlConnection::defaultConnectTimeoutSeconds);
  client->setConnectTimeoutSeconds(0.2);
  client->onStateChange = [&](const State& state) { states.add(state); };
  client->start();
  ASSERT_TRUE(states.waitForCount(2));
  client->close();
  client->queue()->sync([] {});
  const std::string port = std::to_string(listener.localPort());
  EXPECT_EQ(states.values(),
            (std::vector<State>{State::connecting(),
                                State::failed("0 秒内 127.0.0.1:" + port +
                                              " 无响应（被控端未运行、IP 不对，或防火墙拦截了 TCP " + port + "）")}));
}

TEST(ControlConnectionTest, CallbacksAreReleasedOnceCancelled) {
  // Owners' callbacks capture the owner, which holds the connection: the cycle must not outlive it.
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owner;
  auto client = ControlConnection::outgoing("127.0.0.1", 9);
  Recorder<State> states;
  client->onStateChange = [owner, &states](const State& state) { states.add(state); };
  client->onMessage = [owner](const ControlMessage&) {};
  owner.reset();
  client->start();
  client->close();
  client->queue()->sync([] {});
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(states.values().size(), 2u);  // connecting, then failed or cancelled
}

TEST_F(ControlTransportTest, IncomingConnectionsNameTheirPeer) {
  RawSocket peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect(port));
  auto connection = serverConnection();
  EXPECT_EQ(connection->remoteHost(), "127.0.0.1");
  EXPECT_EQ(connection->remoteDescription(), "127.0.0.1:" + std::to_string(peer.localPort()));
  EXPECT_EQ(connection->connectTimeoutSeconds(), std::nullopt);
}

TEST(ControlConnectionTest, PortZeroDialsTheDefaultControlPortButIsDescribedAsGiven) {
  auto client = ControlConnection::outgoing("example.invalid", 0);
  EXPECT_EQ(client->remoteDescription(), "example.invalid:0");
  EXPECT_EQ(client->port(), 9500);
}

}  // namespace
}  // namespace kelvarin
