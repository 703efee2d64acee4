/*
 * Sends UDP media datagrams from the caller's thread without waiting on a full socket buffer,
 * sealing v2 packets once a session is established. A sender either borrows a server's socket and
 * names a peer, or has its own socket, which startDirect() connects on its queue; until it is
 * ready, packets are dropped. A send copies the shared state it needs under the lock, then
 * encrypts and transmits outside it. The raw descriptor, published once the socket is open, is
 * what lets transmit bypass the queue. stop() takes the socket away from later sends, while one
 * already under way keeps its own copy.
 */
#include "KelvarinCore/MediaSender.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/connect.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

using boost::asio::ip::udp;

// MARK: MediaSocket

MediaSocket::MediaSocket(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)), socket_(queue_->context()) {}

MediaSocket::~MediaSocket() {
  queue_->sync([this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
}

// Tries the resolved addresses in order and stops at the first that connects; when none does, the
// error of the last attempt is returned. The lookup is synchronous, so it holds up the queue until
// it finishes.
boost::system::error_code MediaSocket::connect(const std::string& host, std::uint16_t port, int receiveBufferBytes) {
  boost::system::error_code error;
  udp::resolver resolver(queue_->context());
  const auto endpoints = resolver.resolve(host, std::to_string(port), udp::resolver::numeric_service, error);
  if (error) return error;
  // Gives the result if the loop has nothing to try, so an empty list cannot pass for success and
  // publish a closed socket.
  error = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // Each attempt opens a fresh socket, since the next address may be of another family, for
    // example IPv4 after IPv6.
    socket_.close(error);
    NetworkEndpoint::openCloseOnExec(socket_, entry.endpoint().protocol(), error);
    if (error) continue;
    if (receiveBufferBytes > 0) {
      socket_.set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), error);
    }
    // This overwrites any error from set_option, so a refused buffer size does not cost the
    // address.
    socket_.connect(entry.endpoint(), error);
    if (!error) break;
  }
  if (!error) publishDescriptor();
  return error;
}

void MediaSocket::cancelReceives() {
  queue_->sync([this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
}

int MediaSocket::transmit(ByteView datagram, const std::optional<udp::endpoint>& peer) const {
  const int descriptor = descriptor_.load(std::memory_order_acquire);
  if (descriptor < 0) return ENOTCONN;
  // MSG_DONTWAIT turns a full send buffer into an error such as EAGAIN instead of a wait. A
  // connected socket needs no address, while a flow on the shared socket names its peer each time.
  const ssize_t sent = peer ? ::sendto(descriptor, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                       peer->data(), static_cast<socklen_t>(peer->size()))
                            : ::send(descriptor, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent < 0 ? errno : 0;
}

int MediaSocket::transmit(std::span<const ByteView> datagrams, const std::optional<udp::endpoint>& peer) const {
  const int descriptor = descriptor_.load(std::memory_order_acquire);
  if (descriptor < 0) return ENOTCONN;
  std::array<mmsghdr, maxBatch> messages;
  std::array<iovec, maxBatch> pieces;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    // With 150 datagrams and no refusals the rounds carry 64, 64 and 22.
    const std::size_t count = std::min(maxBatch, datagrams.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      const ByteView datagram = datagrams[next + i];
      pieces[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (peer) {
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(peer->data());
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(peer->size());
      }
    }
    // A negative result means the first message of the round failed; a failure further in shows up
    // as a short count. If 10 of 64 go out, next moves on by 11, past the refused one, and the
    // loop goes on with the twelfth.
    const int sent = ::sendmmsg(descriptor, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;  // a full buffer drops the rest of this batch, as a single send would drop its datagram
    }
    // A datagram the kernel refused ends a batch early; it is skipped like a failed single send.
    next += static_cast<std::size_t>(sent) + (static_cast<std::size_t>(sent) < count ? 1 : 0);
  }
  return 0;
}

// MARK: MediaSender

std::shared_ptr<MediaSender> MediaSender::placeholder() {
  // A placeholder never has socket work, so it needs no queue (and no thread) of its own.
  return std::shared_ptr<MediaSender>(new MediaSender(nullptr, std::nullopt, nullptr));
}

std::shared_ptr<MediaSender> MediaSender::forFlow(std::shared_ptr<MediaSocket> socket, udp::endpoint peer,
                                                  std::shared_ptr<CryptoSession> session) {
  return std::shared_ptr<MediaSender>(new MediaSender(std::move(socket), peer, std::move(session)));
}

// host_ and port_ have no lock: they are written here before the sender is handed out and only
// read afterwards, by connectOnQueue. Nothing is resolved or connected until startDirect().
std::shared_ptr<MediaSender> MediaSender::connectedTo(std::string host, std::uint16_t port) {
  auto socket = std::make_shared<MediaSocket>(std::make_shared<DispatchQueue>(std::string(queueLabel)));
  auto sender = std::shared_ptr<MediaSender>(new MediaSender(std::move(socket), std::nullopt, nullptr));
  sender->host_ = std::move(host);
  sender->port_ = port == 0 ? KelvarinProtocol::defaultMediaPort : port;
  return sender;
}

MediaSender::MediaSender(std::shared_ptr<MediaSocket> socket, std::optional<udp::endpoint> peer,
                         std::shared_ptr<CryptoSession> session)
    : connection_(std::move(socket)), peer_(peer), cryptoSession_(std::move(session)) {}

// Applies from the next send on; a send that has already copied the old session finishes with it.
void MediaSender::setCryptoSession(std::shared_ptr<CryptoSession> session) {
  std::lock_guard lock(cryptoLock_);
  cryptoSession_ = std::move(session);
}

std::optional<udp::endpoint> MediaSender::peer() const {
  std::lock_guard lock(cryptoLock_);
  return peer_;
}

void MediaSender::startDirect() {
  std::shared_ptr<MediaSocket> socket;
  {
    std::lock_guard lock(cryptoLock_);
    socket = connection_;
  }
  if (!socket) return;
  if (peer_) {
    isReady_.store(true, std::memory_order_release);  // a flow of a listening socket is usable at once
    return;
  }
  socket->queue()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->connectOnQueue();
  });
}

void MediaSender::connectOnQueue() {
  std::shared_ptr<MediaSocket> socket;
  {
    std::lock_guard lock(cryptoLock_);
    socket = connection_;
  }
  if (!socket) return;  // stopped meanwhile
  if (const auto error = socket->connect(host_, port_)) {
    NetworkEndpoint::logError("media sender connect failed: " + error.message());
    return;
  }
  // Set only after connect has published the descriptor, so a thread that sees the flow ready also
  // finds a descriptor to send on.
  isReady_.store(true, std::memory_order_release);
}

void MediaSender::send(ByteView packet) {
  std::shared_ptr<MediaSocket> socket;
  std::shared_ptr<CryptoSession> session;
  std::optional<udp::endpoint> peer;
  {
    std::lock_guard lock(cryptoLock_);
    if (!isReady() || !connection_) return;  // not ready: dropped, never queued
    socket = connection_;
    session = cryptoSession_;
    peer = peer_;
  }
  if (session && session->isEstablished()) {
    const auto header = VideoPacketHeader::decode(packet);
    if (header && header->headerVersion == VideoPacketHeader::v2Version) {
      // One buffer per sending thread: no allocation per packet once it has grown.
      thread_local Bytes sealed;
      const std::size_t needed = packet.size() + CryptoSession::mediaOverheadByteCount;
      // The buffer only grows, so it may be longer than this packet needs; sealedSize keeps stale
      // bytes of an earlier, larger packet out of the datagram.
      if (sealed.size() < needed) sealed.resize(needed);
      std::size_t sealedSize = 0;
      try {
        sealedSize = session->encryptMedia(packet, std::span<std::uint8_t>(sealed.data(), needed));
      } catch (const std::exception& error) {
        NetworkEndpoint::logError(std::string("media encrypt failed: ") + error.what());
        // A failed encryption drops the packet rather than falling through to the clear transmit
        // below.
        return;
      }
      socket->transmit(ByteView(sealed.data(), sealedSize), peer);
      return;
    }
  }
  socket->transmit(packet, peer);
}

void MediaSender::send(std::span<const ByteView> packets) {
  if (packets.empty()) return;
  std::shared_ptr<MediaSocket> socket;
  std::shared_ptr<CryptoSession> session;
  std::optional<udp::endpoint> peer;
  {
    std::lock_guard lock(cryptoLock_);
    if (!isReady() || !connection_) return;
    socket = connection_;
    session = cryptoSession_;
    peer = peer_;
  }
  if (!session || !session->isEstablished()) {
    socket->transmit(packets, peer);
    return;
  }
  // Sealed into one buffer per sending thread, then handed to the system together.
  thread_local Bytes sealed;
  thread_local std::vector<ByteView> views;
  std::size_t needed = 0;
  // Room is counted for each packet as if it were sealed, and the buffer is grown before the first
  // view is made: a later resize could move it and leave earlier views dangling.
  for (const ByteView packet : packets) needed += packet.size() + CryptoSession::mediaOverheadByteCount;
  if (sealed.size() < needed) sealed.resize(needed);
  views.clear();
  std::size_t offset = 0;
  for (const ByteView packet : packets) {
    const auto header = VideoPacketHeader::decode(packet);
    if (!header || header->headerVersion != VideoPacketHeader::v2Version) {
      // An unsealed packet is sent from the caller's own memory, so views points into both places
      // and keeps the packets in their order.
      views.push_back(packet);
      continue;
    }
    const std::size_t room = packet.size() + CryptoSession::mediaOverheadByteCount;
    try {
      const std::size_t size = session->encryptMedia(packet, std::span<std::uint8_t>(sealed.data() + offset, room));
      views.push_back(ByteView(sealed.data() + offset, size));
      // Advanced by the size actually written, so sealed packets lie back to back. After a failure
      // offset stays put and the next sealed packet reuses the space, while the failed one is
      // missing from views.
      offset += size;
    } catch (const std::exception& error) {
      NetworkEndpoint::logError(std::string("media encrypt failed: ") + error.what());
    }
  }
  socket->transmit(views, peer);
}

void MediaSender::sendRaw(ByteView datagram) {
  std::shared_ptr<MediaSocket> socket;
  std::optional<udp::endpoint> peer;
  {
    std::lock_guard lock(cryptoLock_);
    if (!isReady() || !connection_) return;
    socket = connection_;
    peer = peer_;
  }
  socket->transmit(datagram, peer);
}

void MediaSender::stop() {
  std::shared_ptr<MediaSocket> released;
  {
    std::lock_guard lock(cryptoLock_);
    // Moved out under the lock but destroyed after it is released: if this was the last holder,
    // ~MediaSocket waits for the queue, and connectOnQueue running there may itself be waiting for
    // cryptoLock_.
    released = std::move(connection_);
    isReady_.store(false, std::memory_order_release);
  }
  // A flow's socket belongs to its server and lives on; a socket of our own closes with the last holder.
}

}  // namespace kelvarin
