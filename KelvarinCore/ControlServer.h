#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/LogFlushTimer.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

// The host's TCP listener for control connections. Every accepted connection becomes an incoming
// ControlConnection on the server's own queue ("com.kelvarin.control.server"), so the callbacks of
// all of them are serialised with each other and with the listener's. Accepted connections are
// handed to the owner unstarted.
//
// When the process runs out of descriptors, a peer opening connections as fast as it can must not keep
// everyone else out: the server asks its owner which connection to end (`connectionToEnd`, the owner's choice
// among those whose peers have not logged in), closes it (reporting `failed` with `madeRoomText`) and takes the
// waiting one at once. Which one the owner chooses is its own rule; never simply the oldest, which a peer
// renewing its connections could aim at anyone.
class ControlServer final : public std::enable_shared_from_this<ControlServer> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.control.server";
  // How many waiting connections one turn of the queue takes at most; the rest follow after the queue's other work.
  static constexpr std::size_t maxAcceptsPerTurn = 32;
  // After running out of memory, or out of descriptors with no connection to end, accepting is tried again
  // after this pause.
  static constexpr std::chrono::milliseconds acceptRetryDelay{100};
  // The failure that ends a connection to make room for a new one.
  static constexpr std::string_view madeRoomText = "ended to make room for a new connection";

  // Binds and listens at once. Port 0 takes a port the system chooses. A bind address that is
  // absent, empty, "0.0.0.0" or "::" listens on all interfaces; any other accepts on that address
  // only. Throws boost::system::system_error when the system refuses (in use, not local, permission).
  static std::shared_ptr<ControlServer> create(std::uint16_t port, std::optional<std::string> bindAddress = {});

  ~ControlServer();

  // Begins accepting; `onReady` follows on the queue with the listening port.
  void start();
  // Stops listening and cancels the most recently accepted connection; earlier ones are their owners'.
  void stop();

  // The listening port; absent once stopped.
  std::optional<std::uint16_t> port() const;
  const std::optional<std::string>& bindAddress() const { return bindAddress_; }
  // The most recently accepted connection.
  std::shared_ptr<ControlConnection> connection() const;
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // Takes one waiting connection from the listening descriptor as accept4 does: its descriptor, or -1 with
  // errno set. Absent: accept4 itself. Tests stand in with it for a process out of descriptors, since a
  // sanitizer that needs a descriptor for its own checks cannot run in one. Set before start().
  std::function<int(int listener)> takeConnection;
  // Out of descriptors: the connection to end so that the one waiting can be taken; null (or no hook) when
  // none may end, and accepting pauses. Set before start(); called on the queue.
  std::function<std::shared_ptr<ControlConnection>()> connectionToEnd;
  // Set before start(); called on the queue.
  std::function<void(const std::shared_ptr<ControlConnection>&)> onConnection;
  std::function<void(std::uint16_t)> onReady;
  std::function<void(const std::string&)> onFailed;

 private:
  ControlServer(std::shared_ptr<SerialQueue> queue, std::optional<std::string> bindAddress);

  void acceptNext();
  void readyToAccept(const boost::system::error_code& error);
  void acceptFailed(const boost::system::error_code& error);
  // Out of descriptors: ends the connection the owner chooses, if any, so the connection waiting is taken at
  // once; else accepting waits a moment. Says so in a bounded line.
  void makeRoom(const boost::system::error_code& error);
  void acceptAfterPause();
  void stopOnQueue();

  const std::shared_ptr<SerialQueue> queue_;  // declared first: outlives the acceptor
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::optional<std::string> bindAddress_;
  std::atomic<std::uint32_t> port_{0};  // 0: none
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // the listener's, and so its connections'
  bool stopped_ = false;                // on the queue
  // Running out of descriptors is told once an interval, with the count of the times it was not, through the
  // process's PeerLog, which tells what it still holds back when the program stops; this tells it once a
  // flood of connections ends.
  LogFlushTimer outOfDescriptorsFlush_{[](std::uint64_t) { return PeerLog::process().flush(); }, PeerLog::intervalMicros,
                                       MonotonicClock::shared(),
                                       [this](std::chrono::microseconds delay, std::function<void()> flush) {
                                         queue_->asyncAfter(delay, [weak = weak_from_this(), flush = std::move(flush)] {
                                           if (auto self = weak.lock()) flush();
                                         });
                                       }};

  mutable std::mutex lock_;
  std::shared_ptr<ControlConnection> connection_;
};

}  // namespace kelvarin
