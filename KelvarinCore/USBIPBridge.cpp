/*
 * Relays bytes between tunnel packets and loopback TCP sockets, with one map entry per bus ID. The
 * public operations hop onto `queue_` holding a weak pointer, so the map, the counter and the
 * connection flags are touched on that queue and need no lock. `attachOnQueue` enters a connection
 * in the map before it is up; `connected` then starts two chains on it, `receiveLoop` for reading
 * and `writeNext` for writing, which re-arm themselves. Teardown goes through `cancel`, whose
 * closed socket ends both chains.
 */
#include "KelvarinCore/USBIPBridge.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "KelvarinCore/NetworkEndpoint.h"

namespace kelvarin {

namespace asio = boost::asio;
using asio::ip::tcp;

// Plain `new` because the constructor is private to `std::make_shared`; the shared owner is what
// makes `weak_from_this` work in the operations.
std::shared_ptr<USBIPBridge> USBIPBridge::create(std::uint16_t daemonPort) {
  return std::shared_ptr<USBIPBridge>(new USBIPBridge(daemonPort));
}

USBIPBridge::USBIPBridge(std::uint16_t daemonPort)
    : queue_(std::make_shared<DispatchQueue>(std::string(queueLabel))), daemonPort_(daemonPort) {}

USBIPBridge::~USBIPBridge() {
  // The sockets belong to the queue's context: close them there, so their pending handlers end.
  queue_->sync([this] {
    // Weak pointers no longer lock during destruction, so this work captures `this`, which stays
    // valid because `sync` waits for it.
    for (const auto& [busID, connection] : localSockets_) cancel(connection);
    localSockets_.clear();
  });
}

// The error-code overloads keep this from throwing on a socket that is not connected or already
// closed, so it may be called twice for one connection, as happens when a cancelled read ends in
// `release`.
void USBIPBridge::cancel(const std::shared_ptr<Connection>& connection) {
  boost::system::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  // Waiting writes are dropped by the write in flight failing, or with the connection itself.
}

// A bus already in the map passes even when the map is full, since replacing its connection adds
// no entry: with 16 buses held, a 17th ID is refused but a reattach of one of the 16 is not.
bool USBIPBridge::mayHold(const std::string& busID) const {
  if (busID.size() > maxBusIDBytes) return false;
  return localSockets_.count(busID) > 0 || localSockets_.size() < maxBuses;
}

void USBIPBridge::attach(std::string busID, std::uint16_t localDaemonPort) {
  queue_->async([weak = weak_from_this(), busID = std::move(busID), localDaemonPort] {
    if (auto self = weak.lock()) self->attachOnQueue(busID, localDaemonPort);
  });
}

std::shared_ptr<USBIPBridge::Connection> USBIPBridge::attachOnQueue(const std::string& busID, std::uint16_t port) {
  if (!mayHold(busID)) return nullptr;
  if (const auto old = localSockets_.find(busID); old != localSockets_.end()) cancel(old->second);
  auto connection = std::make_shared<Connection>(queue_->context());
  // Stored before the connect finishes, so packets arriving meanwhile find this connection and
  // queue on it instead of opening another.
  localSockets_[busID] = connection;
  // Opened here, close-on-exec, so that async_connect does not open it without.
  boost::system::error_code opened;
  NetworkEndpoint::openCloseOnExec(connection->socket, tcp::v4(), opened);
  if (opened) {
    // Posted rather than called, so the failure arrives after this function has returned, just as
    // one from `async_connect` does.
    asio::post(queue_->context(), [weak = weak_from_this(), busID, connection, opened] {
      if (auto self = weak.lock()) self->connected(busID, connection, opened);
    });
    return connection;
  }
  connection->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                   [weak = weak_from_this(), busID, connection](const boost::system::error_code& error) {
                                     if (auto self = weak.lock()) self->connected(busID, connection, error);
                                   });
  return connection;
}

void USBIPBridge::connected(const std::string& busID, const std::shared_ptr<Connection>& connection,
                            const boost::system::error_code& error) {
  if (error) {
    // A connection that never came up must not keep swallowing the bus's packets.
    release(busID, connection);
    return;
  }
  // A successful completion may already be waiting in the context when `cancel` closes the socket,
  // so a clear error alone does not prove the connection is still wanted.
  if (!connection->socket.is_open()) return;  // replaced or detached meanwhile
  connection->ready = true;
  boost::system::error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  // The buffer's size is what limits one read, and with it one packet's payload.
  connection->readBuffer.resize(maxReadBytes);
  receiveLoop(busID, connection);
  // Sends what was queued while connecting; `ready` must be set first, or this returns without
  // writing.
  writeNext(connection);
}

// The handler shares ownership of the connection, so the socket and its buffer outlive the pending
// read, while the bridge is held weakly and can go away.
void USBIPBridge::receiveLoop(const std::string& busID, const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(
      asio::buffer(connection->readBuffer),
      [weak = weak_from_this(), busID, connection](const boost::system::error_code& error, std::size_t count) {
        auto self = weak.lock();
        if (!self) return;
        // Handled before the error, so bytes delivered together with one are still passed on.
        if (count > 0) {
          ++self->sequence_;  // wraps from 4294967295 to 0
          // The payload is a copy, because the next read overwrites `readBuffer`.
          USBTunnelPacket packet{.busID = busID,
                                 .sequence = self->sequence_,
                                 .payload = Bytes(connection->readBuffer.begin(),
                                                  connection->readBuffer.begin() + static_cast<std::ptrdiff_t>(count))};
          if (self->onOutboundTunnelPacket) self->onOutboundTunnelPacket(packet);
        }
        if (!error) {
          self->receiveLoop(busID, connection);
          return;
        }
        // The service closed its side or the read failed: the next packet for the bus connects again.
        self->release(busID, connection);
      });
}

// Comparing pointers protects a replacement: when a bus is attached twice, the first socket's
// aborted read arrives here after the second took the entry, and must not erase it.
void USBIPBridge::release(const std::string& busID, const std::shared_ptr<Connection>& connection) {
  const auto entry = localSockets_.find(busID);
  if (entry != localSockets_.end() && entry->second == connection) localSockets_.erase(entry);
  cancel(connection);
}

void USBIPBridge::ingestTunnelPacket(USBTunnelPacket packet) {
  queue_->async([weak = weak_from_this(), packet = std::move(packet)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const std::string busID = packet.busID.str();
    std::shared_ptr<Connection> connection;
    if (const auto entry = self->localSockets_.find(busID); entry != self->localSockets_.end()) {
      connection = entry->second;
    } else {
      connection = self->attachOnQueue(busID, self->daemonPort_);
    }
    // An empty payload still opens a connection for its bus but queues nothing.
    if (!connection || packet.payload.empty()) return;
    connection->writes.push_back(std::move(packet.payload));
    self->writeNext(connection);
  });
}

// One write runs at a time, since overlapping `async_write` calls could mix their bytes. The front
// element stays in the deque until its write completes, because asio refers to its memory without
// copying; appending to a deque does not move it.
void USBIPBridge::writeNext(const std::shared_ptr<Connection>& connection) {
  if (!connection->ready || connection->writing || connection->writes.empty()) return;
  connection->writing = true;
  asio::async_write(connection->socket, asio::buffer(connection->writes.front()),
                    [weak = weak_from_this(), connection](const boost::system::error_code& error, std::size_t) {
                      connection->writing = false;
                      if (error) {
                        // Lost with the connection; its reader gives the bus up.
                        connection->writes.clear();
                        return;
                      }
                      connection->writes.pop_front();
                      if (auto self = weak.lock()) self->writeNext(connection);
                    });
}

// The closed connection's read handler later calls `release`, which finds no matching entry. A
// further packet for the bus connects to `daemonPort_`, whatever port `attach` was given.
void USBIPBridge::detach(std::string busID) {
  queue_->async([weak = weak_from_this(), busID = std::move(busID)] {
    auto self = weak.lock();
    if (!self) return;
    const auto entry = self->localSockets_.find(busID);
    if (entry == self->localSockets_.end()) return;
    cancel(entry->second);
    self->localSockets_.erase(entry);
  });
}

void USBIPBridge::stopAll() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& [busID, connection] : self->localSockets_) cancel(connection);
    self->localSockets_.clear();
  });
}

std::vector<std::string> USBIPBridge::attachedBusIDs() {
  std::vector<std::string> ids;
  queue_->sync([&] {
    for (const auto& [busID, connection] : localSockets_) ids.push_back(busID);
  });
  return ids;
}

}  // namespace kelvarin
