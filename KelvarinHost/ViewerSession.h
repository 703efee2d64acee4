#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/TokenBucket.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/DeviceCapabilities.h"
#include "KelvarinProtocol/TransportPath.h"

namespace kelvarin {

// Where a viewer stands in authentication. The controller gets one attempt: the first answer moves it
// from `awaitingResponse` to `checking` (by compare-and-swap), so a second answer finds it elsewhere.
enum class ViewerAuthState : std::uint8_t {
  awaitingResponse,  // greeted; its answer to the challenge is awaited
  checking,          // the answer is being checked
  awaitingApproval,  // the person at this machine is being asked
  admitted,          // keys agreed, encrypted, authenticated
  refused,           // told no; removed shortly
};

// A viewer that joined through the relay: the relay connection and the relay's token for this peer.
struct RelayPeer {
  std::shared_ptr<RelayTransport> relay;
  std::string sessionToken;
};

// The host's record of one connected controller ("viewer"): how to reach it, its own key agreement,
// the nonce of its challenge, its authentication state, the access it was granted and the choices it
// made. Fields that several queues touch are atomics or sit behind the session's own small lock; the
// table that holds the sessions is the agent's.
class ViewerSession {
 public:
  using Transport = std::variant<std::shared_ptr<ControlConnection>, RelayPeer>;

  // A direct viewer on an accepted control connection.
  ViewerSession(std::shared_ptr<ControlConnection> connection, std::uint64_t nowMicros);
  // A viewer that joined through the relay.
  ViewerSession(RelayPeer peer, std::string peerName, std::uint64_t nowMicros);
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // 128 random bits as an upper-case UUID text.
  const std::string id;
  const Transport transport;
  // Direct: the connection's peer ("192.168.1.5:52344"); relay: the relay's URL + "#" + the first six
  // characters of the session token, escaped as a log line writes a peer's text (`relayTokenText`).
  const std::string remoteDescription;
  // Who the peer is, as every share between peers counts it (see `PeerIdentity`).
  const PeerIdentity peer;
  // `peer.source`: the peer's address without its port, an IPv6 one by its /64 (direct), or the relay's
  // URL. What each login writes once is counted by it: every relay login is a new relay session.
  const std::string sourceAddress;
  // `peer.key()`: the address (direct), or the relay and the peer's own relay session, so one relay peer
  // locks out neither the relay's other peers nor the owner (wrong codes, a logged-in viewer's lines). A
  // viewer that leaves and comes back from the same address is the same peer, whatever name it gives.
  const std::string peerKey;
  const std::shared_ptr<CryptoSession> cryptoSession;
  const Bytes nonce;  // 32 random bytes, the challenge's

  bool isDirect() const { return std::holds_alternative<std::shared_ptr<ControlConnection>>(transport); }
  // The control connection of a direct viewer, else null.
  std::shared_ptr<ControlConnection> connection() const;
  // The relay side of a relay viewer, else null.
  const RelayPeer* relayPeer() const { return std::get_if<RelayPeer>(&transport); }

  // Sends one message; never fails to the caller. Relay failures are logged.
  void send(const ControlMessage& message) const;
  // Sends one message in clear; every later message on this viewer's channel is sealed. Used once,
  // for the accepting authentication result, after the keys are agreed.
  void sendPlaintextThenEnableEncryption(const ControlMessage& message) const;
  // Sends the stream's description; the notices held for this viewer follow it.
  void sendStreamInfo(const StreamInfo& info) const;
  // A notice the controller shows over its picture, sent as an `error`. Before the first description of a
  // stream that reaches it after its acceptance, a controller takes an `error` for the reason its stream
  // could not start: until then the notice is held (once per text) and goes right after that description.
  void sendNotice(const std::string& text) const;
  // The same for a notice about something that lasts: told once, however often the host says it again,
  // until `forgetNotice` (it ended; one held back for the picture is dropped then too).
  void sendNoticeOnce(const std::string& text) const;
  void forgetNotice(const std::string& text) const;

  std::string peerName() const;
  void setPeerName(std::string name);
  std::string platform() const;
  void setPlatform(std::string platform);
  DeviceCapabilities capabilities() const;
  void setCapabilities(DeviceCapabilities capabilities);

  ViewerAuthState authState() const { return authState_.load(std::memory_order_acquire); }
  // Moves from `from` to `to` only if the state is `from` right now.
  bool advanceAuthState(ViewerAuthState from, ViewerAuthState to) {
    return authState_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }
  void setAuthState(ViewerAuthState state) { authState_.store(state, std::memory_order_release); }
  bool isAuthenticated() const { return authState() == ViewerAuthState::admitted; }

  // Before it has logged in, a viewer's pings are answered this often: a few at once, then two a second;
  // the rest are dropped, so a stranger pinging as fast as it can makes the host send next to nothing.
  static constexpr double preLoginPingBurst = 4;
  static constexpr double preLoginPingsPerSecond = 2;
  // Whether a ping before its login may be answered at `nowMicros`.
  bool mayAnswerPreLoginPing(std::uint64_t nowMicros) const;
  // Beyond its greeting, its answer and the pings answered, what a viewer may send before it has logged in: a
  // few frames a peer might send early or twice. Whether one more frame is still within it.
  static constexpr int preLoginAllowance = 8;
  bool spendPreLoginAllowance() { return preLoginAllowanceLeft_.fetch_sub(1, std::memory_order_relaxed) > 0; }

  std::atomic<bool> isStreaming{false};
  // When it last began to watch (monotonic µs); its wish about the pointer counts once it has watched a while.
  std::atomic<std::uint64_t> streamingSinceMicros{0};
  std::atomic<bool> usesPrimaryDirectUDP{false};
  std::atomic<bool> clientRendersCursor{false};
  std::atomic<bool> appListSubscribed{false};
  std::atomic<bool> wantsDeviceScreen{false};
  std::atomic<bool> lockOnDisconnect{false};
  std::atomic<AccessMode> grantedAccess{AccessMode::viewOnly};
  std::atomic<TransportPath> transportPath;
  std::atomic<std::uint64_t> lastSeenMicros;
  // Whether it has joined a running stream before: the other viewers heard of it then.
  std::atomic<bool> hasJoinedStream{false};
  // The number of viewers its latest stream description gave (-1 before the first, or none given); written
  // by `sendStreamInfo`, so news of an unchanged count can be left out.
  mutable std::atomic<std::int64_t> toldViewerCount{-1};
  // Whether it has been told that the stream goes without sound.
  std::atomic<bool> toldNoSound{false};
  // Set once its control channel has ended (closed or failed).
  std::atomic<bool> transportClosed{false};
  // Set by its first hello before it logged in: a peer greets once.
  std::atomic<bool> greetedBeforeLogin{false};

  // What a viewer is assumed to support until it says: the handshake's placeholder capabilities.
  static DeviceCapabilities placeholderCapabilities();

 private:
  ViewerSession(Transport transport, std::string remoteDescription, std::string peerName, TransportPath path,
                std::uint64_t nowMicros);

  std::atomic<ViewerAuthState> authState_{ViewerAuthState::awaitingResponse};

  std::atomic<int> preLoginAllowanceLeft_{preLoginAllowance};

  mutable std::mutex pingMutex_;  // guards the one below
  mutable TokenBucket preLoginPings_{preLoginPingBurst, preLoginPingsPerSecond};

  // Over a relay the frame is sealed here, on the sender's thread: sealing and handing over happen under this
  // lock, so frames leave in the order of their counters (the controller refuses one that comes after a
  // later one).
  mutable std::mutex relaySendMutex_;

  // Held while the result, a description or a notice is handed over, so a notice never overtakes the
  // description it waits for; guards the four below.
  mutable std::mutex noticeMutex_;
  mutable bool resultSent_ = false;       // the accepting result has gone out
  mutable bool streamDescribed_ = false;  // a stream's description has gone out after it
  mutable std::vector<std::string> heldNotices_;
  mutable std::set<std::string> toldOnce_;  // by `sendNoticeOnce`, until forgotten

  void noticeLocked(const std::string& text) const;

  mutable std::mutex mutex_;  // guards the three below
  std::string peerName_;
  std::string platform_ = "macOS";  // replaced by the controller's own at authentication
  DeviceCapabilities capabilities_;
};

}  // namespace kelvarin
