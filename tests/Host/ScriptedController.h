#pragma once

// A controller speaking the protocol to a host over a real connection, as the client program does:
// made of the landed ControlConnection (or a controller-role RelayClient) and CryptoSession.

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/RelayClient.h"
#include "KelvarinHost/ViewerSession.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin::test {

inline constexpr auto hostWait = std::chrono::seconds(20);

// A controller speaking the protocol over a real connection: greets, answers the challenge with a proof
// of the code it was given, and turns encryption on when it is accepted, as the client program does.
class ScriptedController {
 public:
  struct Answer {
    std::string accessCode;
    AccessMode requestedAccess = AccessMode::fullControl;
    std::string deviceName = "Scripted Controller";
    std::optional<Bytes> clientPublicKey;  // another key than this controller's own
    bool automatic = true;                 // answer the challenge as soon as it arrives
    std::optional<DeviceCapabilities> capabilities;  // absent: the handshake's placeholder set
    // Connect from this loopback address (any 127.x.y.z is this machine), so the host counts the
    // controller as another peer; absent: the address the system picks. An IPv6 address connects to the
    // host's [::1] from an address of a prefix routed to loopback (`ip -6 route add local <prefix> dev lo`
    // in a network namespace of the test's own): no such address need be configured.
    std::optional<std::string> localAddress;
  };

  ScriptedController(std::uint16_t port, Answer answer) : answer_(std::move(answer)) {
    connection = answer_.localAddress ? connectedFrom(*answer_.localAddress, port)
                                      : ControlConnection::outgoing("127.0.0.1", port);
    channel = connection;
    attach();
    connection->start();
  }
  // Through the relay: `relay` is a controller-role client configured for the host's device code.
  ScriptedController(std::shared_ptr<RelayClient> relay, Answer answer) : answer_(std::move(answer)) {
    relayClient = std::move(relay);
    channel = relayClient;
    // Everything after an accepting result is sealed; nothing is read until the keys are in.
    relayClient->pauseReadingAfter(ControlKind::authResult);
    attach();
    relayClient->start();
  }
  ~ScriptedController() {
    // The callbacks point at this object: gone before it is.
    {
      std::lock_guard guard(alive_->mutex);
      alive_->alive = false;
    }
    if (connection) {
      connection->queue()->sync([this] {
        connection->onMessage = nullptr;
        connection->onStateChange = nullptr;
      });
    }
    channel->close();
    if (connection) {
      // The connection lives on a queue of its own; a handler still running there could be the last to
      // let go of it, and the queue's thread would then end on its own, perhaps while the test program
      // exits (its thread-local crypto state reported as leaked). Wait until only this copy holds the
      // queue, so its thread is joined here.
      std::shared_ptr<SerialQueue> queue = connection->queue();
      channel.reset();
      connection.reset();
      eventually([&] { return queue.use_count() == 1; }, hostWait);
    }
  }

  void send(const ControlMessage& message) { channel->send(message); }
  // Sends the authentication answer for the challenge received (a second call sends another one).
  void answerChallenge(const std::string& code) {
    const AuthChallenge challenge = *this->challenge();
    const Bytes key = answer_.clientPublicKey.value_or(crypto->publicKeyData());
    const Bytes proof = CryptoSession::computeAccessCodeProof(code, challenge.nonce, key, challenge.hostPublicKey);
    send(ControlMessage::authResponse({.clientPublicKey = key,
                                       .accessCodeProof = proof,
                                       .requestedAccess = answer_.requestedAccess,
                                       .deviceName = Text(answer_.deviceName),
                                       .platform = Text("Linux"),
                                       .capabilities = answer_.capabilities.value_or(
                                           ViewerSession::placeholderCapabilities())}));
  }

  std::optional<AuthChallenge> challenge() const {
    std::lock_guard guard(mutex_);
    return challenge_;
  }
  // Waits for a message of this kind; the first one that arrived.
  std::optional<ControlMessage> waitFor(ControlKind kind, std::size_t index = 0) {
    std::optional<ControlMessage> found;
    eventually(
        [&] {
          std::size_t seen = 0;
          for (const auto& message : messages.values()) {
            if (message.kind() == kind && seen++ == index) {
              found = message;
              return true;
            }
          }
          return false;
        },
        hostWait);
    return found;
  }
  std::size_t count(ControlKind kind) const {
    std::size_t n = 0;
    for (const auto& message : messages.values()) n += message.kind() == kind;
    return n;
  }
  bool waitForEnd() {
    return eventually(
        [&] {
          for (const auto& state : states.values()) {
            if (state.kind == ControlConnection::State::Case::cancelled || state.isFailed()) return true;
          }
          return false;
        },
        hostWait);
  }
  bool ended() const {
    for (const auto& state : states.values()) {
      if (state.kind == ControlConnection::State::Case::cancelled || state.isFailed()) return true;
    }
    return false;
  }
  bool encrypted() const { return crypto->isEstablished(); }

  std::shared_ptr<ControlChannel> channel;
  std::shared_ptr<ControlConnection> connection;  // direct only
  std::shared_ptr<RelayClient> relayClient;       // through the relay only
  std::shared_ptr<CryptoSession> crypto = std::make_shared<CryptoSession>(PeerRole::controller);
  Recorder<ControlMessage> messages;
  Recorder<ControlConnection::State> states;

 private:
  // Callbacks run only while this object lives, and the destructor waits for one that is running.
  struct Liveness {
    std::mutex mutex;
    bool alive = true;
  };

  // A connection from `localAddress` to the host's loopback port: the socket is bound and connected
  // here, then read and written as the client's own connection is.
  static std::shared_ptr<ControlConnection> connectedFrom(const std::string& localAddress, std::uint16_t port) {
    namespace ip = boost::asio::ip;
    auto queue = std::make_shared<DispatchQueue>(std::string(ControlConnection::queueLabel));
    ip::tcp::socket socket(queue->context());
    const ip::address local = ip::make_address(localAddress);
    socket.open(local.is_v6() ? ip::tcp::v6() : ip::tcp::v4());
    if (local.is_v6()) {
      const int on = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    }
    socket.bind(ip::tcp::endpoint(local, 0));
    socket.connect(ip::tcp::endpoint(ip::make_address(local.is_v6() ? "::1" : "127.0.0.1"), port));
    return ControlConnection::incoming(std::move(socket), std::move(queue));
  }

  void attach() {
    channel->onStateChange = [this, alive = alive_](const ControlChannel::State& state) {
      std::lock_guard guard(alive->mutex);
      if (alive->alive) states.add(state);
    };
    channel->onMessage = [this, alive = alive_](const ControlMessage& message) {
      std::lock_guard guard(alive->mutex);
      if (alive->alive) received(message);
    };
  }

  void received(const ControlMessage& message) {
    if (message.kind() == ControlKind::authChallenge) {
      {
        std::lock_guard guard(mutex_);
        challenge_ = message.get<ControlKind::authChallenge>();
      }
      messages.add(message);
      if (answer_.automatic) answerChallenge(answer_.accessCode);
      return;
    }
    if (message.kind() == ControlKind::authResult) {
      const auto& result = message.get<ControlKind::authResult>();
      const auto challenge = this->challenge();
      if (result.accepted && challenge) {
        // Before the next frame is read: everything after the result is sealed.
        crypto->establish(challenge->hostPublicKey, challenge->nonce, result.sessionID);
        channel->enableEncryption(crypto);
      }
    }
    messages.add(message);
  }

  Answer answer_;
  const std::shared_ptr<Liveness> alive_ = std::make_shared<Liveness>();
  mutable std::mutex mutex_;
  std::optional<AuthChallenge> challenge_;
};

}  // namespace kelvarin::test
