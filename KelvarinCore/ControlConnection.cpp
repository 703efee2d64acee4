#include "KelvarinCore/ControlConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {

using boost::asio::ip::tcp;

namespace {

// A transport line the peer at `remote` caused, counted against its address.
void logFromPeer(const std::string& remote, std::string_view kind, std::string line) {
  PeerLog::process().write(NetworkEndpoint::transportLog, kind, PeerIdentity::addressKey(remote), std::move(line));
}

// The connections whose orderly end is under way, so that their number stays bounded and a process about to
// exit can finish them. Never destroyed: a queue's thread may still finish one while the process runs its exit
// handlers.
struct OrderlyEnds {
  static OrderlyEnds& shared() {
    static OrderlyEnds* const instance = new OrderlyEnds;
    return *instance;
  }

  // Counts `connection` as ending, from `address`, unless that would pass a bound.
  bool begin(const std::shared_ptr<ControlConnection>& connection, const std::string& address) {
    std::lock_guard lock(mutex);
    std::size_t& fromAddress = perAddress[address];
    if (ending.size() >= ControlConnection::maxOrderlyEnds ||
        fromAddress >= ControlConnection::maxOrderlyEndsPerAddress) {
      if (fromAddress == 0) perAddress.erase(address);
      return false;
    }
    ++fromAddress;
    ending[connection.get()] = connection;
    return true;
  }

  void end(const ControlConnection* connection, const std::string& address) {
    {
      std::lock_guard lock(mutex);
      if (ending.erase(connection) == 0) return;
      if (const auto found = perAddress.find(address); found != perAddress.end() && --found->second == 0) {
        perAddress.erase(found);
      }
    }
    ended.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<const ControlConnection*, std::weak_ptr<ControlConnection>> ending;
  std::unordered_map<std::string, std::size_t> perAddress;
};

}  // namespace

std::string toString(const ControlConnectionState& state) {
  switch (state.kind) {
    case ControlConnectionState::Case::failed: return "failed(" + state.failureText + ")";
    case ControlConnectionState::Case::connecting: return "connecting";
    case ControlConnectionState::Case::ready: return "ready";
    case ControlConnectionState::Case::cancelled: return "cancelled";
  }
  return "unknown";
}

std::shared_ptr<ControlConnection> ControlConnection::outgoing(std::string host, std::uint16_t port) {
  auto queue = std::make_shared<DispatchQueue>(std::string(queueLabel));
  tcp::socket socket(queue->context());
  // Port 0 cannot be dialled; the default control port is used instead. The description keeps the
  // port as given.
  const std::uint16_t dialled = port == 0 ? KelvarinProtocol::defaultControlPort : port;
  std::string description = host + ":" + std::to_string(port);
  auto connection = std::shared_ptr<ControlConnection>(
      new ControlConnection(std::move(queue), std::move(socket), std::move(host), dialled, std::move(description), true));
  connection->connectTimeoutSeconds_ = defaultConnectTimeoutSeconds;
  return connection;
}

std::shared_ptr<ControlConnection> ControlConnection::incoming(tcp::socket socket, std::shared_ptr<SerialQueue> queue) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  std::string description = error ? std::string("unknown peer") : NetworkEndpoint::describe(remote);
  const std::uint16_t port = error ? 0 : remote.port();
  std::string host = error ? std::string() : NetworkEndpoint::unmapped(remote.address()).to_string();
  return std::shared_ptr<ControlConnection>(new ControlConnection(std::move(queue), std::move(socket), std::move(host),
                                                                  port, std::move(description), false));
}

ControlConnection::ControlConnection(std::shared_ptr<SerialQueue> queue, tcp::socket socket, std::string host,
                                     std::uint16_t port, std::string remoteDescription, bool isOutgoing)
    : queue_(std::move(queue)),
      socket_(std::move(socket)),
      host_(std::move(host)),
      port_(port),
      remoteDescription_(std::move(remoteDescription)),
      isOutgoing_(isOutgoing),
      readBuffer_(std::make_unique_for_overwrite<std::array<std::uint8_t, maxReadBytes>>()) {}

ControlConnection::~ControlConnection() {
  // The socket and resolver belong to the queue's thread; close them there (at once when this is it).
  queue_->sync([this] {
    boost::system::error_code ignored;
    if (resolver_) resolver_->cancel();
    socket_.close(ignored);
  });
}

std::shared_ptr<CryptoSession> ControlConnection::currentSession() const {
  std::lock_guard lock(cryptoLock_);
  return cryptoSession_;
}

void ControlConnection::enableEncryption(std::shared_ptr<CryptoSession> session) {
  {
    std::lock_guard lock(cryptoLock_);
    cryptoSession_ = std::move(session);
  }
  resumeReading();
}

void ControlConnection::pauseReadingAfter(ControlKind kind) { pauseAfterKind_ = static_cast<int>(kind); }

void ControlConnection::resumeReading() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resumeOnQueue();
  });
}

void ControlConnection::report(const State& state) {
  const auto handler = onStateChange;  // a copy: the handler may close us, which releases the member
  if (handler) handler(state);
}

// MARK: Connecting

void ControlConnection::start() {
  report(State::connecting());
  const auto timeoutDeadline =
      connectTimeoutSeconds_ && isOutgoing_
          ? std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::max(0.0, *connectTimeoutSeconds_)))
          : std::chrono::steady_clock::time_point::max();
  queue_->async([weak = weak_from_this(), timeoutDeadline] {
    if (auto self = weak.lock()) self->beginOnQueue(timeoutDeadline);
  });
}

void ControlConnection::beginOnQueue(std::chrono::steady_clock::time_point timeoutDeadline) {
  if (socketState_ != SocketState::setup) return;  // closed before it started, or started twice
  socketState_ = SocketState::preparing;
  if (!isOutgoing_) {
    becameReady();
    return;
  }
  if (timeoutDeadline != std::chrono::steady_clock::time_point::max()) {
    connectTimeout_ = queue_->asyncAt(timeoutDeadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connectTimedOut();
    });
  }
  connectOnQueue();
}

void ControlConnection::connectOnQueue() {
  resolver_.emplace(queue_->context());
  resolver_->async_resolve(
      host_, std::to_string(port_), tcp::resolver::numeric_service,
      [weak = weak_from_this()](const boost::system::error_code& error, tcp::resolver::results_type results) {
        auto self = weak.lock();
        if (!self || self->socketState_ != SocketState::preparing) return;  // closed meanwhile
        if (error) {
          self->connectFailed(error);
          return;
        }
        NetworkEndpoint::asyncConnect(self->socket_, results,
                                   [weak](const boost::system::error_code& connectError, const tcp::endpoint&) {
                                     auto inner = weak.lock();
                                     if (!inner || inner->socketState_ != SocketState::preparing) return;
                                     if (connectError) {
                                       inner->connectFailed(connectError);
                                     } else {
                                       inner->becameReady();
                                     }
                                   });
      });
}

void ControlConnection::connectFailed(const boost::system::error_code& error) { failOnce(describeWaiting(error)); }

std::string ControlConnection::describeWaiting(const boost::system::error_code& error) const {
  switch (NetworkEndpoint::posixCode(error)) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH: return "无法到达 " + remoteDescription_ + "：请确认两台设备在同一网络";
    case ETIMEDOUT: return remoteDescription_ + " 无响应（可能被防火墙拦截）";
    case ECONNREFUSED: return remoteDescription_ + " 拒绝连接：被控端没有运行，或没有监听这个 IP";
    default: return "无法连接 " + remoteDescription_ + "：" + error.message();
  }
}

void ControlConnection::becameReady() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  if (isOutgoing_) {
    socket_.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    const int idle = keepAliveIdleSeconds;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  socketState_ = SocketState::ready;
  connectTimeout_.cancel();
  connectTimeout_ = {};
  report(State::ready());
  if (socketState_ != SocketState::ready) return;
  readNext();
  if (!writing_ && !writes_.empty()) writeNext();  // messages sent while connecting
}

void ControlConnection::connectTimedOut() {
  if (socketState_ == SocketState::ready) return;
  const auto wholeSeconds = static_cast<long long>(std::floor(connectTimeoutSeconds_.value_or(0.0)));
  failOnce(std::to_string(wholeSeconds) + " 秒内 " + remoteDescription_ + " 无响应（被控端未运行、IP 不对，或防火墙拦截了 TCP " +
           std::to_string(port_) + "）");
}

void ControlConnection::failOnce(const std::string& text) {
  connectTimeout_.cancel();
  connectTimeout_ = {};
  if (terminalReported_) return;
  terminalReported_ = true;
  report(State::failed(text));
  cancelSocket();
}

// Holds the connection until the task has run: an owner that lets go of it right after close() still has
// its last frames sent.
void ControlConnection::close() {
  queue_->async([self = shared_from_this()] { self->closeOnQueue(); });
}

void ControlConnection::closeOnQueue() {
  if (socketState_ == SocketState::closing) return;
  if (socketState_ == SocketState::ready && mayEndInOrder()) {
    beginOrderlyEnd();
  } else {
    cancelSocket();  // not connected (yet), or not a peer to end in order with
  }
}

bool ControlConnection::mayEndInOrder() {
  if (!isLoggedIn()) return false;
  orderlyEndAddress_ = PeerIdentity::addressKey(remoteDescription_);
  return OrderlyEnds::shared().begin(shared_from_this(), orderlyEndAddress_);
}

void ControlConnection::closeAtOnce(std::string text) {
  auto end = [self = shared_from_this(), text = std::move(text)] {
    if (self->socketState_ == SocketState::closing) return self->finishOrderlyEnd();
    self->failOnce(text);
    self->cancelSocket();  // also when a terminal state went out before
  };
  if (queue_->isCurrent()) {
    end();
  } else {
    queue_->async(std::move(end));
  }
}

// The socket's cancelled state: reported unless a terminal state went out through failOnce. Nothing
// can be reported after it, so the callbacks (and whatever they hold) are released.
void ControlConnection::cancelSocket() {
  if (socketState_ == SocketState::cancelled) return;
  socketState_ = SocketState::cancelled;
  boost::system::error_code ignored;
  if (resolver_) resolver_->cancel();
  socket_.close(ignored);  // pending reads and writes complete as aborted and are ignored
  writes_.clear();
  queuedBytes_ = 0;
  connectTimeout_.cancel();
  if (!terminalReported_) {
    terminalReported_ = true;
    report(State::cancelled());
  }
  onMessage = nullptr;
  onStateChange = nullptr;
}

// MARK: Orderly end

// Counted as ending already (mayEndInOrder).
void ControlConnection::beginOrderlyEnd() {
  socketState_ = SocketState::closing;
  endingSelf_ = shared_from_this();
  reader_ = {};  // nothing more is delivered: a part of a frame need not be kept
  orderlyEndDeadline_ = queue_->asyncAfter(orderlyEndWait_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishOrderlyEnd();
  });
  // For the owner the connection ends now, as a close() always ended it.
  if (!terminalReported_) {
    terminalReported_ = true;
    report(State::cancelled());
  }
  onMessage = nullptr;
  onStateChange = nullptr;
  // From here on, what arrives is read and let go of (readCompleted).
  if (readingPaused_) {
    readingPaused_ = false;
    readingEnded_ = readingEnded_ || static_cast<bool>(pausedReadResult_);
    peerEnded_ = peerEnded_ || pausedReadResult_ == boost::asio::error::eof;
    if (!readingEnded_) readNext();
  }
  if (readingEnded_ && !peerEnded_) {
    finishOrderlyEnd();  // the socket already failed: nothing more gets through it
    return;
  }
  if (!writing_) shutDownSending();  // else once the last queued frame is written
}

// Our end, after the last frame: the peer reads it as the end of the stream.
void ControlConnection::shutDownSending() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  sendingShut_ = true;
  if (peerEnded_ || hurried_) finishOrderlyEnd();
}

void ControlConnection::hurryOrderlyEnd() {
  if (socketState_ != SocketState::closing) return;
  hurried_ = true;
  if (sendingShut_) finishOrderlyEnd();
}

void ControlConnection::finishOrderlyEnd() {
  if (socketState_ != SocketState::closing) return;
  const auto keep = std::move(endingSelf_);  // released last, when this returns
  orderlyEndDeadline_.cancel();
  cancelSocket();
  OrderlyEnds::shared().end(this, orderlyEndAddress_);
}

std::size_t ControlConnection::orderlyEndsUnderWay() {
  auto& ends = OrderlyEnds::shared();
  std::lock_guard lock(ends.mutex);
  return ends.ending.size();
}

bool ControlConnection::finishOrderlyEnds(std::chrono::milliseconds limit) {
  auto& ends = OrderlyEnds::shared();
  std::vector<std::shared_ptr<ControlConnection>> ending;
  {
    std::lock_guard lock(ends.mutex);
    for (const auto& [raw, weak] : ends.ending) {
      if (auto connection = weak.lock()) ending.push_back(std::move(connection));
    }
  }
  for (auto& connection : ending) {
    auto* queue = connection->queue_.get();
    queue->async([connection = std::move(connection)] { connection->hurryOrderlyEnd(); });
  }
  std::unique_lock lock(ends.mutex);
  return ends.ended.wait_for(lock, limit, [&] { return ends.ending.empty(); });
}

// MARK: Receiving

void ControlConnection::readNext() {
  // While the connection ends in order a read asks for no more than the rest of the peer's share and one byte,
  // the byte that shows it went past: whatever the peer sent beyond stays unread, so the close that follows
  // resets its connection at once instead of leaving it to find out at its next send.
  const std::size_t wanted = socketState_ == SocketState::closing
                                 ? std::min(maxReadBytes, maxOrderlyEndReadBytes - orderlyEndReadBytes_ + 1)
                                 : maxReadBytes;
  socket_.async_read_some(boost::asio::buffer(readBuffer_->data(), wanted),
                          [weak = weak_from_this()](const boost::system::error_code& error, std::size_t byteCount) {
                            if (auto self = weak.lock()) self->readCompleted(error, byteCount);
                          });
}

void ControlConnection::readCompleted(const boost::system::error_code& error, std::size_t byteCount) {
  if (socketState_ == SocketState::cancelled) return;  // aborted by our own close
  if (socketState_ == SocketState::closing) {
    // Closed by the owner: what the peer still sends is let go of, until its end; past a little, the socket
    // closes at once.
    if (!error) {
      orderlyEndReadBytes_ += byteCount;
      if (orderlyEndReadBytes_ > maxOrderlyEndReadBytes) return finishOrderlyEnd();
      readNext();
      return;
    }
    readingEnded_ = true;
    peerEnded_ = error == boost::asio::error::eof;
    // A peer that ended only its sending side may still read our last frames; a failed socket passes nothing.
    if (!peerEnded_ || sendingShut_) finishOrderlyEnd();
    return;
  }
  continueAfterDelivery(byteCount > 0 ? deliverFrames(ByteView(readBuffer_->data(), byteCount)) : Delivery::more, error);
}

void ControlConnection::continueAfterDelivery(Delivery delivery, const boost::system::error_code& error) {
  switch (delivery) {
    case Delivery::stopped: return;
    case Delivery::paused: pausedReadResult_ = error; return;  // looked at once reading resumes
    case Delivery::yielded:
      queue_->async([weak = weak_from_this(), error] {
        const auto self = weak.lock();
        if (!self || self->socketState_ == SocketState::cancelled) return;
        // Closed meanwhile: nothing more is delivered, and reading goes on to the peer's end.
        if (self->socketState_ == SocketState::closing) return self->readCompleted(error, 0);
        self->continueAfterDelivery(self->deliverFrames({}), error);
      });
      return;
    case Delivery::more: finishRead(error); return;
  }
}

void ControlConnection::finishRead(const boost::system::error_code& error) {
  if (socketState_ == SocketState::cancelled) return;
  if (!error) {
    readNext();
    return;
  }
  readingEnded_ = true;
  peerEnded_ = error == boost::asio::error::eof;
  if (peerEnded_) {
    report(State::cancelled());  // the peer closed its side; the socket stays for the owner to close
  } else {
    report(State::failed(error.message()));
  }
}

void ControlConnection::resumeOnQueue() {
  if (!readingPaused_ || socketState_ == SocketState::cancelled) return;
  readingPaused_ = false;
  // Frames that arrived behind the pausing one are read now, with the session installed meanwhile.
  const Delivery delivery = deliverFrames({});
  continueAfterDelivery(delivery, std::exchange(pausedReadResult_, {}));
}

ControlConnection::Delivery ControlConnection::deliverFrames(ByteView received) {
  try {
    if (!received.empty()) reader_.append(received);
    for (std::size_t delivered = 0;; ++delivered) {
      // What is left (a frame, or a part of one) is for the next turn.
      if (delivered == maxMessagesPerTurn) return reader_.buffered() > 0 ? Delivery::yielded : Delivery::more;
      // The session is read per frame: the frame that turns encryption on is followed by sealed ones.
      // Until then only small handshake frames are accepted, refused as soon as their header is in.
      const auto session = currentSession();
      reader_.setMaxBodyBytes(session       ? ControlCodec::maxPayloadBytes
                              : isOutgoing_ ? maxUnencryptedBodyBytesFromHost
                                            : maxUnencryptedBodyBytes);
      auto body = reader_.next();
      if (!body) break;
      const ControlMessage message =
          session ? ControlMessage::fromJson(ByteView(session->decryptControl(*body))) : ControlMessage::fromJson(*body);
      // Armed for this kind: nothing more is read until the owner has installed the session (or
      // said to go on), whichever thread it handles the message on.
      int armed = static_cast<int>(message.kind());
      const bool pause = pauseAfterKind_.compare_exchange_strong(armed, noPause);
      if (onMessage) onMessage(message);
      if (socketState_ == SocketState::cancelled) return Delivery::stopped;
      if (pause) {
        readingPaused_ = true;
        return Delivery::paused;
      }
    }
    return Delivery::more;
  } catch (const std::exception& error) {
    logFromPeer(remoteDescription_, "control framing/decrypt error",
                "control framing/decrypt error from " + remoteDescription_ + ": " + peerText(error.what()));
    report(State::failed(error.what()));
    cancelSocket();
    return Delivery::stopped;
  }
}

// MARK: Sending

void ControlConnection::send(const ControlMessage& message) {
  queue_->async([weak = weak_from_this(), message] {
    if (auto self = weak.lock()) self->sendOnQueue(message);
  });
}

void ControlConnection::sendOnQueue(const ControlMessage& message) {
  const auto session = currentSession();
  Bytes frame;
  try {
    frame = session ? ControlCodec::encode(message, [&session](ByteView body) { return session->encryptControl(body); })
                    : ControlCodec::encode(message);
  } catch (const std::exception& error) {
    NetworkEndpoint::logError(std::string("control encode/encrypt failed: ") + error.what());
    return;
  }
  enqueueFrame({std::move(frame), false, message.kind() == ControlKind::mediaTunnel});
}

void ControlConnection::sendPlaintextThenEnableEncryption(const ControlMessage& message,
                                                          std::shared_ptr<CryptoSession> session) {
  queue_->async([weak = weak_from_this(), message, session = std::move(session)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    Bytes frame;
    try {
      frame = ControlCodec::encode(message);
    } catch (const std::exception& error) {
      NetworkEndpoint::logError(std::string("control handshake encode failed: ") + error.what());
      return;
    }
    self->enqueueFrame({std::move(frame), true});
    self->enableEncryption(std::move(session));
  });
}

std::size_t ControlConnection::queuedWriteBytes() const {
  std::size_t bytes = 0;
  queue_->sync([&] { bytes = queuedBytes_; });
  return bytes;
}

void ControlConnection::enqueueFrame(PendingWrite write) {
  if (socketState_ == SocketState::cancelled || socketState_ == SocketState::closing) return;
  const std::size_t limit = currentSession() ? maxQueuedWriteBytes : maxUnencryptedQueuedWriteBytes;
  const auto verdict = SendBudget::judge(queuedBytes_, write.frame.size(), write.media, limit);
  if (verdict == SendBudget::Verdict::drop) return;  // the viewer asks again for what it misses
  if (verdict == SendBudget::Verdict::fail) {
    logFromPeer(remoteDescription_, "control send queue over budget",
                "control send queue over budget: " + std::to_string(queuedBytes_) + " bytes not yet taken by " +
                    remoteDescription_ + "; closing the connection");
    failOnce(remoteDescription_ + " 长时间不接收数据，连接已断开");
    return;
  }
  queuedBytes_ += write.frame.size();
  writes_.push_back(std::move(write));
  if (!writing_ && socketState_ == SocketState::ready) writeNext();
}

// One write in flight at a time, so frames never interleave on the stream.
void ControlConnection::writeNext() {
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(writes_.front().frame),
                           [weak = weak_from_this()](const boost::system::error_code& error, std::size_t) {
                             if (auto self = weak.lock()) self->writeCompleted(error);
                           });
}

void ControlConnection::writeCompleted(const boost::system::error_code& error) {
  writing_ = false;
  if (socketState_ == SocketState::cancelled) return;  // aborted by our own close
  if (error) {
    const std::string_view kind = writes_.front().handshake ? "control handshake send failed" : "control send failed";
    logFromPeer(remoteDescription_, kind, std::string(kind) + " to " + remoteDescription_ + ": " + error.message());
  }
  queuedBytes_ -= writes_.front().frame.size();
  writes_.pop_front();
  if (socketState_ == SocketState::closing) {
    if (error) {
      finishOrderlyEnd();  // nothing more gets through
    } else if (!writes_.empty()) {
      writeNext();
    } else {
      shutDownSending();
    }
    return;
  }
  if (!writes_.empty()) writeNext();
}

}  // namespace kelvarin
