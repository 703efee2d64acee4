/*
 * Listens on one UDP port, hands incoming datagrams to a callback and decides which remote address
 * the media stream goes to. The receive handler records the source in flows_, checks whether it
 * has proved itself the viewer, passes the datagram on and asks for the next. Proof swaps in a new
 * sender over the same socket, either when a datagram arrives or, through adoptHelloFlow(), after
 * a session is installed. Flow state stays on the queue, while the session, viewer address and
 * sender sit behind cryptoLock_ for other threads.
 */
#include "KelvarinCore/MediaServer.h"

#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

using boost::asio::ip::udp;

namespace {

// The session ID of a hello datagram, or nothing when the datagram is not one.
std::optional<std::uint32_t> helloSessionID(ByteView datagram) {
  const std::string_view prefix = MediaServer::helloPrefix;
  if (datagram.size() <= prefix.size() ||
      std::string_view(reinterpret_cast<const char*>(datagram.data()), prefix.size()) != prefix) {
    return std::nullopt;
  }
  const char* begin = reinterpret_cast<const char*>(datagram.data()) + prefix.size();
  const char* end = reinterpret_cast<const char*>(datagram.data()) + datagram.size();
  std::uint32_t id = 0;
  const auto [stop, error] = std::from_chars(begin, end, id);
  // The number must fill the rest of the datagram: after the prefix, "42" gives 42, while "42x"
  // and "4294967296", one past the 32-bit range, give nothing.
  if (error != std::errc() || stop != end) return std::nullopt;
  return id;
}

}  // namespace

std::shared_ptr<MediaServer> MediaServer::create(std::uint16_t port, std::optional<std::string> bindAddress,
                                                 const Clock& clock) {
  auto socket = std::make_shared<MediaSocket>(std::make_shared<DispatchQueue>(std::string(queueLabel)));
  // No address reuse: on Linux it would let another UDP socket bind this port and take the stream.
  NetworkEndpoint::openAndBind<udp>(socket->socket(), bindAddress, port, false);
  boost::system::error_code ignored;
  socket->socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
  socket->publishDescriptor();
  auto server = std::shared_ptr<MediaServer>(new MediaServer(std::move(socket), clock));
  // Read back from the bound socket, because with port 0 only the system knows which one it chose.
  server->port_ = server->socket_->socket().local_endpoint().port();
  return server;
}

MediaServer::MediaServer(std::shared_ptr<MediaSocket> socket, const Clock& clock)
    : socket_(std::move(socket)),
      clock_(clock),
      receiveBuffer_(std::make_unique<std::array<std::uint8_t, maxDatagramBytes>>()),
      openScratch_(maxDatagramBytes),
      sender_(MediaSender::placeholder()) {}

MediaServer::~MediaServer() {
  // Senders may keep the socket alive; our pending receive must not outlive us.
  socket_->cancelReceives();
}

std::optional<std::uint16_t> MediaServer::port() const { return NetworkEndpoint::portIfAny(port_.load()); }

std::shared_ptr<MediaSender> MediaServer::sender() const {
  std::lock_guard lock(cryptoLock_);
  return sender_;
}

std::size_t MediaServer::flowCount() const {
  std::size_t count = 0;
  socket_->queue()->sync([&] { count = flows_.size(); });
  return count;
}

void MediaServer::start() {
  socket_->queue()->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->receiveNext();
    if (const auto port = self->port(); port && self->onReady) self->onReady(*port);
  });
}

void MediaServer::stop() {
  socket_->queue()->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->stopped_ = true;
    boost::system::error_code ignored;
    // Cancelled but not closed: senders of flows share this socket and may still be sending on it.
    // The pending receive completes with operation_aborted, which received() ignores.
    self->socket_->socket().cancel(ignored);
    self->port_ = 0;
    std::shared_ptr<MediaSender> current;
    {
      std::lock_guard lock(self->cryptoLock_);
      current = self->sender_;
    }
    current->stop();
  });
}

void MediaServer::setCryptoSession(std::shared_ptr<CryptoSession> session, std::optional<std::string> viewerAddress) {
  std::optional<boost::asio::ip::address> address;
  if (viewerAddress) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(*viewerAddress, error);
    // Unmapped here as the source address is in the later checks, so both are compared in the same
    // form. An address that does not parse is treated as absent, and then no hello is accepted as
    // proof.
    if (!error) address = NetworkEndpoint::unmapped(parsed);
  }
  std::shared_ptr<MediaSender> current;
  {
    std::lock_guard lock(cryptoLock_);
    cryptoSession_ = session;
    viewerAddress_ = address;
    current = sender_;
  }
  current->setCryptoSession(std::move(session));
  // The viewer may have said hello before its session reached us.
  socket_->queue()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->adoptHelloFlow();
  });
}

// MARK: Receiving

void MediaServer::receiveNext() {
  // The buffer and from_ are members reused for each datagram, so the next receive may start only
  // once handleDatagram is done with them.
  socket_->socket().async_receive_from(
      boost::asio::buffer(receiveBuffer_->data(), maxDatagramBytes), from_,
      [weak = weak_from_this()](const boost::system::error_code& error, std::size_t byteCount) {
        if (auto self = weak.lock()) self->received(error, byteCount);
      });
}

void MediaServer::received(const boost::system::error_code& error, std::size_t byteCount) {
  if (stopped_ || error == boost::asio::error::operation_aborted) return;
  if (!error) {
    if (byteCount > 0) handleDatagram(ByteView(receiveBuffer_->data(), byteCount), from_);
    if (!stopped_) receiveNext();
    return;
  }
  if (NetworkEndpoint::isTransientReceiveError(error)) {
    receiveNext();
    return;
  }
  NetworkEndpoint::logError("media listener failed: " + error.message());
}

void MediaServer::handleDatagram(ByteView datagram, const udp::endpoint& from) {
  std::shared_ptr<CryptoSession> session;
  std::optional<boost::asio::ip::address> viewerAddress;
  {
    std::lock_guard lock(cryptoLock_);
    session = cryptoSession_;
    viewerAddress = viewerAddress_;
  }
  const bool established = session && session->isEstablished();
  const auto header = VideoPacketHeader::decode(datagram);

  Flow& flow = touchFlow(from, clock_.nowMicros());
  if (!header) {
    if (const auto id = helloSessionID(datagram)) flow.helloSessionID = id;
  }
  // Trial decryption is spent only on sources other than the current one; with no peer yet, the
  // empty optional differs from any address.
  if (established && from != currentPeer_) {
    // The ID comes from the flow, not from this datagram alone: a hello recorded before the
    // session was established counts as soon as the same address sends another datagram without a
    // media header.
    const bool helloFromViewer = !header && flow.helloSessionID == session->sessionID() && viewerAddress &&
                                 NetworkEndpoint::unmapped(from.address()) == *viewerAddress;
    const bool sealedByViewer = header && header->isEncrypted() && opensWithKey(*session, datagram);
    if (helloFromViewer || sealedByViewer) switchTo(from, session);
  }
  // After the keys are agreed every genuine media packet is sealed; a clear one is forged.
  if (established && header && !header->isEncrypted()) return;
  if (onDatagram) onDatagram(datagram);
}

MediaServer::Flow& MediaServer::touchFlow(const udp::endpoint& from, std::uint64_t now) {
  auto found = flows_.find(from);
  if (found == flows_.end()) {
    std::erase_if(flows_, [&](const auto& entry) {
      // The first test keeps the unsigned subtraction from wrapping. A flow last heard at
      // 5,000,000 is dropped at 40,000,000, since 35,000,000 exceeds the limit; a gap of exactly
      // 30,000,000 is kept. This runs only when a new address turns up, so flowCount() can include
      // idle flows until then.
      return now >= entry.second.lastHeardMicros && now - entry.second.lastHeardMicros > flowIdleTimeoutMicros;
    });
    if (flows_.size() >= maxFlows) {
      auto oldest = flows_.end();
      for (auto it = flows_.begin(); it != flows_.end(); ++it) {
        // The flow being streamed to is not evicted to make space, even if it has been silent
        // longest.
        if (it->first == currentPeer_) continue;
        if (oldest == flows_.end() || it->second.lastHeardMicros < oldest->second.lastHeardMicros) oldest = it;
      }
      if (oldest != flows_.end()) flows_.erase(oldest);
    }
    found = flows_.emplace(from, Flow{}).first;
  }
  found->second.lastHeardMicros = now;
  return found->second;
}

bool MediaServer::opensWithKey(CryptoSession& session, ByteView datagram) {
  try {
    // Only whether it opens matters; the clear bytes stay in the scratch buffer and onDatagram
    // still gets the sealed datagram.
    session.decryptMedia(datagram, std::span<std::uint8_t>(openScratch_.data(), openScratch_.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void MediaServer::switchTo(const udp::endpoint& peer, std::shared_ptr<CryptoSession> session) {
  auto next = MediaSender::forFlow(socket_, peer, std::move(session));
  // Made ready before it is published, so a thread that calls sender() does not get one that is
  // still waiting to start.
  next->startDirect();
  currentPeer_ = peer;
  {
    std::lock_guard lock(cryptoLock_);
    sender_ = std::move(next);  // the previous sender is left as it is
  }
  // Called outside the lock, so the callback can call sender() without deadlocking.
  if (onFlowAdopted) onFlowAdopted();
}

void MediaServer::adoptHelloFlow() {
  std::shared_ptr<CryptoSession> session;
  std::optional<boost::asio::ip::address> viewerAddress;
  {
    std::lock_guard lock(cryptoLock_);
    session = cryptoSession_;
    viewerAddress = viewerAddress_;
  }
  if (stopped_ || !session || !session->isEstablished() || !viewerAddress) return;
  const udp::endpoint* latest = nullptr;
  std::uint64_t latestHeard = 0;
  for (const auto& [endpoint, flow] : flows_) {
    if (flow.helloSessionID != session->sessionID() || NetworkEndpoint::unmapped(endpoint.address()) != *viewerAddress) {
      continue;
    }
    // Several addresses may have sent the same hello, for example after the viewer's port changed;
    // the one heard last wins, and on equal times the later in map order.
    if (!latest || flow.lastHeardMicros >= latestHeard) {
      latest = &endpoint;
      latestHeard = flow.lastHeardMicros;
    }
  }
  if (latest && *latest != currentPeer_) switchTo(*latest, session);
}

}  // namespace kelvarin
