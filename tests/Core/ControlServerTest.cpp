#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/MediaServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/SystemLog.h"
#include "TransportTestSupport.h"

namespace kelvarin {
namespace {

using test::RawSocket;
using test::Recorder;
using State = ControlConnection::State;

struct Received {
  std::size_t connectionIndex = 0;
  ControlMessage message;
  bool onServerQueue = false;
};

// A started server that starts every accepted connection and records what arrives on it.
struct RecordingServer {
  // `prepare` sees the server before it starts.
  explicit RecordingServer(std::optional<std::string> bindAddress = "127.0.0.1",
                           const std::function<void(ControlServer&)>& prepare = {})
      : server(ControlServer::create(0, std::move(bindAddress))) {
    if (prepare) prepare(*server);
    server->onReady = [this](std::uint16_t port) { readyPorts.add(port); };
    server->onConnection = [this](const std::shared_ptr<ControlConnection>& connection) {
      const std::size_t index = connections.size();
      connection->onMessage = [this, index](const ControlMessage& message) {
        received.add({index, message, server->queue()->isCurrent()});
      };
      connection->onStateChange = [this, index](const State& state) {
        if (state == State::cancelled()) cancelledIndices.add(index);
      };
      connections.add(connection);
      connection->start();
    };
    server->start();
  }
  ~RecordingServer() {
    for (const auto& connection : connections.values()) connection->close();
    server->stop();
    server->queue()->sync([] {});
  }

  std::shared_ptr<ControlServer> server;
  Recorder<std::uint16_t> readyPorts;
  Recorder<std::shared_ptr<ControlConnection>> connections;
  Recorder<Received> received;
  Recorder<std::size_t> cancelledIndices;
};

ControlMessage serverPing(std::uint64_t sequence) { return ControlMessage::ping(TimingProbe{sequence, 0, {}}); }

TEST(ControlServerTest, ConnectionsShareTheServerQueueAndTheLatestIsRemembered) {
  RecordingServer recording;
  ASSERT_TRUE(recording.readyPorts.waitForCount(1));
  const std::uint16_t port = recording.readyPorts.values()[0];
  EXPECT_EQ(recording.server->port(), port);
  EXPECT_NE(port, 0);

  constexpr std::size_t clientCount = 6;
  std::vector<std::shared_ptr<ControlConnection>> clients;
  for (std::size_t i = 0; i < clientCount; ++i) {
    auto client = ControlConnection::outgoing("127.0.0.1", port);
    client->start();
    client->send(serverPing(i));
    clients.push_back(client);
    // One at a time, so the accepted order is the clients' order.
    ASSERT_TRUE(recording.received.waitForCount(i + 1));
  }
  for (const auto& entry : recording.received.values()) {
    EXPECT_TRUE(entry.onServerQueue);
    EXPECT_EQ(entry.message, serverPing(entry.connectionIndex));
  }
  EXPECT_EQ(recording.server->connection(), recording.connections.values().back());

  // Earlier connections stay open.
  clients.front()->send(serverPing(100));
  ASSERT_TRUE(recording.received.waitForCount(clientCount + 1));
  EXPECT_EQ(recording.received.values().back().connectionIndex, 0u);
  EXPECT_EQ(recording.received.values().back().message, serverPing(100));
  for (const auto& client : clients) client->close();
}

TEST(ControlServerTest, BindAddressRules) {
  const std::vector<std::optional<std::string>> allInterfaces{std::nullopt, "", "0.0.0.0", "::"};
  for (const auto& address : allInterfaces) {
    SCOPED_TRACE(address.value_or("(absent)"));
    RecordingServer recording(address);
    RawSocket peer(SOCK_STREAM);
    ASSERT_TRUE(peer.connect(*recording.server->port(), "127.0.0.1"));
    EXPECT_TRUE(recording.connections.waitForCount(1));
  }
  // Any other address accepts on that address only (the whole of 127/8 is loopback here).
  RecordingServer restricted("127.0.0.2");
  RawSocket elsewhere(SOCK_STREAM);
  EXPECT_FALSE(elsewhere.connect(*restricted.server->port(), "127.0.0.1"));
  RawSocket there(SOCK_STREAM);
  EXPECT_TRUE(there.connect(*restricted.server->port(), "127.0.0.2"));
  EXPECT_TRUE(restricted.connections.waitForCount(1));
}

TEST(ControlServerTest, RefusedListenerFailsCreationNamingWhatItTried) {
  auto first = ControlServer::create(0, "127.0.0.1");
  const std::string port = std::to_string(*first->port());
  auto media = MediaServer::create(0, "127.0.0.1");
  const std::string mediaPort = std::to_string(*media->port());
  const struct {
    std::function<void()> create;
    std::string text;
  } cases[] = {
      {[&] { ControlServer::create(*first->port(), "127.0.0.1"); }, "cannot bind tcp 127.0.0.1:" + port + ": "},
      {[&] { ControlServer::create(0, "198.51.100.254"); }, "cannot bind tcp 198.51.100.254:0: "},
      {[&] { ControlServer::create(0, "not-an-address"); }, "bind address \"not-an-address\": "},
      {[&] { MediaServer::create(*media->port(), "127.0.0.1"); }, "cannot bind udp 127.0.0.1:" + mediaPort + ": "},
  };
  for (const auto& c : cases) {
    try {
      c.create();
      ADD_FAILURE() << "created: " << c.text;
    } catch (const boost::system::system_error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.text)) << error.what();
    }
  }
  media->stop();
}

TEST(ControlServerTest, StopClosesTheListenerAndTheLatestConnectionOnly) {
  RecordingServer recording;
  const std::uint16_t port = *recording.server->port();
  RawSocket first(SOCK_STREAM);
  ASSERT_TRUE(first.connect(port));
  ASSERT_TRUE(recording.connections.waitForCount(1));
  RawSocket second(SOCK_STREAM);
  ASSERT_TRUE(second.connect(port));
  ASSERT_TRUE(recording.connections.waitForCount(2));

  recording.server->stop();
  ASSERT_TRUE(recording.cancelledIndices.waitForCount(1));
  recording.server->queue()->sync([] {});
  EXPECT_EQ(recording.cancelledIndices.values(), std::vector<std::size_t>{1});
  EXPECT_EQ(recording.server->port(), std::nullopt);
  RawSocket late(SOCK_STREAM);
  EXPECT_FALSE(late.connect(port));
}

// Out of descriptors, the server makes room for a connection waiting to be taken: it asks its owner which
// connection to end, closes that one (here the middle of three, not the oldest), takes the waiting one at once,
// and says so in the transport log. When the owner names none, names one that is closed already (which frees
// nothing), or there is no owner to ask, it closes nothing, tries again every little while, telling so once an
// interval, and takes the waiting one once a descriptor is free again; when the program stops, the count of the
// tries not told yet is.
TEST(ControlServerTest, OutOfDescriptorsTheConnectionItsOwnerChoosesMakesRoom) {
  enum class Owner { choosesOne, choosesNone, choosesAClosedOne, absent };
  for (const Owner owner : {Owner::choosesOne, Owner::choosesNone, Owner::choosesAClosedOne, Owner::absent}) {
    SCOPED_TRACE(owner == Owner::choosesOne          ? "chooses one"
                 : owner == Owner::choosesNone       ? "chooses none"
                 : owner == Owner::choosesAClosedOne ? "chooses a closed one"
                                                     : "absent");
    Recorder<std::string> logLines;
    // The process's other lines (what the cases before told late) are not this server's.
    SystemLog::setSink([add = logLines.adder()](SystemLog::Level, std::string_view, std::string_view,
                                                std::string_view message) {
      if (message.starts_with("control accept failed")) add(std::string(message));
    });
    // The server's accepts fail as a process's do that is out of descriptors, as many times as `refusals` says.
    auto refusals = std::make_shared<std::atomic<int>>(0);
    // The connection the owner names, once it is chosen.
    auto chosen = std::make_shared<std::shared_ptr<ControlConnection>>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    RecordingServer recording("127.0.0.1", [&](ControlServer& server) {
      server.takeConnection = [refusals](int listener) {
        if (refusals->load() > 0) {
          --*refusals;
          errno = EMFILE;
          return -1;
        }
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      };
      if (owner != Owner::absent) {
        server.connectionToEnd = [chosen, asked] {
          ++*asked;
          return std::exchange(*chosen, nullptr);
        };
      }
    });
    Recorder<State> states;
    const std::uint16_t port = *recording.server->port();
    std::vector<std::unique_ptr<RawSocket>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<RawSocket>(SOCK_STREAM));
      ASSERT_TRUE(peers.back()->connect(port));
      ASSERT_TRUE(recording.connections.waitForCount(peers.size()));
      const auto connection = recording.connections.values().back();
      recording.server->queue()->sync([&] {
        connection->onStateChange = [add = states.adder(), i](const State& state) {
          if (state.isFailed()) add(State::failed(std::to_string(i) + ": " + state.failureText));
        };
        if (i == 1 && owner == Owner::choosesOne) *chosen = connection;
        if (i == 1 && owner == Owner::choosesAClosedOne) {
          connection->onStateChange = nullptr;
          connection->close();
          *chosen = connection;
        }
      });
    }
    RawSocket waiting(SOCK_STREAM);
    const std::string retrying =
        "control accept failed: Too many open files; no connection that has not logged in to end, retrying";
    {
      // With a connection to end, one refusal: the descriptor it frees is the waiting one's; after a closed one,
      // the next try takes it. With none, the process stays out of descriptors until the test has seen the
      // server try again and again.
      *refusals = owner == Owner::choosesOne || owner == Owner::choosesAClosedOne ? 1 : std::numeric_limits<int>::max();
      ASSERT_TRUE(waiting.connect(port));
      ASSERT_TRUE(logLines.waitForCount(1));
      if (owner == Owner::choosesOne) {
        EXPECT_TRUE(recording.connections.waitForCount(4));
        EXPECT_EQ(logLines.values()[0], "control accept failed: Too many open files; ended a connection not logged in "
                                        "(127.0.0.1:" + std::to_string(peers[1]->localPort()) + ") to take the new one");
      } else {
        const std::string& line = retrying;
        EXPECT_EQ(logLines.values()[0], line);
        if (owner == Owner::choosesAClosedOne) {
          EXPECT_TRUE(recording.connections.waitForCount(4)) << "taken at the next try";
        } else if (owner == Owner::choosesNone) {
          EXPECT_TRUE(test::eventually([&] { return asked->load() > 1; })) << "asked again at the next try";
        } else {
          // Tried again and again meanwhile, it is told once more when the interval is over, with a count.
          ASSERT_TRUE(logLines.waitForCount(2, std::chrono::seconds(30)));
          EXPECT_THAT(logLines.values()[1],
                      ::testing::MatchesRegex(line + R"( \([1-9][0-9]* more like this held back\))"));
          EXPECT_EQ(logLines.size(), 2u);
        }
      }
      *refusals = 0;
    }
    EXPECT_TRUE(recording.connections.waitForCount(4));
    recording.server->queue()->sync([] {});
    EXPECT_EQ(states.values(), owner == Owner::choosesOne
                                   ? std::vector<State>{State::failed("1: " + std::string(ControlServer::madeRoomText))}
                                   : std::vector<State>{});
    if (owner == Owner::choosesOne) {
      std::uint8_t byte = 0;
      const ssize_t read = ::recv(peers[1]->fd(), &byte, 1, 0);
      EXPECT_TRUE(read == 0 || (read < 0 && errno == ECONNRESET)) << "its peer's stream has not ended";
    }
    if (owner == Owner::choosesNone) {
      // Tried again within the interval and not told yet: the program stops, and the count is told.
      const std::size_t before = logLines.size();
      PeerLog::process().flushAll();
      ASSERT_EQ(logLines.size(), before + 1);
      EXPECT_THAT(logLines.values().back(), ::testing::MatchesRegex(retrying + R"(( \([1-9][0-9]* more like this held back\))?)"));
    }
    // Nothing this case's server holds back is left for the next case.
    PeerLog::process().flushAll();
    SystemLog::setSink({});
  }
}

}  // namespace
}  // namespace kelvarin
