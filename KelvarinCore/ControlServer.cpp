#include "KelvarinCore/ControlServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>

#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinCore/SystemLog.h"

namespace kelvarin {

using boost::asio::ip::tcp;

std::shared_ptr<ControlServer> ControlServer::create(std::uint16_t port, std::optional<std::string> bindAddress) {
  // Running out of descriptors is told in the system log: its connection must be open before that happens.
  SystemLog::connect();
  auto queue = std::make_shared<DispatchQueue>(std::string(queueLabel));
  auto server = std::shared_ptr<ControlServer>(new ControlServer(std::move(queue), std::move(bindAddress)));
  NetworkEndpoint::openAndBind<tcp>(server->acceptor_, server->bindAddress_, port, true);
  server->acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  // A connection given up between readiness and accept4 must not block the queue.
  server->acceptor_.non_blocking(true);
  const tcp::endpoint listening = server->acceptor_.local_endpoint();
  server->port_ = listening.port();
  server->protocol_ = listening.protocol();
  return server;
}

ControlServer::ControlServer(std::shared_ptr<SerialQueue> queue, std::optional<std::string> bindAddress)
    : queue_(std::move(queue)), acceptor_(queue_->context()), bindAddress_(std::move(bindAddress)) {}

ControlServer::~ControlServer() {
  queue_->sync([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

std::optional<std::uint16_t> ControlServer::port() const { return NetworkEndpoint::portIfAny(port_.load()); }

std::shared_ptr<ControlConnection> ControlServer::connection() const {
  std::lock_guard lock(lock_);
  return connection_;
}

void ControlServer::start() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->acceptNext();
    if (const auto port = self->port(); port && self->onReady) self->onReady(*port);
  });
}

void ControlServer::acceptNext() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->readyToAccept(error);
  });
}

void ControlServer::readyToAccept(const boost::system::error_code& error) {
  if (stopped_) return;  // aborted by stop()
  if (error) return acceptFailed(error);
  // Everything waiting is taken, a bounded batch a turn, until the listener has no more: a peer opening
  // connections as fast as it can must not fill the backlog, where the owner's connection would wait behind its
  // own, while the host has time to spare.
  for (std::size_t taken = 0; taken < maxAcceptsPerTurn; ++taken) {
    // Taken with accept4 so that the connection is close-on-exec from the start (Boost.Asio's accept
    // leaves it inheritable): no program the host launches holds it.
    const int listener = acceptor_.native_handle();
    const int fd = takeConnection ? takeConnection(listener) : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return acceptFailed(boost::system::error_code(errno, boost::system::system_category()));
    tcp::socket socket(queue_->context());
    boost::system::error_code assignError;
    socket.assign(protocol_, fd, assignError);
    if (assignError) {
      ::close(fd);
      return acceptFailed(assignError);
    }
    auto connection = ControlConnection::incoming(std::move(socket), queue_);
    {
      std::lock_guard lock(lock_);
      connection_ = connection;  // the previous one is left running
    }
    if (onConnection) onConnection(connection);
    if (stopped_) return;
  }
  // The rest after the queue's other work (what the connections taken so far have to say).
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->readyToAccept({});
  });
}

void ControlServer::acceptFailed(const boost::system::error_code& error) {
  switch (NetworkEndpoint::posixCode(error)) {
    case EAGAIN:  // none waiting any more
      acceptNext();
      return;
    case ECONNABORTED:  // the peer gave up before we took it
    case EPROTO:
    case EPERM:
    case EINTR:
      queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readyToAccept({});
      });
      return;
    case EMFILE:
    case ENFILE: makeRoom(error); return;
    case ENOBUFS:  // out of memory for now: pause instead of spinning
    case ENOMEM: acceptAfterPause(); return;
    default: break;
  }
  const std::string text = error.message();
  NetworkEndpoint::logError("control listener failed: " + text);
  if (onFailed) onFailed(text);
}

void ControlServer::makeRoom(const boost::system::error_code& error) {
  std::shared_ptr<ControlConnection> ended = connectionToEnd ? connectionToEnd() : nullptr;
  if (ended && !ended->isOpen()) ended.reset();  // gone already: it frees nothing
  std::string line = "control accept failed: " + error.message();
  line += ended ? "; ended a connection not logged in (" + ended->remoteDescription() + ") to take the new one"
                : "; no connection that has not logged in to end, retrying";
  // Whoever opens the connections, the listener is what the line is about.
  PeerLog::process().writeOncePerInterval(NetworkEndpoint::transportLog, "out of descriptors",
                                          "control port " + std::to_string(port_.load()), std::move(line));
  outOfDescriptorsFlush_.lineWritten(MonotonicClock::shared().nowMicros());
  if (!ended) return acceptAfterPause();
  ended->closeAtOnce(std::string(madeRoomText));  // on this queue: its descriptor is free now
  acceptNext();
}

void ControlServer::acceptAfterPause() {
  queue_->asyncAfter(acceptRetryDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->stopped_) self->acceptNext();
  });
}

void ControlServer::stop() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopOnQueue();
  });
}

void ControlServer::stopOnQueue() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  port_ = 0;
  std::shared_ptr<ControlConnection> latest;
  {
    std::lock_guard lock(lock_);
    latest = std::move(connection_);
  }
  if (latest) latest->close();
}

}  // namespace kelvarin
