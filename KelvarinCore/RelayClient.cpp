#include "KelvarinCore/RelayClient.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinCore/NetworkInterfaces.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinCore/STUNCodec.h"
#include "KelvarinCore/SystemLog.h"
#include "KelvarinCore/TLSClient.h"
#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

namespace asio = boost::asio;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string textOf(ByteView bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

bool equalsText(ByteView bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                   [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

// What a waiting envelope of a peer counts for against the bound of what waits: its payload and a little
// for the envelope itself.
std::size_t inboundCost(const RelayEnvelope& envelope) {
  if (const auto* control = envelope.getIf<relay::ControlData>()) {
    return RelayClient::inboundEnvelopeCost + control->payload.size();
  }
  if (const auto* media = envelope.getIf<relay::MediaData>()) return RelayClient::inboundEnvelopeCost + media->payload.size();
  return RelayClient::inboundEnvelopeCost;
}

void logRelayInfo(std::string_view message) {
  SystemLog::write(SystemLog::Level::info, RelayClient::logSubsystem, RelayClient::logCategory, message);
}

void logRelayError(std::string_view message) {
  SystemLog::write(SystemLog::Level::error, RelayClient::logSubsystem, RelayClient::logCategory, message);
}

// The whole seconds of a silence limit, as written into the log line and the failure text.
long long wholeSeconds(double seconds) { return static_cast<long long>(seconds); }

template <class Handler, class... Args>
void notify(const Handler& handler, Args&&... args) {
  if (!handler) return;
  const Handler copy = handler;  // the handler may replace itself
  copy(std::forward<Args>(args)...);
}

}  // namespace

// MARK: Creation

std::shared_ptr<RelayClient> RelayClient::create(const RelayEndpointSpec& endpointSpec, PeerRole role,
                                                 std::optional<std::string> authToken, bool allowInsecureTLS,
                                                 RelayClientTiming timing) {
  return std::shared_ptr<RelayClient>(
      new RelayClient(endpointSpec, role, std::move(authToken), allowInsecureTLS, timing));
}

namespace {

// The endpoint as its canonical text reads back: the re-parsed host, port and path with the given mode.
RelayEndpointSpec normalised(const RelayEndpointSpec& given) {
  const RelayEndpointSpec reparsed = RelayEndpointSpec::parse(given.urlString(), given.port);
  return RelayEndpointSpec{.host = reparsed.host, .port = reparsed.port, .mode = given.mode, .path = reparsed.path};
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

RelayClient::RelayClient(const RelayEndpointSpec& endpointSpec, PeerRole role, std::optional<std::string> authToken,
                         bool allowInsecureTLS, RelayClientTiming timing)
    : queue_(std::make_shared<DispatchQueue>(std::string(queueLabel))),
      endpointSpec_(normalised(endpointSpec)),
      remoteDescription_(endpointSpec_.urlString()),
      allowInsecureTLS_(allowInsecureTLS),
      role_(role),
      authToken_(nonEmpty(std::move(authToken))),
      timing_(timing),
      silenceTimeout_(timing.silenceTimeoutSeconds),
      udpRelayPort_(KelvarinProtocol::defaultRelayUDPPort),
      lastInboundAt_(SteadyClock::now()),
      datagramBuffer_(std::make_unique<std::array<std::uint8_t, maxDatagramBytes>>()) {}

RelayClient::~RelayClient() {
  // Sockets and timers belong to the queue's thread: close them there (at once when this is it).
  queue_->sync([this] {
    keepAliveTimer_.cancel();
    connectDeadline_.cancel();
    if (discovery_.query) discovery_.query->deadline.cancel();
    for (auto& [endpoint, candidate] : p2pCandidates_) {
      for (auto& punch : candidate.punches) punch.cancel();
      candidate.giveUp.cancel();
    }
    if (connection_) connection_->cancel();
    if (pathMonitor_) pathMonitor_->cancel();
    if (udpSocket_) {
      boost::system::error_code ignored;
      udpSocket_->close(ignored);
    }
  });
}

// MARK: State

std::optional<std::string> RelayClient::assignedDeviceID() const {
  std::lock_guard lock(stateLock_);
  return assignedDeviceID_;
}

std::optional<std::string> RelayClient::sessionToken() const {
  std::lock_guard lock(stateLock_);
  return sessionToken_;
}

std::uint16_t RelayClient::udpRelayPort() const {
  std::lock_guard lock(stateLock_);
  return udpRelayPort_;
}

bool RelayClient::p2pEstablished() const {
  std::lock_guard lock(stateLock_);
  return p2pEstablished_;
}

std::optional<NATDiscoveryResult> RelayClient::lastNATResult() const {
  std::lock_guard lock(stateLock_);
  return lastNATResult_;
}

std::string RelayClient::hostOwnerToken() const {
  std::lock_guard lock(stateLock_);
  return hostOwnerToken_;
}

void RelayClient::setSilenceTimeout(double seconds) {
  // Written into a log line and a user text as whole seconds, so it must be a count of seconds.
  if (!std::isfinite(seconds) || seconds < 0 ||
      seconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return;
  }
  silenceTimeout_.store(seconds);
}

void RelayClient::setSessionToken(std::optional<std::string> token) {
  std::lock_guard lock(stateLock_);
  sessionToken_ = std::move(token);
}

void RelayClient::setP2PEstablished(bool established) {
  std::lock_guard lock(stateLock_);
  p2pEstablished_ = established;
}

std::shared_ptr<CryptoSession> RelayClient::currentSession() const {
  std::lock_guard lock(cryptoLock_);
  return cryptoSession_;
}

void RelayClient::report(const State& state) { notify(onStateChange, state); }

void RelayClient::log(bool isError, const std::string& message) {
  SystemLog::write(isError ? SystemLog::Level::error : SystemLog::Level::info, logSubsystem, logCategory, message);
}

RelayClient::Encoded RelayClient::encode(const RelayEnvelope& envelope) {
  try {
    return Encoded{.frame = RelayCodec::encode(envelope), .failure = {}};
  } catch (const std::exception& failure) {
    return Encoded{.frame = std::nullopt, .failure = failure.what()};
  }
}

std::optional<Bytes> RelayClient::encoded(const RelayEnvelope& envelope) {
  Encoded result = encode(envelope);
  if (!result.frame) log(true, "relay envelope encode error: " + result.failure);
  return std::move(result.frame);
}

// MARK: Configuration

void RelayClient::configureAsHost(std::optional<std::string> deviceID, std::string deviceName,
                                  std::optional<std::string> ownerToken) {
  pendingRegister_ = PendingRegister{std::move(deviceID), std::move(deviceName)};
  {
    std::lock_guard lock(stateLock_);
    hostOwnerToken_ = ownerToken.value_or(std::string());
  }
  pendingConnect_.reset();
}

void RelayClient::configureAsController(std::string_view targetDeviceID, std::string controllerName) {
  pendingConnect_ = PendingConnect{RelayCodec::normalizeDeviceID(targetDeviceID), std::move(controllerName)};
  pendingRegister_.reset();
}

// MARK: Connecting

void RelayClient::start() {
  if (started_.exchange(true)) return;  // one connection per client
  report(State::connecting());
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->beginConnecting();
  });
}

void RelayClient::beginConnecting() {
  if (closed_) return;
  RelayStream::Options options;
  options.mode = endpointSpec_.mode;
  options.host = endpointSpec_.host;
  options.port = endpointSpec_.port;
  options.path = endpointSpec_.path;
  options.allowInsecureTLS = allowInsecureTLS_;
  options.tcpKeepAliveIdleSeconds = tcpKeepAliveIdleSeconds;
  options.maxReadBytes = maxReadBytes;
  options.maxMessageBytes = maxWebSocketMessageBytes;
  // The host's link carries many peers: what waits to be sent stays here, where it goes out in turns.
  if (role_ == PeerRole::controlled) options.notSentLowWaterBytes = notSentLowWaterBytes;
  auto transport = RelayStream::make(queue_->context(), std::move(options));
  connection_ = transport;
  connectionState_ = ConnectionState::preparing;
  connectDeadline_ = queue_->asyncAfter(timing_.connectTimeout, [weak = weak_from_this(), transport] {
    if (auto self = weak.lock()) self->connectTimedOut(transport);
  });
  transport->connect([weak = weak_from_this(), transport](const boost::system::error_code& error,
                                                           RelayStream::ConnectStage stage) {
    if (auto self = weak.lock()) self->connectCompleted(transport, error, stage);
  });
}

void RelayClient::connectCompleted(const std::shared_ptr<RelayStream>& transport,
                                   const boost::system::error_code& error, RelayStream::ConnectStage stage) {
  if (transport != connection_ || connectionState_ != ConnectionState::preparing) return;  // cancelled meanwhile
  connectDeadline_.cancel();
  connectDeadline_ = {};
  if (!error) {
    becameReady();
    return;
  }
  if (stage == RelayStream::ConnectStage::reaching) {
    // Unresolvable, refused or unreachable: the relay cannot be reached right now. Give up on this
    // connection; the owner decides when to try again.
    log(true, "relay unreachable: " + error.message());
    cancelConnection();
    report(State::failed("无法连接中继服务器：" + error.message()));
    return;
  }
  connectionState_ = ConnectionState::failed;
  report(State::failed(error.message()));
}

void RelayClient::connectTimedOut(const std::shared_ptr<RelayStream>& transport) {
  if (transport != connection_ || connectionState_ != ConnectionState::preparing) return;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timing_.connectTimeout).count();
  log(true, "relay connection not usable within " + std::to_string(seconds) + " s; giving up on it");
  // As with a relay that cannot be reached: this connection ends, and the owner decides when to try again.
  cancelConnection();
  report(State::failed("无法连接中继服务器：" + std::to_string(seconds) + " 秒内没有完成握手"));
}

void RelayClient::becameReady() {
  connectionState_ = ConnectionState::ready;
  startKeepAlive();
  receiveLoop();
  if (pendingRegister_) {
    relay::RegisterHost request{.deviceID = {}, .deviceName = Text(pendingRegister_->deviceName)};
    if (pendingRegister_->deviceID) request.deviceID = Text(*pendingRegister_->deviceID);
    if (authToken_) request.authToken = Text(*authToken_);
    request.ownerToken = Text(hostOwnerToken());  // always sent, empty when there is none
    sendEnvelope(RelayEnvelope(std::move(request)), true);
  } else if (pendingConnect_) {
    relay::ConnectToDevice request{.deviceID = Text(pendingConnect_->deviceID),
                                   .controllerName = Text(pendingConnect_->controllerName)};
    if (authToken_) request.authToken = Text(*authToken_);
    sendEnvelope(RelayEnvelope(std::move(request)), true);
  }
  writeNext();
}

// Cancels the relay connection; its `cancelled` report follows on the queue, after whatever the caller
// reports now.
void RelayClient::cancelConnection() {
  if (!connection_ || connectionState_ == ConnectionState::cancelled) return;
  connectionState_ = ConnectionState::cancelled;
  connection_->cancel();
  connectDeadline_.cancel();
  connectDeadline_ = {};
  linkWrites_.clear();
  linkWriteBytes_ = 0;
  inbound_.clear();
  outbound_.clear();
  writingBytes_ = 0;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->report(State::cancelled());
  });
}

// MARK: Receiving

void RelayClient::receiveLoop() {
  if (!connection_ || connectionState_ != ConnectionState::ready) return;
  reading_ = true;
  connection_->read([weak = weak_from_this(), transport = connection_](const boost::system::error_code& error,
                                                                       ByteView data) {
    auto self = weak.lock();
    if (!self || transport != self->connection_) return;
    self->readCompleted(error, data);
  });
}

void RelayClient::readCompleted(const boost::system::error_code& error, ByteView data) {
  if (connectionState_ != ConnectionState::ready) return;  // aborted by our own cancel
  reading_ = false;
  if (!data.empty()) {
    lastInboundAt_ = SteadyClock::now();
    reader_.append(data);  // a bad length is found by next(), below
  }
  switch (deliverEnvelopes()) {
    case Delivery::stopped: return;
    case Delivery::paused: pausedReadResult_ = error; return;  // looked at once reading resumes
    case Delivery::more: finishRead(error); return;
  }
}

// Frame by frame, so the envelopes ahead of a bad frame are handled before the connection fails.
RelayClient::Delivery RelayClient::deliverEnvelopes() {
  Delivery result = Delivery::more;
  try {
    while (auto body = reader_.next()) {
      const Json value = json::parse(ByteView(*body));
      std::optional<RelayEnvelope> read;
      try {
        read = RelayEnvelope::fromJsonValue(value);
      } catch (const std::exception&) {
        // A peer's envelope that does not read, forwarded as it came: that peer ends, not the link.
        if (const auto token = peerOfUnreadable(value)) {
          endPeer(*token, unreadableEnvelopeReason);
          continue;
        }
        throw;
      }
      RelayEnvelope& envelope = *read;
      if (queueForPeer(envelope)) continue;
      handle(envelope);
      if (connectionState_ != ConnectionState::ready) return Delivery::stopped;
      if (readingPaused_) {
        result = Delivery::paused;
        break;
      }
    }
  } catch (const std::exception& failure) {
    deliverQueued(std::numeric_limits<std::size_t>::max());  // what came before the bad frame
    if (connectionState_ != ConnectionState::ready) return Delivery::stopped;
    log(true, std::string(usesWebSocket(endpointSpec_.mode) ? "relay ws decode error: " : "relay decode error: ") +
                  peerText(failure.what()));
    report(State::failed(failure.what()));
    cancelConnection();
    return Delivery::stopped;
  }
  if (!inbound_.empty()) scheduleDelivery();
  return result;
}

// The peer whose envelope this is, when it names one, carries a peer's traffic (whose form the relay need not
// check) and this client hands that traffic to a peer of its own.
std::optional<std::string> RelayClient::peerOfUnreadable(const Json& value) const {
  if (!onMultiPeerControlData || !value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  const auto token = value.find("sessionToken");
  if (type == value.end() || token == value.end() || !type->is_string() || !token->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind != toString(RelayKind::controlData) && kind != toString(RelayKind::mediaData) &&
      kind != toString(RelayKind::peerCandidate)) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

// A peer's control data, media and comings and goings wait for its turn, in their order.
std::optional<RelayClient::PeerTraffic> RelayClient::peerTrafficOf(const RelayEnvelope& envelope) const {
  switch (envelope.kind()) {
    case RelayKind::controlData:
      if (!onMultiPeerControlData) return std::nullopt;
      return PeerTraffic{envelope.get<relay::ControlData>().sessionToken.str(), WaitingKind::message};
    case RelayKind::mediaData:
      if (!onMultiPeerMediaData) return std::nullopt;
      return PeerTraffic{envelope.get<relay::MediaData>().sessionToken.str(), WaitingKind::media};
    case RelayKind::peerJoined:
      if (!onMultiPeerJoined) return std::nullopt;
      return PeerTraffic{envelope.get<relay::PeerJoined>().sessionToken.str(), WaitingKind::notice};
    case RelayKind::peerCandidate:
      // Behind its join, which may have come in the same read; counted as its control messages are.
      if (!onMultiPeerJoined) return std::nullopt;
      return PeerTraffic{envelope.get<relay::PeerCandidate>().sessionToken.str(), WaitingKind::message};
    case RelayKind::peerDisconnected:
      if (!onMultiPeerDisconnected) return std::nullopt;
      return PeerTraffic{envelope.get<relay::PeerDisconnected>().sessionToken.str(), WaitingKind::notice};
    default: return std::nullopt;
  }
}

// The traffic of a peer this side ended is dropped until the relay says it left, which the owner has heard
// already.
bool RelayClient::queueForPeer(RelayEnvelope& envelope) {
  const auto traffic = peerTrafficOf(envelope);
  if (!traffic) return false;
  const std::string& token = traffic->token;
  if (envelope.kind() == RelayKind::peerJoined) ended_.forget(token);  // a new peer under that token
  if (envelope.kind() == RelayKind::peerDisconnected && ended_.forget(token)) return true;  // told already
  if (ended_.contains(token)) return true;
  const auto waiting = inbound_.of(token);
  switch (traffic->kind) {
    case WaitingKind::media:
      if (waiting.media >= maxQueuedInboundMediaPerPeer) return true;  // its microphone can skip a packet
      break;
    case WaitingKind::message:
      if (waiting.messages >= maxQueuedInboundPerPeer) {
        endPeer(token, inboundOverrunReason);
        return true;
      }
      break;
    case WaitingKind::notice: break;
  }
  const std::size_t bytes = inboundCost(envelope);
  inbound_.push(token, std::move(envelope), bytes, traffic->kind);
  return true;
}

void RelayClient::scheduleDelivery() {
  if (deliveryScheduled_) return;
  deliveryScheduled_ = true;
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->deliveryScheduled_ = false;
    if (self->connectionState_ != ConnectionState::ready) return;
    self->deliverQueued(maxMessagesPerTurn);
    if (self->connectionState_ != ConnectionState::ready) return;
    if (!self->inbound_.empty()) self->scheduleDelivery();  // after the queue's other work
    self->readIfRoom();
  });
}

// One envelope of each peer in turn, the peers in the order they came to have something waiting.
void RelayClient::deliverQueued(std::size_t limit) {
  for (std::size_t delivered = 0; delivered < limit; ++delivered) {
    const auto next = inbound_.take();
    if (!next) return;
    handle(next->item);
    if (connectionState_ != ConnectionState::ready) return;
  }
}

void RelayClient::readIfRoom() {
  if (reading_ || readingPaused_ || connectionState_ != ConnectionState::ready) return;
  if (inbound_.total().bytes >= maxQueuedInboundBytes) return;  // the next turns make room
  receiveLoop();
}

void RelayClient::finishRead(const boost::system::error_code& error) {
  if (!error) {
    readIfRoom();
    return;
  }
  deliverQueued(std::numeric_limits<std::size_t>::max());  // what came before the end
  if (connectionState_ != ConnectionState::ready) return;
  if (RelayStream::isEndOfInput(error)) {
    report(State::cancelled());
  } else {
    report(State::failed(error.message()));
  }
}

void RelayClient::pauseReadingAfter(ControlKind kind) { pauseAfterKind_ = static_cast<int>(kind); }

void RelayClient::resumeReading() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resumeOnQueue();
  });
}

void RelayClient::resumeOnQueue() {
  if (!readingPaused_ || connectionState_ != ConnectionState::ready) return;
  readingPaused_ = false;
  // Envelopes that arrived behind the pausing one are handled now, with the session installed meanwhile.
  if (deliverEnvelopes() != Delivery::more) return;
  finishRead(std::exchange(pausedReadResult_, {}));
}

// MARK: Sending envelopes

bool RelayClient::acceptsFrames() const {
  return connection_ && connectionState_ != ConnectionState::cancelled && connectionState_ != ConnectionState::failed;
}

void RelayClient::sendEnvelope(const RelayEnvelope& envelope, bool first, bool media) {
  if (!acceptsFrames()) return;
  if (auto frame = encoded(envelope)) queueLinkFrame(std::move(*frame), first, media);
}

void RelayClient::queueLinkFrame(Bytes frame, bool first, bool media) {
  if (!acceptsFrames()) return;
  switch (SendBudget::judge(queuedBytes(), frame.size(), media)) {
    case SendBudget::Verdict::queue: break;
    case SendBudget::Verdict::drop: return;  // the peer asks again for what it misses
    case SendBudget::Verdict::fail:
      // The host's peers give way before its link does.
      if (makeRoomFor(frame.size())) break;
      log(true, "relay send queue over budget: " + std::to_string(queuedBytes()) + " bytes not yet taken by " +
                    remoteDescription_ + "; closing the connection");
      cancelConnection();
      report(State::failed("中继服务器长时间不接收数据，连接已断开"));
      return;
  }
  linkWriteBytes_ += frame.size();
  if (first) {
    linkWrites_.push_front(std::move(frame));
  } else {
    linkWrites_.push_back(std::move(frame));
  }
  writeNext();
}

void RelayClient::queuePeerFrame(const std::string& token, Bytes frame, bool media) {
  if (!acceptsFrames() || ended_.contains(token)) return;
  const std::size_t size = frame.size();
  switch (SendBudget::judge(outbound_.of(token).bytes, size, media, maxQueuedSendBytesPerPeer)) {
    case SendBudget::Verdict::queue: break;
    case SendBudget::Verdict::drop: return;  // asked for again if missed
    case SendBudget::Verdict::fail: endPeer(token, outboundOverrunReason); return;
  }
  if (queuedBytes() + size > SendBudget::maxQueuedBytes) {
    if (media) return;  // no peer is worth ending for media
    makeRoomFor(size);
    if (ended_.contains(token)) return;  // it had the most waiting
    if (queuedBytes() + size > SendBudget::maxQueuedBytes) {
      unsendable(token, "the relay link's queue is full", false);
      return;
    }
  }
  outbound_.push(token, std::move(frame), size, media ? WaitingKind::media : WaitingKind::message);
  writeNext();
}

bool RelayClient::makeRoomFor(std::size_t bytes) {
  while (queuedBytes() + bytes > SendBudget::maxQueuedBytes) {
    const auto most = outbound_.mostWaiting();
    if (!most) return false;
    endPeer(*most, outboundOverrunReason);
  }
  return true;
}

void RelayClient::unsendable(const std::string& token, std::string_view why, bool media) {
  if (!acceptsFrames() || ended_.contains(token)) return;
  std::string line = "relay session " + relayTokenText(token) + ": " +
                     (media ? "a media packet" : "a message") + " could not be sent (" + std::string(why) + ")" +
                     (media ? "" : "; the session is ended");
  PeerLog::process().write({PeerLog::Destination::systemLog, &logRelayError}, "relay send failed",
                           PeerIdentity::ofRelaySession(remoteDescription_, token).key(), std::move(line));
  if (!media) endPeer(token, unsendableReason);
}

void RelayClient::endPeer(const std::string& token, std::string_view reason) {
  if (ended_.contains(token)) return;  // told already
  inbound_.drop(token);
  outbound_.drop(token);
  ended_.add(token);
  forgetPeer(token);
  notify(onMultiPeerDisconnected, token, std::string(reason));
}

// One write in flight at a time, so frames never interleave. It takes the link's own frames first, then one
// frame of each peer in turn, until it holds `maxWriteBytes`.
void RelayClient::writeNext() {
  if (writing_ || !connection_ || connectionState_ != ConnectionState::ready) return;
  std::vector<Bytes> frames;
  std::size_t bytes = 0;
  while (!linkWrites_.empty() && bytes < maxWriteBytes) {
    bytes += linkWrites_.front().size();
    frames.push_back(std::move(linkWrites_.front()));
    linkWrites_.pop_front();
  }
  linkWriteBytes_ -= bytes;
  while (bytes < maxWriteBytes) {
    auto next = outbound_.take();
    if (!next) break;
    bytes += next->item.size();
    frames.push_back(std::move(next->item));
  }
  if (frames.empty()) return;
  writing_ = true;
  writingBytes_ = bytes;
  connection_->write(std::move(frames), [weak = weak_from_this(), transport = connection_](
                                            const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || transport != self->connection_) return;
    self->writing_ = false;
    if (self->connectionState_ == ConnectionState::cancelled) return;
    self->writingBytes_ = 0;
    if (error) {
      log(true, std::string(usesWebSocket(self->endpointSpec_.mode) ? "relay ws send error: "
                                                                    : "relay envelope send error: ") +
                    error.message());
    }
    self->writeNext();
  });
}

// MARK: Incoming envelopes

void RelayClient::handle(const RelayEnvelope& envelope) {
  const auto tokenMatches = [this](const Text& token) { return sessionToken_ && *sessionToken_ == token.str(); };

  switch (envelope.kind()) {
    case RelayKind::registered: {
      const auto& body = envelope.get<relay::Registered>();
      {
        std::lock_guard lock(stateLock_);
        assignedDeviceID_ = body.deviceID.str();
        if (body.ownerToken && !body.ownerToken->empty()) hostOwnerToken_ = body.ownerToken->str();
        udpRelayPort_ = body.udpRelayPort;
      }
      log(false, "registered on relay (" + std::string(displayBadge(endpointSpec_.mode)) + ") with device ID " +
                     peerText(body.deviceID.str()));
      notify(onRegistered, body.deviceID.str());
      break;
    }
    case RelayKind::peerJoined: {
      const auto& body = envelope.get<relay::PeerJoined>();
      const std::string token = body.sessionToken.str();
      if (onMultiPeerJoined) {
        // A new peer under a token in use: nothing of the earlier one's counts for it. The path the owner hears
        // of is the punched peer's, which a join leaves as it is (the new peer is on the relay, as its viewer
        // starts).
        forgetPeer(token);
        notify(onMultiPeerJoined, token, body.peerName.str());
        joinedPeers_[token];  // after the owner let go of an earlier viewer under this token
        beginMultiCandidateDiscovery(token);
      } else {
        setSessionToken(token);
        cancelAllP2P();
        {
          std::lock_guard lock(cryptoLock_);
          cryptoSession_.reset();  // the keys of an earlier peer are no use for this one
        }
        notify(onPeerJoined, token, body.peerName.str());
        report(State::ready());
        notify(onTransportPathChanged, TransportPath::relayUDP);
        beginMultiCandidateDiscovery(token);
      }
      break;
    }
    case RelayKind::peerCandidate: {
      const auto& body = envelope.get<relay::PeerCandidate>();
      if (onMultiPeerJoined) {
        candidateOfPeer(body.sessionToken.str(), body.endpoint);
        break;
      }
      if (!tokenMatches(body.sessionToken)) break;
      rememberAnnounced(body.endpoint);
      if (!p2pEstablished_) attemptUDPHolePunch(body.endpoint, body.sessionToken.str());
      break;
    }
    case RelayKind::controlData: {
      const auto& body = envelope.get<relay::ControlData>();
      if (onMultiPeerControlData) {
        notify(onMultiPeerControlData, body.sessionToken.str(), ByteView(body.payload));
        break;
      }
      if (!tokenMatches(body.sessionToken)) break;
      try {
        const auto session = currentSession();
        const ControlMessage message = session ? ControlMessage::fromJson(ByteView(session->decryptControl(body.payload)))
                                               : ControlMessage::fromJson(ByteView(body.payload));
        // Armed for this kind: nothing more is read until the owner has installed the session (or said to
        // go on), whichever thread it handles the message on.
        int armed = static_cast<int>(message.kind());
        const bool pause = pauseAfterKind_.compare_exchange_strong(armed, noPause);
        notify(onMessage, message);
        if (pause) readingPaused_ = true;
      } catch (const std::exception& failure) {
        log(true, std::string("relay control decrypt/decode failed: ") + peerText(failure.what()));
        report(State::failed("control decryption failed"));
      }
      break;
    }
    case RelayKind::mediaData: {
      const auto& body = envelope.get<relay::MediaData>();
      if (onMultiPeerMediaData) {
        notify(onMultiPeerMediaData, body.sessionToken.str(), ByteView(body.payload));
      } else if (tokenMatches(body.sessionToken)) {
        deliverIncomingMedia(body.payload);
      }
      break;
    }
    case RelayKind::peerDisconnected: {
      const auto& body = envelope.get<relay::PeerDisconnected>();
      if (onMultiPeerDisconnected) {
        forgetPeer(body.sessionToken.str());
        outbound_.drop(body.sessionToken.str());  // the relay has nowhere to take it
        notify(onMultiPeerDisconnected, body.sessionToken.str(), body.reason.str());
        break;
      }
      if (!tokenMatches(body.sessionToken)) break;
      setSessionToken(std::nullopt);
      cancelAllP2P();
      notify(onPeerDisconnected, body.reason.str());
      if (role_ == PeerRole::controller) report(State::failed("peer disconnected: " + body.reason.str()));
      break;
    }
    case RelayKind::error: {
      const auto& body = envelope.get<relay::RelayError>();
      log(true, "relay server error: " + peerText(body.message.str()));
      report(State::failed(body.message.str()));
      break;
    }
    case RelayKind::registerHost:
    case RelayKind::connectToDevice:
    case RelayKind::keepAlive:
      break;  // their bytes already counted as a sign of life
  }
}

// Single-peer media from the relay or the direct path: sealed packets are opened; once the session is
// established every genuine packet is sealed, so a clear one is dropped.
void RelayClient::deliverIncomingMedia(ByteView packet) {
  const auto session = currentSession();
  const auto header = VideoPacketHeader::decode(packet);
  if (!header) {
    notify(onMediaDatagram, packet);
    return;
  }
  if (!header->flags.contains(VideoPacketHeader::Flags::encrypted)) {
    if (session && session->isEstablished()) return;
    notify(onMediaDatagram, packet);
    return;
  }
  if (!session) return;
  Bytes opened;
  try {
    opened = session->decryptMedia(packet);
  } catch (const std::exception&) {
    return;
  }
  notify(onMediaDatagram, ByteView(opened));
}

// MARK: Keep-alive

void RelayClient::startKeepAlive() {
  keepAliveTimer_.cancel();
  lastInboundAt_ = SteadyClock::now();
  keepAliveTimer_ = queue_->scheduleRepeating(timing_.keepAliveInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->keepAliveTick();
  });
}

void RelayClient::keepAliveTick() {
  if (closed_) return;
  const double limit = silenceTimeout_.load();
  const double silent = std::chrono::duration<double>(SteadyClock::now() - lastInboundAt_).count();
  if (silent > limit) {
    const std::string seconds = std::to_string(wholeSeconds(limit));
    log(true, "relay silent for " + seconds + " s; treating the connection as dead");
    keepAliveTimer_.cancel();
    keepAliveTimer_ = {};
    cancelConnection();
    report(State::failed("中继连接已断开（" + seconds + " 秒无响应）"));
    return;
  }
  sendEnvelope(RelayEnvelope(relay::KeepAlive{}));
}

// MARK: Sending

void RelayClient::send(const ControlMessage& message) {
  queue_->async([weak = weak_from_this(), message] {
    auto self = weak.lock();
    if (!self || !self->sessionToken_) return;  // no peer yet, or closed
    Bytes payload;
    try {
      const std::string json = message.toJson();
      Bytes plain(json.begin(), json.end());
      const auto session = self->currentSession();
      payload = session ? session->encryptControl(plain) : std::move(plain);
    } catch (const std::exception& failure) {
      log(true, std::string("relay control send failed: ") + failure.what());
      return;
    }
    self->sendEnvelope(RelayEnvelope(relay::ControlData{.sessionToken = Text(*self->sessionToken_),
                                                        .payload = std::move(payload)}));
  });
}

void RelayClient::enableEncryption(std::shared_ptr<CryptoSession> session) {
  {
    std::lock_guard lock(cryptoLock_);
    cryptoSession_ = std::move(session);
  }
  resumeReading();
}

void RelayClient::sendMedia(ByteView packet) {
  queue_->async([weak = weak_from_this(), packet = Bytes(packet.begin(), packet.end())]() mutable {
    auto self = weak.lock();
    if (!self || !self->sessionToken_) return;
    const auto session = self->currentSession();
    if (session && session->isEstablished()) {
      const auto header = VideoPacketHeader::decode(packet);
      if (header && header->headerVersion == VideoPacketHeader::v2Version) {
        try {
          packet = session->encryptMedia(packet);
        } catch (const std::exception&) {
          return;
        }
      }
    }
    if (self->p2pEstablished_ && self->p2pConnection_) {
      self->sendDatagram(packet, self->p2pConnection_->second);
      return;
    }
    self->sendEnvelope(
        RelayEnvelope(relay::MediaData{.sessionToken = Text(*self->sessionToken_), .payload = std::move(packet)}), false,
        true);
  });
}

// The host's sends are encoded on the caller's thread, so the client's queue spends its time on taking turns.
void RelayClient::sendControlRaw(Bytes payload, std::string sessionToken) {
  Encoded envelope = encode(
      RelayEnvelope(relay::ControlData{.sessionToken = Text(sessionToken), .payload = std::move(payload)}));
  queue_->async([weak = weak_from_this(), envelope = std::move(envelope), token = std::move(sessionToken)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!envelope.frame) return self->unsendable(token, envelope.failure, false);
    self->queuePeerFrame(token, std::move(*envelope.frame), false);
  });
}

void RelayClient::sendMediaRaw(Bytes packet, std::string sessionToken) {
  bool direct = false;
  {
    std::lock_guard lock(stateLock_);
    direct = p2pEstablished_ && sessionToken_ && *sessionToken_ == sessionToken;
  }
  // The punched peer's packets go as they are (unless its direct path goes meanwhile), the others relayed.
  std::optional<Encoded> envelope;
  if (!direct) {
    envelope = encode(RelayEnvelope(relay::MediaData{.sessionToken = Text(sessionToken), .payload = std::exchange(packet, {})}));
  }
  queue_->async([weak = weak_from_this(), packet = std::move(packet), envelope = std::move(envelope),
                 token = std::move(sessionToken)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!envelope) {
      if (self->sessionToken_ && *self->sessionToken_ == token && self->p2pEstablished_ && self->p2pConnection_) {
        self->sendDatagram(packet, self->p2pConnection_->second);
        return;
      }
      envelope = encode(RelayEnvelope(relay::MediaData{.sessionToken = Text(token), .payload = std::move(packet)}));
    }
    if (!envelope->frame) return self->unsendable(token, envelope->failure, true);
    self->queuePeerFrame(token, std::move(*envelope->frame), true);
  });
}

std::size_t RelayClient::queuedSendBytes() const {
  std::size_t bytes = 0;
  queue_->sync([&] { bytes = queuedBytes(); });
  return bytes;
}

std::size_t RelayClient::queuedSendBytes(const std::string& sessionToken) const {
  std::size_t bytes = 0;
  queue_->sync([&] { bytes = outbound_.of(sessionToken).bytes; });
  return bytes;
}

// MARK: Closing

void RelayClient::close() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->closed_ = true;
    if (self->pathMonitor_) self->pathMonitor_->cancel();
    self->pathMonitor_.reset();
    self->keepAliveTimer_.cancel();
    self->keepAliveTimer_ = {};
    if (self->discovery_.query) self->discovery_.query->deadline.cancel();
    self->discovery_ = {};
    self->joinedPeers_.clear();
    if (self->udpSocket_) {
      boost::system::error_code ignored;
      self->udpSocket_->close(ignored);
      self->udpSocket_.reset();
    }
    self->cancelAllP2P();
    self->cancelConnection();
    self->connection_.reset();
    self->setSessionToken(std::nullopt);
  });
}

// MARK: Reachability: the shared UDP socket

bool RelayClient::ensureUDPSocket() {
  if (udpSocket_) return true;
  if (closed_) return false;
  boost::system::error_code error;
  udp::socket socket(queue_->context());
  NetworkEndpoint::openCloseOnExec(socket, udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  // Direct sends happen on the queue and must never wait for room in the send buffer.
  if (!error) socket.non_blocking(true, error);
  if (error) return false;
  udpSocket_.emplace(std::move(socket));
  receiveDatagram();
  return true;
}

void RelayClient::receiveDatagram() {
  if (!udpSocket_) return;
  udpSocket_->async_receive_from(asio::buffer(*datagramBuffer_), datagramSource_,
                                 [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
                                   if (auto self = weak.lock()) self->datagramReceived(error, count);
                                 });
}

void RelayClient::datagramReceived(const boost::system::error_code& error, std::size_t byteCount) {
  if (closed_ || !udpSocket_ || error == asio::error::operation_aborted) return;
  if (!error) handleDatagram(datagramSource_, ByteView(datagramBuffer_->data(), byteCount));
  // Other errors (an ICMP report for an earlier send) concern one datagram, not the socket.
  receiveDatagram();
}

void RelayClient::sendDatagram(ByteView datagram, const udp::endpoint& destination) {
  if (!udpSocket_) return;
  boost::system::error_code ignored;  // a datagram that cannot go now is simply lost, like on the wire
  udpSocket_->send_to(asio::buffer(datagram.data(), datagram.size()), destination, 0, ignored);
}

Bytes RelayClient::punchDatagram(const std::string& token) const {
  std::string text(punchPrefix);
  text += token;
  return Bytes(text.begin(), text.end());
}

// Sorted by source: STUN answers only from the relay's UDP address, punches and media only from what the
// joined peer announced; everything else is dropped. Once punched, media is still taken from any of the
// peer's announced addresses, not only from the winner: each side wins through the first punch it hears,
// so the two may win through different addresses of each other (a LAN one and a reflexive one), and the
// peer's media then comes from the address its own winner is reached from.
void RelayClient::handleDatagram(const udp::endpoint& source, ByteView datagram) {
  if (auto& query = discovery_.query; query && query->server == source) {
    // Anything else from there is not the awaited answer: the wait goes on.
    if (auto mapped = STUNCodec::parseBindingResponse(datagram, query->transactionID)) {
      const double rtt = std::chrono::duration<double, std::milli>(SteadyClock::now() - query->sentAt).count();
      const udp::endpoint server = query->server;
      query->deadline.cancel();
      query.reset();
      const auto result = NATDiscovery::classify(std::make_pair(std::move(*mapped), rtt), std::nullopt,
                                                 NATDiscovery::localAddresses());
      finishDiscovery(result, server);
      return;
    }
  }

  const bool fromWinner = p2pEstablished_ && p2pConnection_ && p2pConnection_->second == source;
  const auto announced = std::find_if(announced_.begin(), announced_.end(),
                                      [&](const auto& entry) { return entry.first == source; });
  if (!fromWinner && announced == announced_.end()) return;
  const bool punch = sessionToken_ && equalsText(datagram, textOf(punchDatagram(*sessionToken_)));
  if (p2pEstablished_) {
    if (!punch && !datagram.empty()) deliverDirect(datagram);  // a punch now is a late one
    return;
  }
  if (punch) {
    const PeerEndpoint winner = announced->second;
    punchSucceeded(winner, source);
  } else if (!datagram.empty()) {
    deliverDirect(datagram);
  }
}

// Candidates come through the relay under the peer's token, so they are the peer's own word on where it
// can be reached. Only IPv4 literals can be reached from the IPv4 socket.
void RelayClient::rememberAnnounced(const PeerEndpoint& endpoint) {
  boost::system::error_code notIPv4;
  const auto address = asio::ip::make_address_v4(endpoint.host.str(), notIPv4);
  if (notIPv4) return;
  const udp::endpoint destination(address, endpoint.port == 0 ? fallbackPunchPort : endpoint.port);
  const bool known = std::any_of(announced_.begin(), announced_.end(),
                                 [&](const auto& entry) { return entry.first == destination; });
  if (known) return;
  if (announced_.size() >= maxPeerEndpoints) announced_.erase(announced_.begin());  // the oldest goes
  announced_.emplace_back(destination, endpoint);
}

void RelayClient::deliverDirect(ByteView datagram) {
  // The host keeps no single-peer session: the punched controller's packets go where its relayed ones go.
  if (onMultiPeerMediaData) {
    if (sessionToken_) notify(onMultiPeerMediaData, *sessionToken_, datagram);
    return;
  }
  deliverIncomingMedia(datagram);
}

// MARK: Reachability: discovery, probe and punching

void RelayClient::beginMultiCandidateDiscovery(const std::string& token) {
  startNetworkPathMonitoring();
  if (discovery_.running) {
    discovery_.waiters.push_back(token);
    return;
  }
  if (discovery_.finishedAt && SteadyClock::now() - *discovery_.finishedAt < timing_.natReuse) {
    announceTo(token);
    return;
  }
  discovery_.waiters.push_back(token);
  runDiscovery();
}

void RelayClient::runDiscovery() {
  discovery_.running = true;
  discovery_.stale = false;
  if (!ensureUDPSocket()) {
    finishDiscovery(NATDiscoveryResult{.natType = NATType::udpBlocked}, std::nullopt);
    return;
  }
  const std::uint16_t port = udpRelayPort_ == 0 ? KelvarinProtocol::defaultRelayUDPPort : udpRelayPort_;
  auto resolver = std::make_shared<udp::resolver>(queue_->context());
  resolver->async_resolve(udp::v4(), TLSClient::withoutBrackets(endpointSpec_.host), std::to_string(port),
                          udp::resolver::numeric_service,
                          [weak = weak_from_this(), resolver](const boost::system::error_code& error,
                                                              const udp::resolver::results_type& results) {
                            auto self = weak.lock();
                            if (!self || self->closed_ || !self->discovery_.running) return;
                            if (error || results.empty()) {
                              self->finishDiscovery(NATDiscoveryResult{.natType = NATType::udpBlocked}, std::nullopt);
                              return;
                            }
                            self->sendSTUNQuery(results.begin()->endpoint());
                          });
}

void RelayClient::sendSTUNQuery(const udp::endpoint& server) {
  STUNCodec::BindingRequest request;
  try {
    request = STUNCodec::buildBindingRequest();
  } catch (const std::exception&) {
    finishDiscovery(NATDiscoveryResult{.natType = NATType::udpBlocked}, std::nullopt);
    return;
  }
  PendingSTUN pending{.transactionID = request.transactionID, .server = server, .sentAt = SteadyClock::now(),
                      .deadline = {}};
  pending.deadline = queue_->asyncAfter(timing_.stunTimeout, [weak = weak_from_this(), id = request.transactionID] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    auto& query = self->discovery_.query;
    if (!query || query->transactionID != id) return;  // answered meanwhile
    query.reset();
    self->finishDiscovery(NATDiscoveryResult{.natType = NATType::udpBlocked}, std::nullopt);
  });
  discovery_.query = std::move(pending);
  sendDatagram(request.packet, server);
}

void RelayClient::finishDiscovery(const NATDiscoveryResult& result, const std::optional<udp::endpoint>& server) {
  if (closed_) return;
  discovery_.running = false;
  if (discovery_.query) discovery_.query->deadline.cancel();
  discovery_.query.reset();
  if (discovery_.stale) {
    // The network changed while it ran: what it found may be gone. Asked again, for the same peers.
    runDiscovery();
    return;
  }
  const bool blocked = result.natType == NATType::udpBlocked || !server;
  discovery_.finishedAt = SteadyClock::now();
  discovery_.relayUDP = blocked ? std::nullopt : server;
  discovery_.lanAddress = blocked ? std::string() : NetworkInterfaceInspector::defaultSafeBindAddress();
  bool wasBlocked = false;
  {
    std::lock_guard lock(stateLock_);
    wasBlocked = lastNATResult_ && lastNATResult_->natType == NATType::udpBlocked;
    lastNATResult_ = result;
  }
  notify(onNATClassified, result);
  if (blocked && !wasBlocked) {
    // Said when the answer changes, and held to the limits of the lines peers cause: peers' joins start it.
    PeerLog::process().write({PeerLog::Destination::systemLog, &logRelayInfo}, "STUN classified", remoteDescription_,
                             "STUN classified UDP blocked; staying on encrypted relay path immediately");
  }
  for (const auto& token : std::exchange(discovery_.waiters, {})) announceTo(token);
}

void RelayClient::forgetDiscovery() {
  discovery_.finishedAt.reset();
  if (discovery_.running) discovery_.stale = true;
}

void RelayClient::announceTo(const std::string& token) {
  if (closed_ || !peerStillHere(token)) return;
  if (!discovery_.relayUDP) {
    // Media stays on the relay; the owner hears of it for the peer whose path it follows.
    if (sessionToken_ && *sessionToken_ == token) notify(onTransportPathChanged, TransportPath::tcpFallback);
    return;
  }
  const std::optional<PeerEndpoint> reflexive = lastNATResult_ ? lastNATResult_->reflexiveEndpoint : std::nullopt;
  if (reflexive) sendEnvelope(RelayEnvelope(relay::PeerCandidate{.sessionToken = Text(token), .endpoint = *reflexive}));
  launchUDPProbe(token, *discovery_.relayUDP);
}

void RelayClient::launchUDPProbe(const std::string& token, const udp::endpoint& server) {
  if (!udpSocket_) return;
  sendDatagram(RelayCodec::makeUDPProbe(token, role_), server);
  boost::system::error_code error;
  const auto local = udpSocket_->local_endpoint(error);
  if (error) return;
  const std::string& lanAddress = discovery_.lanAddress;
  if (lanAddress.empty() || lanAddress == NetworkInterfaceInspector::loopbackBindAddress) return;
  sendEnvelope(RelayEnvelope(relay::PeerCandidate{
      .sessionToken = Text(token),
      .endpoint = PeerEndpoint{.host = Text(lanAddress), .port = local.port(), .isReflexive = false}}));
}

bool RelayClient::peerStillHere(const std::string& token) const {
  if (onMultiPeerJoined) return joinedPeers_.contains(token);
  return sessionToken_ && *sessionToken_ == token;
}

// MARK: Reachability: admission

// The punched peer's candidates are punched at once; a peer not yet admitted has a few kept, and nothing is
// sent where they point: its word on where it can be reached is only taken once the owner let it in.
void RelayClient::candidateOfPeer(const std::string& token, const PeerEndpoint& endpoint) {
  if (sessionToken_ && *sessionToken_ == token) {
    rememberAnnounced(endpoint);
    if (!p2pEstablished_) attemptUDPHolePunch(endpoint, token);
    return;
  }
  const auto peer = joinedPeers_.find(token);
  if (peer == joinedPeers_.end() || peer->second.admitted) return;  // gone, or admitted while the path was taken
  auto& kept = peer->second.candidates;
  if (kept.size() >= maxPeerEndpoints || std::find(kept.begin(), kept.end(), endpoint) != kept.end()) return;
  kept.push_back(endpoint);
}

void RelayClient::admitPeer(const std::string& sessionToken) {
  onQueue([token = sessionToken](RelayClient& self) { self.admitOnQueue(token); });
}

void RelayClient::peerRemoved(const std::string& sessionToken) {
  onQueue([token = sessionToken](RelayClient& self) { self.forgetPeer(token); });
}

void RelayClient::admitOnQueue(const std::string& token) {
  if (closed_) return;
  const auto peer = joinedPeers_.find(token);
  if (peer == joinedPeers_.end() || peer->second.admitted) return;
  peer->second.admitted = true;
  const std::vector<PeerEndpoint> kept = std::exchange(peer->second.candidates, {});
  if (sessionToken_) return;  // an earlier admitted peer holds the direct path
  setSessionToken(token);
  cancelAllP2P();
  for (const auto& endpoint : kept) candidateOfPeer(token, endpoint);
  // The path the owner hears of from now on is this peer's: on the relay until a punch succeeds.
  const bool blocked = discovery_.finishedAt && !discovery_.relayUDP;
  notify(onTransportPathChanged, blocked ? TransportPath::tcpFallback : TransportPath::relayUDP);
}

// The peer left, or its viewer was removed: what it announced goes, and so does the direct path it held.
void RelayClient::forgetPeer(const std::string& token) {
  joinedPeers_.erase(token);
  if (sessionToken_ && *sessionToken_ == token) {
    setSessionToken(std::nullopt);
    cancelAllP2P();
  }
}

void RelayClient::onQueue(std::function<void(RelayClient&)> work) {
  if (queue_->isCurrent()) {
    work(*this);
    return;
  }
  queue_->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// MARK: Reachability: punching

void RelayClient::attemptUDPHolePunch(const PeerEndpoint& endpoint, const std::string& token) {
  if (p2pCandidates_.contains(endpoint) || p2pEstablished_) return;
  if (p2pCandidates_.size() >= maxPeerEndpoints) return;
  if (!ensureUDPSocket()) return;
  Candidate candidate;
  // Every candidate either side announces is a dotted IPv4 address; anything else cannot be reached from
  // the IPv4 socket and simply runs out.
  boost::system::error_code notIPv4;
  const auto address = asio::ip::make_address_v4(endpoint.host.str(), notIPv4);
  if (!notIPv4) {
    const std::uint16_t port = endpoint.port == 0 ? fallbackPunchPort : endpoint.port;
    candidate.address = udp::endpoint(address, port);
    const Bytes punch = punchDatagram(token);
    for (const auto offset : timing_.punchSchedule) {
      candidate.punches.push_back(
          queue_->asyncAfter(offset, [weak = weak_from_this(), destination = *candidate.address, punch] {
            auto self = weak.lock();
            if (!self || self->closed_ || self->p2pEstablished_) return;
            self->sendDatagram(punch, destination);
          }));
    }
  }
  candidate.giveUp = queue_->asyncAfter(timing_.punchGiveUp, [weak = weak_from_this(), endpoint] {
    auto self = weak.lock();
    if (!self || self->p2pEstablished_) return;
    const auto it = self->p2pCandidates_.find(endpoint);
    if (it == self->p2pCandidates_.end()) return;
    for (auto& punch : it->second.punches) punch.cancel();
    self->p2pCandidates_.erase(it);
  });
  p2pCandidates_.emplace(endpoint, std::move(candidate));
}

// Back to the relay, keeping what the peer announced: its punches after a restart still count.
void RelayClient::dropDirectPath() {
  for (auto& [endpoint, candidate] : p2pCandidates_) {
    for (auto& punch : candidate.punches) punch.cancel();
    candidate.giveUp.cancel();
  }
  p2pCandidates_.clear();
  p2pConnection_.reset();
  setP2PEstablished(false);
}

void RelayClient::punchSucceeded(const PeerEndpoint& endpoint, const udp::endpoint& address) {
  setP2PEstablished(true);
  p2pConnection_ = std::make_pair(endpoint, address);
  for (auto it = p2pCandidates_.begin(); it != p2pCandidates_.end();) {
    for (auto& punch : it->second.punches) punch.cancel();
    it->second.giveUp.cancel();
    it = it->first == endpoint ? std::next(it) : p2pCandidates_.erase(it);
  }
  log(false, "UDP P2P hole punch succeeded via " + std::string(endpoint.isReflexive ? "reflexive" : "LAN") + " " +
                 endpoint.host.str() + ":" + std::to_string(endpoint.port));
  if (sessionToken_) sendDatagram(punchDatagram(*sessionToken_), address);  // so the peer's side sees one too
  notify(onTransportPathChanged, TransportPath::directUDP);
}

// The peer changed or left: nothing it announced counts any more.
void RelayClient::cancelAllP2P() {
  dropDirectPath();
  announced_.clear();
}

// MARK: Reachability: network changes

void RelayClient::startNetworkPathMonitoring() {
  if (pathMonitorStarted_ || closed_) return;
  pathMonitorStarted_ = true;
  pathMonitor_ = NetworkPathMonitor::create(queue_);
  pathMonitor_->start([weak = weak_from_this()](const NetworkPath& path) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (!self->pathChanges_.observe(path)) return;
    self->forgetDiscovery();  // whoever joins next is told what the new network gives
    self->restartICE();
  });
}

void RelayClient::restartICE() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_ || !self->sessionToken_) return;
    log(false, "Network path changed; executing seamless ICE Restart");
    self->dropDirectPath();
    notify(self->onTransportPathChanged, TransportPath::relayUDP);
    // The change forgot the last discovery already: a fresh one is run, or one a join started since is shared.
    self->beginMultiCandidateDiscovery(*self->sessionToken_);
  });
}

}  // namespace kelvarin
