/*
 * Receives datagrams from one host over a connected UDP socket, opens the sealed ones and passes
 * the results to a callback. start() and stop() only post work to the socket's queue, where
 * connecting and the stop flag are handled. From there receiveNext() and received() form a loop
 * with one receive outstanding at a time, and each datagram goes through handleDatagram() and
 * accept() before the next receive is issued. The session and the local port are the state shared
 * with other threads, under one lock.
 */
#include "KelvarinCore/MediaReceiver.h"

#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

using boost::asio::ip::udp;

std::shared_ptr<MediaReceiver> MediaReceiver::create(std::string host, std::uint16_t port) {
  auto socket = std::make_shared<MediaSocket>(std::make_shared<DispatchQueue>(std::string(queueLabel)));
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because weak_from_this() is what the queued work and the receive handler hold.
  return std::shared_ptr<MediaReceiver>(
      new MediaReceiver(std::move(socket), std::move(host), port == 0 ? KelvarinProtocol::defaultMediaPort : port));
}

MediaReceiver::MediaReceiver(std::shared_ptr<MediaSocket> socket, std::string host, std::uint16_t port)
    : socket_(std::move(socket)),
      host_(std::move(host)),
      port_(port),
      receiveBuffer_(std::make_unique<std::array<std::uint8_t, maxDatagramBytes>>()),
      openBuffer_(maxDatagramBytes) {}

MediaReceiver::~MediaReceiver() {
  // A pending receive points into receiveBuffer_, which is freed with the members right after this
  // body.
  socket_->cancelReceives();
}

void MediaReceiver::setCryptoSession(std::shared_ptr<CryptoSession> session) {
  std::lock_guard lock(cryptoLock_);
  // Applies from the next datagram on; one already being handled keeps the session it copied. Null
  // removes the session.
  cryptoSession_ = std::move(session);
}

std::optional<std::uint16_t> MediaReceiver::localPort() const {
  std::lock_guard lock(cryptoLock_);
  return localPort_;
}

void MediaReceiver::start() {
  // The weak pointer keeps queued work from prolonging the receiver's life; if it is gone by then,
  // nothing happens.
  socket_->queue()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->connectOnQueue();
  });
}

void MediaReceiver::connectOnQueue() {
  // A second start() is ignored once connected. A failed connect leaves connected_ false, so
  // start() may be tried again, but after stop() it has no effect.
  if (connected_ || stopped_) return;
  boost::system::error_code error = socket_->connect(host_, port_, receiveBufferBytes);
  if (error) {
    NetworkEndpoint::logError("media receiver connect failed: " + error.message());
    return;
  }
  connected_ = true;
  {
    std::lock_guard lock(cryptoLock_);
    localPort_ = socket_->socket().local_endpoint(error).port();
  }
  // Receiving is armed before onReady, so a datagram that answers something sent from that
  // callback finds a receive waiting.
  receiveNext();
  if (onReady) onReady();
}

void MediaReceiver::send(ByteView datagram) {
  // The kernel keeps each datagram whole; no queue hop, no copy.
  if (const int error = socket_->transmit(datagram, std::nullopt); error != 0) {
    NetworkEndpoint::logError(std::string("media send failed: ") + std::strerror(error));
  }
}

void MediaReceiver::stop() {
  socket_->queue()->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // The flag is set before the cancel and covers a receive that had already completed with data,
    // which cancelling can no longer abort. The socket is not closed here.
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->socket_->socket().cancel(ignored);
  });
}

void MediaReceiver::receiveNext() {
  socket_->socket().async_receive(boost::asio::buffer(receiveBuffer_->data(), maxDatagramBytes),
                                  [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
                                    if (auto self = weak.lock()) self->received(error, count);
                                  });
}

void MediaReceiver::received(const boost::system::error_code& error, std::size_t byteCount) {
  if (stopped_ || error == boost::asio::error::operation_aborted) return;
  if (!error) {
    // An empty UDP datagram is legal and not an end of stream, so it is skipped and the loop goes
    // on. The next receive reuses the same buffer, so the current datagram must be fully handled
    // first.
    if (byteCount > 0) handleDatagram(ByteView(receiveBuffer_->data(), byteCount));
    if (!stopped_) receiveNext();
    return;
  }
  if (NetworkEndpoint::isTransientReceiveError(error)) receiveNext();
  // Any other error ends receiving, silently.
}

std::optional<ByteView> MediaReceiver::accept(ByteView datagram, CryptoSession* session,
                                              std::span<std::uint8_t> openBuffer) {
  const auto header = VideoPacketHeader::decode(datagram);
  if (header && header->isEncrypted()) {
    if (!session) return std::nullopt;  // cannot be opened: dropped without a trace
    try {
      // The view covers only the length decryptMedia() returns and points into openBuffer, so it
      // lasts until the next packet is opened there. The other successful result points into the
      // caller's datagram instead.
      return ByteView(openBuffer.data(), session->decryptMedia(datagram, openBuffer));
    } catch (const std::exception&) {
      return std::nullopt;  // forged or damaged: dropped without a trace
    }
  }
  // After the keys are agreed every genuine media packet is sealed; a clear one is forged.
  if (header && session && session->isEstablished()) return std::nullopt;
  return datagram;
}

void MediaReceiver::handleDatagram(ByteView datagram) {
  std::shared_ptr<CryptoSession> session;
  {
    std::lock_guard lock(cryptoLock_);
    // Copying the pointer keeps the session alive through the call and lets the lock go before
    // decryption and the callback. onDatagram may therefore call setCryptoSession() without
    // deadlocking on this non-recursive mutex.
    session = cryptoSession_;
  }
  const auto accepted = accept(datagram, session.get(), std::span<std::uint8_t>(openBuffer_.data(), openBuffer_.size()));
  // The callback gets a view into a reused buffer and must copy whatever it wants to keep after
  // returning.
  if (accepted && onDatagram) onDatagram(*accepted);
}

}  // namespace kelvarin
