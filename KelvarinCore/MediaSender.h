#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

class CryptoSession;

// A UDP socket together with the queue its asynchronous work runs on. The media server's receive
// loop and the senders of all its flows share one. Senders write to it straight from the caller's
// thread: sendto for one datagram, sendmmsg for several; the kernel keeps each datagram whole, and
// both are safe from any thread.
// The descriptor stays open until the last holder lets go, so a send never meets a reused descriptor.
class MediaSocket {
 public:
  explicit MediaSocket(std::shared_ptr<SerialQueue> queue);
  ~MediaSocket();
  MediaSocket(const MediaSocket&) = delete;
  MediaSocket& operator=(const MediaSocket&) = delete;

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
  // Only on the queue (or before the queue has any work for it).
  boost::asio::ip::udp::socket& socket() { return socket_; }
  // Call once the socket is open, before any transmit.
  void publishDescriptor() { descriptor_.store(socket_.native_handle(), std::memory_order_release); }
  // On the queue: resolves host and connects the socket to the first address that takes it (with the
  // given receive buffer, when not 0), then publishes it. No address reuse, for the reason given at
  // NetworkEndpoint::openAndBind.
  boost::system::error_code connect(const std::string& host, std::uint16_t port, int receiveBufferBytes = 0);
  // Aborts pending receives (on the queue; waits for it from elsewhere).
  void cancelReceives();
  // One datagram, without waiting: to `peer`, or to the connected peer when absent. Returns 0, or the
  // error number when it was not sent (ENOTCONN before the socket is open).
  int transmit(ByteView datagram, const std::optional<boost::asio::ip::udp::endpoint>& peer) const;
  // Several datagrams, in order, with as few system calls as the kernel allows (one sendmmsg per
  // `maxBatch`). Returns 0, or the error number that stopped the rest from being sent.
  int transmit(std::span<const ByteView> datagrams, const std::optional<boost::asio::ip::udp::endpoint>& peer) const;
  static constexpr std::size_t maxBatch = 64;

 private:
  const std::shared_ptr<SerialQueue> queue_;  // declared first: outlives the socket bound to it
  boost::asio::ip::udp::socket socket_;
  std::atomic<int> descriptor_{-1};  // fixed once open; read by transmit on any thread
};

// Sends media datagrams on one UDP flow, sealing v2 media packets with the session's media key once
// the session is established. `send` runs on the caller's thread (the host's send path) and takes only
// the sender's one lock.
class MediaSender final : public std::enable_shared_from_this<MediaSender> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.media.sender";

  // No flow: drops everything. A media server starts with one.
  static std::shared_ptr<MediaSender> placeholder();
  // A flow of the media server: datagrams go to `peer` through the server's socket.
  static std::shared_ptr<MediaSender> forFlow(std::shared_ptr<MediaSocket> socket, boost::asio::ip::udp::endpoint peer,
                                              std::shared_ptr<CryptoSession> session);
  // A UDP socket of its own, connected to host and port by startDirect(); port 0 means the default
  // media port.
  static std::shared_ptr<MediaSender> connectedTo(std::string host, std::uint16_t port);

  void setCryptoSession(std::shared_ptr<CryptoSession> session);
  // Makes the flow ready (a socket of its own is connected first, on its queue).
  void startDirect();
  // One media packet: sealed when the session is established and the packet has a v2 header, else
  // unchanged. Dropped when the flow is not ready.
  void send(ByteView packet);
  // The same for several packets, handed to the system together.
  void send(std::span<const ByteView> packets);
  // The bytes unchanged, never sealed; dropped when the flow is not ready.
  void sendRaw(ByteView datagram);
  // Lets go of the flow; nothing is sent after it.
  void stop();

  bool isReady() const { return isReady_.load(std::memory_order_acquire); }
  // Where datagrams go: the flow's remote address (absent for a placeholder or a connected socket).
  std::optional<boost::asio::ip::udp::endpoint> peer() const;

 private:
  MediaSender(std::shared_ptr<MediaSocket> socket, std::optional<boost::asio::ip::udp::endpoint> peer,
              std::shared_ptr<CryptoSession> session);

  void connectOnQueue();

  std::string host_;
  std::uint16_t port_ = 0;

  mutable std::mutex cryptoLock_;  // guards the three below
  std::shared_ptr<MediaSocket> connection_;
  std::optional<boost::asio::ip::udp::endpoint> peer_;
  std::shared_ptr<CryptoSession> cryptoSession_;

  std::atomic<bool> isReady_{false};
};

}  // namespace kelvarin
