#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "KelvarinCore/ControlChannel.h"
#include "KelvarinCore/EndedSessions.h"
#include "KelvarinCore/NATDiscovery.h"
#include "KelvarinCore/NetworkPathMonitor.h"
#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinCore/RelayStream.h"
#include "KelvarinCore/SendBudget.h"
#include "KelvarinCore/SessionTurns.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/PeerRole.h"
#include "KelvarinProtocol/RelayEnvelope.h"
#include "KelvarinProtocol/TransportPath.h"

namespace kelvarin {

class CryptoSession;

// The relay client's clocks. Tests shorten them; the programs use the defaults.
struct RelayClientTiming {
  // A keep-alive envelope goes out this often, and the silence check runs at the same tick.
  std::chrono::milliseconds keepAliveInterval{15'000};
  // The initial `silenceTimeout`: more than this without inbound bytes at a tick means the relay is dead.
  double silenceTimeoutSeconds = 50;
  // Punches to each candidate, counted from when its punching starts.
  std::array<std::chrono::milliseconds, 4> punchSchedule{std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                                                         std::chrono::milliseconds(300), std::chrono::milliseconds(450)};
  // A candidate whose punch never arrived is given up this long after it was announced.
  std::chrono::milliseconds punchGiveUp{2'800};
  // How long a STUN answer is waited for.
  std::chrono::milliseconds stunTimeout{1'000};
  // A NAT discovery serves the joins that come while it runs and for this long after it.
  std::chrono::milliseconds natReuse{5'000};
  // The whole way to a usable connection (TCP, then TLS or the WebSocket upgrade): a relay that takes
  // the connection and never finishes its handshake is given up after this, like one that refuses.
  std::chrono::milliseconds connectTimeout{10'000};
};

// One program's connection to a relay server, over raw TCP, TLS or WebSocket. The host uses one in
// role `controlled` and serves any number of controllers through it (multi-peer mode: the four
// `onMultiPeer…` callbacks set); the client uses one in role `controller` per connection attempt as its
// control channel (single-peer mode).
//
// Relay traffic: 4-byte big-endian length + relay envelope JSON on every transport (on WebSocket, one
// frame per binary message sent; received messages are read as one stream). On TCP and TLS the frames that
// wait go out several to a write.
//
// Reachability: at the first join the client opens one IPv4 UDP socket and uses it for everything: the
// STUN query to the relay's UDP port, the relay probe, the LAN candidate (its port), every punch and
// the direct path. So the address the relay saw is where the peer's punches arrive. Datagrams are taken
// only from the relay's UDP address (STUN answers) and from endpoints the punched peer announced (punches,
// then media); once a punch has succeeded only the winning endpoint is read. Punch datagrams carry the
// session token in clear, so a punch from anywhere else must not be able to take the direct path.
//
// One NAT discovery (a STUN query) serves every join that comes while it runs and for `natReuse` after it:
// this machine's NAT does not change with the peer, and anyone who can reach the relay can join as often as
// it likes. A change of the network starts a fresh one. Each joined peer still gets this side's candidates
// and a relay probe naming its session.
//
// Multi-peer: the direct path is for a peer the owner let in. A peer's candidates wait in its queue behind its
// join; before the owner calls admitPeer() for it they are only kept (a few), and nothing is sent to the
// addresses they name. The first peer admitted while the path is free is punched; peerRemoved() gives the
// path up, so that the next admitted peer can take it.
//
// Sharing the link among the host's peers (multi-peer mode): both ways, what waits for each peer waits in a
// queue of its own and goes in turns (SessionTurns), one envelope per peer and round. What arrives is handed
// on at most `maxMessagesPerTurn` before the queue's other work (sends, timers) has its turn, and reading the
// relay waits while `maxQueuedInboundBytes` wait; what is sent goes out many frames to a write. A peer with
// more than `maxQueuedInboundPerPeer` control messages waiting, or more than its share of what waits to be
// sent, or whose message cannot be sent at all, is ended (reported as its departure with the reason); the
// link goes on. Its microphone packets past `maxQueuedInboundMediaPerPeer`, and media to it past its media
// share or past the link's whole budget, are dropped.
//
// Threads: everything runs on the serial queue "com.kelvarin.relay.client"; callbacks are invoked there,
// except `onStateChange(connecting)`, which start() calls on the caller's thread. Set the callbacks
// before start(). Sends and close() may be called from any thread; they take effect on the queue, in
// the order issued. `enableEncryption` takes effect at once.
class RelayClient final : public ControlChannel, public std::enable_shared_from_this<RelayClient> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.relay.client";
  static constexpr std::string_view logSubsystem = "com.kelvarin.core";
  static constexpr std::string_view logCategory = "relay";
  static constexpr std::size_t maxReadBytes = 131'072;
  static constexpr std::size_t maxWebSocketMessageBytes = 16'777'216;
  static constexpr int tcpKeepAliveIdleSeconds = 15;
  static constexpr std::string_view punchPrefix = "KVPUNCH|";
  // Dialled when a port number is 0.
  static constexpr std::uint16_t fallbackPunchPort = 9501;
  static constexpr std::size_t maxDatagramBytes = 65'536;
  // Each candidate punched costs timers and datagrams to the address it names, so one peer's endpoints are
  // held to this many (being punched, and remembered); and a peer not yet admitted has this many kept.
  static constexpr std::size_t maxPeerEndpoints = 16;

  // Multi-peer: the envelopes handed on before the queue's other work has a turn.
  static constexpr std::size_t maxMessagesPerTurn = 32;
  // Multi-peer: reading the relay waits while this much that arrived waits for its turn (payloads, plus
  // `inboundEnvelopeCost` for each envelope): the relay holds back what comes after it.
  static constexpr std::size_t maxQueuedInboundBytes = 1024 * 1024;
  static constexpr std::size_t inboundEnvelopeCost = 256;
  // A peer with more control messages than this waiting for their turn sends faster than the host takes
  // them in, and is ended. Its control messages cannot be dropped instead: each may matter (a key let go of,
  // a piece of a file). A controller's typing or a file it sends never has so many waiting: the file's pieces
  // are large, so reading waits for them first.
  static constexpr std::size_t maxQueuedInboundPerPeer = 1024;
  // A peer's media (its microphone) waiting beyond this is dropped.
  static constexpr std::size_t maxQueuedInboundMediaPerPeer = 64;
  // Multi-peer: what may wait to be sent to one peer, as SendBudget judges it: media is dropped once the
  // media share waits; anything else past the share ends the peer. When everything waiting would pass the
  // link's whole budget (SendBudget::maxQueuedBytes), media is dropped, and for anything else the peer with the
  // most waiting is ended instead of the link.
  static constexpr std::size_t maxQueuedSendBytesPerPeer = 16 * 1024 * 1024;
  static constexpr std::size_t maxQueuedSendMediaBytesPerPeer = SendBudget::maxQueuedMediaBytes;
  // One write takes waiting frames until it holds at least this much.
  static constexpr std::size_t maxWriteBytes = 64 * 1024;
  // Multi-peer: what the socket takes beyond what it has sent, so that the choice of what goes next stays here.
  static constexpr int notSentLowWaterBytes = 128 * 1024;
  // The reasons a peer ended by this side is reported with.
  static constexpr std::string_view inboundOverrunReason = "sent more than the host takes in";
  static constexpr std::string_view outboundOverrunReason = "did not take what the host sent";
  static constexpr std::string_view unreadableEnvelopeReason = "sent an envelope that does not read";
  static constexpr std::string_view unsendableReason = "was to be sent a message the relay link cannot carry";
  // Tokens of peers ended by this side whose traffic is still dropped until the relay says they left (the one
  // ended longest ago forgotten first).
  static constexpr std::size_t maxEndedPeers = 4096;

  static std::shared_ptr<RelayClient> create(const RelayEndpointSpec& endpointSpec, PeerRole role,
                                             std::optional<std::string> authToken, bool allowInsecureTLS,
                                             RelayClientTiming timing = {});
  ~RelayClient() override;

  // MARK: Fixed at creation

  // The endpoint after its canonical text was parsed again (a raw TCP endpoint's path becomes "/ws").
  const RelayEndpointSpec& endpointSpec() const { return endpointSpec_; }
  const std::string& relayHost() const { return endpointSpec_.host; }
  std::uint16_t relayPort() const { return endpointSpec_.port; }
  RelayTransportMode transportMode() const { return endpointSpec_.mode; }
  bool allowInsecureTLS() const { return allowInsecureTLS_; }
  PeerRole role() const { return role_; }
  // The relay secret; an empty text is kept as none.
  const std::optional<std::string>& authToken() const { return authToken_; }
  // The canonical text of `endpointSpec`.
  const std::string& remoteDescription() const override { return remoteDescription_; }

  // MARK: State (any thread)

  std::optional<std::string> assignedDeviceID() const;
  // Single-peer: the joined peer's token. Multi-peer: the first peer admitted while none was recorded, until
  // it is removed; only this peer is hole-punched.
  std::optional<std::string> sessionToken() const;
  // The relay's UDP port: 9503 until a `registered` envelope names another.
  std::uint16_t udpRelayPort() const;
  bool p2pEstablished() const;
  std::optional<NATDiscoveryResult> lastNATResult() const;
  // The relay-issued owner token of this host's device ID; empty until configured or received.
  std::string hostOwnerToken() const;
  // Seconds without inbound bytes after which a keep-alive tick declares the relay dead. Values that are
  // not finite, are negative or exceed a signed 64-bit count of seconds are ignored.
  double silenceTimeout() const { return silenceTimeout_.load(); }
  void setSilenceTimeout(double seconds);

  // MARK: Configuration (before start)

  void configureAsHost(std::optional<std::string> deviceID, std::string deviceName, std::optional<std::string> ownerToken);
  void configureAsController(std::string_view targetDeviceID, std::string controllerName);

  // MARK: ControlChannel

  void start() override;
  // One `controlData` envelope for the joined peer, sealed once a crypto session is installed. Dropped
  // before a peer has joined.
  void send(const ControlMessage& message) override;
  // Takes effect at once; also resumes reading when it is paused.
  void enableEncryption(std::shared_ptr<CryptoSession> session) override;
  // Once a control message of `kind` from the joined peer has gone to onMessage, nothing further is read
  // from the relay (what was received stays buffered) until enableEncryption() or resumeReading(). Any
  // thread; armed once.
  void pauseReadingAfter(ControlKind kind) override;
  void resumeReading() override;
  // Tears down the path monitor, keep-alive, UDP socket, direct path and relay connection; reports
  // `cancelled` for the connection. The callbacks stay set.
  void close() override;

  // MARK: Sending media and raw payloads

  // Client: one media packet, sealed when the session is established and the packet is v2; on the direct
  // path when it is up, else as a `mediaData` envelope.
  void sendMedia(ByteView packet);
  // Host: payloads the caller already sealed (or left clear) for the viewer of `sessionToken`.
  void sendControlRaw(Bytes payload, std::string sessionToken);
  // Host: on the direct path when `sessionToken` is the punched peer's and the path is up, else relayed.
  void sendMediaRaw(Bytes packet, std::string sessionToken);
  // Bytes of the envelopes waiting for the relay to take them (those being written included). Not from
  // the client's own queue.
  std::size_t queuedSendBytes() const;
  // Multi-peer: bytes waiting to be sent to one peer (not those being written). Not from the client's queue.
  std::size_t queuedSendBytes(const std::string& sessionToken) const;

  // MARK: Admission (multi-peer; any thread, in effect on the queue)

  // The owner let this joined peer in: unless another admitted peer holds the direct path, it is punched,
  // through the candidates it announced so far and those it announces later.
  void admitPeer(const std::string& sessionToken);
  // The owner removed this peer's viewer (for any reason; its room at the relay may stay open): its
  // candidates are forgotten, and when it held the direct path, the path is given up.
  void peerRemoved(const std::string& sessionToken);

  // MARK: Callbacks (set before start; invoked on the queue)

  std::function<void(const std::string& deviceID)> onRegistered;
  // Single-peer.
  std::function<void(const std::string& sessionToken, const std::string& peerName)> onPeerJoined;
  std::function<void(const std::string& reason)> onPeerDisconnected;
  // Single-peer: a media packet, opened when it was sealed.
  std::function<void(ByteView packet)> onMediaDatagram;
  std::function<void(TransportPath path)> onTransportPathChanged;
  std::function<void(const NATDiscoveryResult& result)> onNATClassified;
  // Multi-peer: payloads and packets exactly as received, with the token of the peer they belong to.
  std::function<void(const std::string& sessionToken, const std::string& peerName)> onMultiPeerJoined;
  std::function<void(const std::string& sessionToken, ByteView payload)> onMultiPeerControlData;
  std::function<void(const std::string& sessionToken, ByteView packet)> onMultiPeerMediaData;
  // Also for a peer this side ended, once: `inboundOverrunReason`, `outboundOverrunReason`,
  // `unreadableEnvelopeReason` or `unsendableReason`. Its traffic is dropped from then on; the relay's own word
  // of its departure is not reported again.
  std::function<void(const std::string& sessionToken, const std::string& reason)> onMultiPeerDisconnected;

 private:
  enum class ConnectionState { none, preparing, ready, failed, cancelled };
  enum class Delivery { more, paused, stopped };
  static constexpr int noPause = -1;

  struct PendingRegister {
    std::optional<std::string> deviceID;
    std::string deviceName;
  };
  struct PendingConnect {
    std::string deviceID;
    std::string controllerName;
  };
  // An envelope's frame, or why it cannot be made.
  struct Encoded {
    std::optional<Bytes> frame;
    std::string failure;
  };
  // A peer's traffic that waits for the peer's turn: whose it is, and how its bounds count it.
  struct PeerTraffic {
    std::string token;
    WaitingKind kind;
  };
  // One STUN query in flight on the shared socket.
  struct PendingSTUN {
    Bytes transactionID;
    boost::asio::ip::udp::endpoint server;
    std::chrono::steady_clock::time_point sentAt;
    ScheduledTask deadline;
  };
  // The NAT discovery that serves the joins: the one under way, and what the last one found.
  struct Discovery {
    bool running = false;
    bool stale = false;  // the network changed while it ran: it is asked again before anyone is served
    std::vector<std::string> waiters;  // the peers it serves once done
    std::optional<PendingSTUN> query;
    std::optional<std::chrono::steady_clock::time_point> finishedAt;  // none: none yet, or the network changed
    std::optional<boost::asio::ip::udp::endpoint> relayUDP;  // where probes go; none: no UDP path
    std::string lanAddress;
  };
  // Multi-peer: a peer from its join until it leaves or the owner removes it.
  struct JoinedPeer {
    bool admitted = false;
    std::vector<PeerEndpoint> candidates;  // announced before its admission
  };
  // One announced endpoint of the punched peer.
  struct Candidate {
    std::optional<boost::asio::ip::udp::endpoint> address;  // none: not reachable from an IPv4 socket
    std::vector<ScheduledTask> punches;
    ScheduledTask giveUp;
  };

  RelayClient(const RelayEndpointSpec& endpointSpec, PeerRole role, std::optional<std::string> authToken,
              bool allowInsecureTLS, RelayClientTiming timing);

  std::shared_ptr<CryptoSession> currentSession() const;
  void report(const State& state);
  static void log(bool isError, const std::string& message);
  static Encoded encode(const RelayEnvelope& envelope);
  // An envelope's frame; none, with a log line, when it cannot be encoded.
  static std::optional<Bytes> encoded(const RelayEnvelope& envelope);

  // Connection (on the queue).
  void beginConnecting();
  void connectCompleted(const std::shared_ptr<RelayStream>& transport, const boost::system::error_code& error,
                        RelayStream::ConnectStage stage);
  void becameReady();
  void cancelConnection();
  void receiveLoop();
  void readCompleted(const boost::system::error_code& error, ByteView data);
  // Takes every complete envelope received so far: a peer's (multi-peer) into its queue, any other handled
  // at once; until a pause or the end of the connection.
  Delivery deliverEnvelopes();
  // Multi-peer: the peer an envelope that does not read belongs to, when it names one in a peer's traffic.
  std::optional<std::string> peerOfUnreadable(const Json& value) const;
  // The peer an envelope belongs to when it waits for that peer's turn (multi-peer: the callback of its kind
  // is set); none when it is handled at once.
  std::optional<PeerTraffic> peerTrafficOf(const RelayEnvelope& envelope) const;
  // Whether the envelope waits for its peer's turn; if so it is queued, or dropped within the peer's bounds.
  bool queueForPeer(RelayEnvelope& envelope);
  // Hands on queued envelopes in turns: at most `limit`.
  void deliverQueued(std::size_t limit);
  void scheduleDelivery();
  // Reads again unless a read is under way, reading is paused, or too much waits for its turn.
  void readIfRoom();
  void finishRead(const boost::system::error_code& error);
  void resumeOnQueue();
  // Whether frames can still be queued for the relay.
  bool acceptsFrames() const;
  // Everything that waits to be sent, and what is being written.
  std::size_t queuedBytes() const { return linkWriteBytes_ + outbound_.total().bytes + writingBytes_; }
  // `first`: ahead of anything queued while connecting (the registration or connect request). What
  // waits is bounded as on a control connection (SendBudget): `media` past its share is dropped, anything
  // past the total fails the connection (multi-peer: ends peers first).
  void sendEnvelope(const RelayEnvelope& envelope, bool first = false, bool media = false);
  void queueLinkFrame(Bytes frame, bool first, bool media);
  // Multi-peer: a frame for one peer, within its share and the link's budget.
  void queuePeerFrame(const std::string& token, Bytes frame, bool media);
  // Ends the peers with the most waiting to be sent until `bytes` more fit the link's budget; false when
  // none is left to end.
  bool makeRoomFor(std::size_t bytes);
  // A frame for a peer that cannot be sent, and why: the log says so, and a peer whose message it was is
  // ended, since it cannot go on without it (media is only dropped).
  void unsendable(const std::string& token, std::string_view why, bool media);
  // This side ends a peer, once: what waits for it both ways goes, its traffic is dropped until the relay says
  // it left, and the owner hears of it.
  void endPeer(const std::string& token, std::string_view reason);
  void connectTimedOut(const std::shared_ptr<RelayStream>& transport);
  void writeNext();
  void handle(const RelayEnvelope& envelope);
  void deliverIncomingMedia(ByteView packet);

  // Keep-alive.
  void startKeepAlive();
  void keepAliveTick();

  // Reachability.
  bool ensureUDPSocket();
  void receiveDatagram();
  void datagramReceived(const boost::system::error_code& error, std::size_t byteCount);
  void handleDatagram(const boost::asio::ip::udp::endpoint& source, ByteView datagram);
  // Serves a joined peer (or a restart) with the discovery under way, the last one while fresh, or a new one.
  void beginMultiCandidateDiscovery(const std::string& token);
  void runDiscovery();
  void sendSTUNQuery(const boost::asio::ip::udp::endpoint& server);
  void finishDiscovery(const NATDiscoveryResult& result, const std::optional<boost::asio::ip::udp::endpoint>& server);
  // The network changed: the next join, and a discovery under way, ask afresh.
  void forgetDiscovery();
  // This side's candidates and the relay probe for one peer, from the last discovery.
  void announceTo(const std::string& token);
  void launchUDPProbe(const std::string& token, const boost::asio::ip::udp::endpoint& server);
  bool peerStillHere(const std::string& token) const;
  // Multi-peer: a candidate a joined peer announced.
  void candidateOfPeer(const std::string& token, const PeerEndpoint& endpoint);
  void admitOnQueue(const std::string& token);
  void forgetPeer(const std::string& token);
  // Runs `work` now when called on the queue, else on the queue.
  void onQueue(std::function<void(RelayClient&)> work);
  void attemptUDPHolePunch(const PeerEndpoint& endpoint, const std::string& token);
  void punchSucceeded(const PeerEndpoint& endpoint, const boost::asio::ip::udp::endpoint& address);
  void deliverDirect(ByteView datagram);
  void sendDatagram(ByteView datagram, const boost::asio::ip::udp::endpoint& destination);
  Bytes punchDatagram(const std::string& token) const;
  void startNetworkPathMonitoring();
  void restartICE();
  void cancelAllP2P();
  void dropDirectPath();
  void rememberAnnounced(const PeerEndpoint& endpoint);

  // Writes of the published state (on the queue, under the state lock).
  void setSessionToken(std::optional<std::string> token);
  void setP2PEstablished(bool established);

  const std::shared_ptr<DispatchQueue> queue_;  // declared first: outlives every socket bound to it
  const RelayEndpointSpec endpointSpec_;
  const std::string remoteDescription_;
  const bool allowInsecureTLS_;
  const PeerRole role_;
  const std::optional<std::string> authToken_;
  const RelayClientTiming timing_;

  std::optional<PendingRegister> pendingRegister_;
  std::optional<PendingConnect> pendingConnect_;
  std::atomic<double> silenceTimeout_;
  std::atomic<bool> started_{false};

  // Published state: written on the queue under `stateLock_`, read from anywhere under it.
  mutable std::mutex stateLock_;
  std::optional<std::string> assignedDeviceID_;
  std::optional<std::string> sessionToken_;
  std::uint16_t udpRelayPort_;
  bool p2pEstablished_ = false;
  std::optional<NATDiscoveryResult> lastNATResult_;
  std::string hostOwnerToken_;

  mutable std::mutex cryptoLock_;
  std::shared_ptr<CryptoSession> cryptoSession_;

  // On the queue only.
  bool closed_ = false;
  std::shared_ptr<RelayStream> connection_;
  ConnectionState connectionState_ = ConnectionState::none;
  FrameReader reader_;
  bool reading_ = false;  // a read is under way
  bool readingPaused_ = false;
  boost::system::error_code pausedReadResult_;  // the result of the read that ended in the pause
  std::atomic<int> pauseAfterKind_{noPause};    // a ControlKind, armed by pauseReadingAfter
  std::deque<Bytes> linkWrites_;  // the link's own frames, and everything in single-peer mode
  std::size_t linkWriteBytes_ = 0;
  // Multi-peer: each peer's envelopes waiting for their turn to be handed on, and frames for their turn to go.
  SessionTurns<RelayEnvelope> inbound_;
  SessionTurns<Bytes> outbound_;
  bool deliveryScheduled_ = false;
  EndedSessions ended_{maxEndedPeers};
  std::size_t writingBytes_ = 0;
  bool writing_ = false;
  ScheduledTask connectDeadline_;
  ScheduledTask keepAliveTimer_;
  std::chrono::steady_clock::time_point lastInboundAt_;

  std::optional<boost::asio::ip::udp::socket> udpSocket_;
  boost::asio::ip::udp::endpoint datagramSource_;
  std::unique_ptr<std::array<std::uint8_t, maxDatagramBytes>> datagramBuffer_;
  Discovery discovery_;
  std::unordered_map<std::string, JoinedPeer> joinedPeers_;
  std::unordered_map<PeerEndpoint, Candidate> p2pCandidates_;
  // Every endpoint the punched peer announced since it joined, kept across restarts: the only sources
  // whose punches and media are taken while no direct path is up.
  std::vector<std::pair<boost::asio::ip::udp::endpoint, PeerEndpoint>> announced_;
  std::optional<std::pair<PeerEndpoint, boost::asio::ip::udp::endpoint>> p2pConnection_;
  std::shared_ptr<NetworkPathMonitor> pathMonitor_;
  bool pathMonitorStarted_ = false;
  NetworkPathChangeDetector pathChanges_;
};

}  // namespace kelvarin
