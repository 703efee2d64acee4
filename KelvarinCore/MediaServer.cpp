#include "KelvarinCore/MediaServer.h"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

using boost::asio::ip::udp;

std::shared_ptr<MediaServer> MediaServer::create(std::uint16_t port, std::optional<std::string> bindAddress,
                                                 const Clock& clock) {
  auto socket = std::make_shared<MediaSocket>(std::make_shared<DispatchQueue>(std::string(queueLabel)));
  // No address reuse: on Linux it would let another UDP socket bind this port and take the stream.
  NetworkEndpoint::openAndBind<udp>(socket->socket(), bindAddress, port, false);
  boost::system::error_code ignored;
  socket->socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
  socket->publishDescriptor();
  auto server = std::shared_ptr<MediaServer>(new MediaServer(std::move(socket), clock));
  server->port_ = server->socket_->socket().local_endpoint().port();
  return server;
}

MediaServer::MediaServer(std::shared_ptr<MediaSocket> socket, const Clock& clock)
    : socket_(std::move(socket)),
      clock_(clock),
      receiveBuffer_(std::make_unique<std::array<std::uint8_t, maxDatagramBytes>>()),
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
  socket_->queue()->sync([&] { count = flows_.flowCount(); });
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

MediaFlowTable::Viewer MediaServer::viewer() const {
  std::lock_guard lock(cryptoLock_);
  return {cryptoSession_, viewerAddress_};
}

void MediaServer::handleDatagram(ByteView datagram, const udp::endpoint& from) {
  const MediaFlowTable::Viewer current = viewer();
  const MediaFlowTable::Verdict verdict = flows_.admit(datagram, from, clock_.nowMicros(), current);
  if (verdict.moveHere) switchTo(from, current.session);
  if (verdict.deliver && onDatagram) onDatagram(datagram);
}

void MediaServer::switchTo(const udp::endpoint& peer, std::shared_ptr<CryptoSession> session) {
  auto next = MediaSender::forFlow(socket_, peer, std::move(session));
  next->startDirect();
  {
    std::lock_guard lock(cryptoLock_);
    sender_ = std::move(next);  // the previous sender is left as it is
  }
  if (onFlowAdopted) onFlowAdopted();
}

void MediaServer::adoptHelloFlow() {
  if (stopped_) return;
  const MediaFlowTable::Viewer current = viewer();
  if (const auto peer = flows_.adoptHelloFlow(current)) switchTo(*peer, current.session);
}

}  // namespace kelvarin
