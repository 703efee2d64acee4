#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/PeerRole.h"
#include "KelvarinProtocol/RelayEnvelope.h"

namespace kelvarin {
class DispatchQueue;
}

namespace kelvarin::testing {

// A STUN Binding responder on one UDP port, on its own thread. It answers with the request's source as
// the mapped address, or with an address the test chooses, or not at all; it records the relay probes
// ("KVRP|token|role") it receives and ignores every other datagram.
class TestSTUNResponder {
 public:
  struct MappedAddress {
    std::string host;                  // dotted IPv4
    std::optional<std::uint16_t> port;  // none: the request's source port
  };
  struct Probe {
    std::string sessionToken;
    PeerRole role{};
    std::string sourceHost;
    std::uint16_t sourcePort = 0;
  };

  // Binds at once (port 0: one the system picks). Throws std::runtime_error when the port is taken.
  TestSTUNResponder(const std::string& bindAddress, std::uint16_t port);
  ~TestSTUNResponder();
  TestSTUNResponder(const TestSTUNResponder&) = delete;
  TestSTUNResponder& operator=(const TestSTUNResponder&) = delete;

  std::uint16_t port() const { return port_; }
  void setAnswering(bool answering);
  void setMappedAddress(std::optional<MappedAddress> address);
  std::size_t requestCount() const;
  // Each Binding request: when it arrived, and from where.
  struct Request {
    std::chrono::steady_clock::time_point at;
    std::string sourceHost;
    std::uint16_t sourcePort = 0;
  };
  std::vector<Request> requests() const;
  std::vector<Probe> probes() const;
  // Waits (bounded) until at least `count` probes arrived.
  bool waitForProbes(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A small relay server for tests, in process: the four transports on their own listeners (raw TCP, TLS,
// WebSocket, WebSocket over TLS), hosts registered under device codes, rooms of a host and a controller
// joined by a session token, forwarding of control data, media and candidates within a room, and STUN on
// its UDP port. Everything it receives is recorded per connection, and hooks let a test misbehave on
// purpose (silence, raw bytes, split or merged frames, kicks, no STUN, a chosen mapped address).
//
// It keeps up with a flood as a relay must: frames go on as they came, many to a write; what waits for a host
// waits per session and goes out in turns, so one session's backlog holds up no other's; a connection whose
// frames wait at a host beyond a bound is not read until they went; and a controller that does not take what
// it is sent is ended past a bound, its room with it. So its queue stays bounded, and its work follows what
// its destinations take in. Joining, leaving and a connection's end cost it the same however many rooms
// it holds, so a flood of joins leaves it answering others' at once.
class TestRelay {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    std::uint16_t tcpPort = 0;  // 0: the system picks
    std::uint16_t tlsPort = 0;
    std::uint16_t wsPort = 0;
    std::uint16_t wssPort = 0;
    // The UDP relay port announced in `registered` and served with STUN; none: no UDP socket at all.
    std::optional<std::uint16_t> udpPort = 9503;
    // PEM files of the TLS listeners; without them only the plain listeners open.
    std::string certificateFile;
    std::string keyFile;
    // The relay secret hosts and controllers must present; none: everyone is admitted.
    std::optional<std::string> secret;
    // Keep every received envelope. Off (floods, benchmarks, the program): only the registrations and
    // connect requests are kept, nothing forwarded and no keep-alive.
    bool recordEnvelopes = true;
    // Hold back a connection whose frames wait at a host (below). Off: every connection is read as fast as it
    // sends and its frames are queued for the host at once, however much waits there, so that only the host's
    // own reads hold a flood back (a test of those reads needs a relay that does not do it for them).
    bool pace = true;
  };

  using ConnectionID = std::uint64_t;
  struct Connection {
    ConnectionID id = 0;
    RelayTransportMode mode = RelayTransportMode::rawTCP;
    std::string requestTarget;  // WebSocket only
    bool open = true;
  };

  // Listens at once. Throws std::runtime_error when a port cannot be bound or the TLS files do not load.
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port(RelayTransportMode mode) const;
  std::optional<std::uint16_t> udpPort() const;
  // The endpoint of one listener, as a client would be given it.
  RelayEndpointSpec endpoint(RelayTransportMode mode, const std::string& path = "/ws") const;

  // MARK: What it saw

  std::vector<Connection> connections() const;
  std::vector<RelayEnvelope> received(ConnectionID connection) const;
  // Waits (bounded) for an envelope that satisfies `match` on any connection; gives its connection.
  std::optional<ConnectionID> waitForEnvelope(const std::function<bool(const RelayEnvelope&)>& match,
                                              std::chrono::milliseconds limit) const;
  // Waits (bounded) until `condition` holds over everything received so far.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;
  // The session tokens of the open rooms (gathered when asked).
  std::vector<std::string> rooms() const;
  // Frames of each kind forwarded between peers (relayed, not merely received).
  std::size_t forwardedCount(RelayKind kind) const;
  // What it holds now: bytes waiting to be written to all connections, connections whose reads wait, and the
  // CPU time its thread has taken so far.
  struct Backlog {
    std::size_t queuedBytes = 0;
    std::size_t heldConnections = 0;
    double cpuSeconds = 0;
  };
  Backlog backlog() const;
  TestSTUNResponder* stun() { return stun_.get(); }

  // MARK: Hooks

  // Silent: keep-alives are no longer answered.
  void setSilent(bool silent);
  void pushKeepAlive(ConnectionID connection);
  // Ends a room: both members get peerDisconnected with the reason.
  void kick(const std::string& sessionToken, const std::string& reason);
  void sendEnvelope(ConnectionID connection, const RelayEnvelope& envelope);
  void sendRaw(ConnectionID connection, const Bytes& bytes);
  // Each piece in its own write; on WebSocket each piece is one message.
  void sendPieces(ConnectionID connection, const std::vector<Bytes>& pieces);
  // Drops a connection as a failing relay would (the rooms it was in end as for a departure).
  void closeConnection(ConnectionID connection);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<TestSTUNResponder> stun_;
};

}  // namespace kelvarin::testing
