#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "KelvarinCore/ControlChannel.h"
#include "KelvarinCore/SendBudget.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/FrameReader.h"

namespace kelvarin {

// One direct TCP control connection: length-prefixed frames whose bodies are a control message's
// JSON, sealed with the installed crypto session once there is one.
//
// Everything runs on `queue`: connecting, the connect timeout, receiving and sending. An outgoing
// connection has a queue of its own ("com.kelvarin.control"); incoming ones share their control
// server's. Work handed to the queue or to sockets holds the connection weakly.
//
// Reports: `connecting` on the thread that calls start(); the rest on the queue. Connect failures and
// the connect timeout report `failed` once (no `cancelled` after it); a local close() reports
// `cancelled`. The receive loop reports the peer's close (`cancelled`), read errors and bad frames
// (`failed`) on its own; after a bad frame the connection is cancelled, so `cancelled` follows.
// Once the connection is cancelled both callbacks are released, which breaks the owner ↔ callback
// reference cycle.
//
// close() reports `cancelled` and releases the callbacks at once. Once the peer has logged in (a crypto
// session is installed) it ends a connected socket in order: the frames already queued are still written,
// then the sending side is shut (the peer reads its end), and what the peer still sends is read and let go
// until it ends too, or for at most `maxOrderlyEndWait`; only then is the socket closed. Linux answers data
// that reaches a closed socket with a reset, which would make the peer's read fail instead of seeing our
// end. The connection keeps itself alive for that time, whether or not its owner still holds it.
//
// Any other close closes the socket at once: a peer that never logged in (turned away, pushed out, or gone
// before it answered) gets nothing more and may see a reset, so ending one costs nothing that a peer
// opening connections as fast as it can could multiply. A logged-in peer's connection closes at once too
// while too many connections from its address (an IPv6 one by its /64), or in all, are ending in order, and
// once its peer has sent more than a little during its end.
class ControlConnection final : public ControlChannel, public std::enable_shared_from_this<ControlConnection> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.control";
  static constexpr double defaultConnectTimeoutSeconds = 10.0;
  static constexpr int keepAliveIdleSeconds = 10;
  // Each read asks for at most this much.
  static constexpr std::size_t maxReadBytes = 65'536;
  // The messages one connection delivers before the other work of its queue has a turn: the connections a
  // server accepts share one queue, and a read holds up to a thousand small messages, so one peer sending as
  // fast as it can would otherwise keep every other peer's messages, and what is sent to them, waiting.
  static constexpr std::size_t maxMessagesPerTurn = 32;
  // Until a crypto session is installed, only handshake messages travel, a hello and an answer of about a
  // KiB each (some 4 KiB with a name of a thousand CJK characters): a frame beyond this ends the connection
  // as soon as its header is in, so a peer that has not logged in neither makes us buffer the full frame
  // limit nor has us parse big messages.
  static constexpr std::uint32_t maxUnencryptedBodyBytes = 8'192;
  // What the client reads from a host before its keys are agreed: the host's greeting and result, and the few
  // notices it may send meanwhile, which the client bounds by count; a host is not a stranger opening
  // connections by the thousand, so only the full frame limit is kept from it.
  static constexpr std::uint32_t maxUnencryptedBodyBytesFromHost = 65'536;
  // Frames waiting to be written are bounded (SendBudget), so a peer that stops reading cannot make us
  // buffer without end: tunnelled media past its share is dropped, anything else past the total fails
  // the connection. Until a crypto session is installed the total is the small pre-login one.
  static constexpr std::size_t maxQueuedMediaBytes = SendBudget::maxQueuedMediaBytes;
  static constexpr std::size_t maxQueuedWriteBytes = SendBudget::maxQueuedBytes;
  static constexpr std::size_t maxUnencryptedQueuedWriteBytes = SendBudget::maxQueuedBytesBeforeLogin;
  // How long a closed connection waits for its last frames to go out and for the peer's end. A peer that
  // is still running answers our end at once; one that is stopped or gone gets its reset after this.
  static constexpr std::chrono::milliseconds maxOrderlyEndWait{2000};
  // How many connections may be ending in order at once, from one address and in all; past either a closed
  // connection closes at once. Each holds its socket and read buffer meanwhile.
  static constexpr std::size_t maxOrderlyEndsPerAddress = 4;
  static constexpr std::size_t maxOrderlyEnds = 64;
  // What the peer may still send while its connection ends in order: a client that has not noticed our end
  // yet sends a few pings, reports or key presses. Past it (one byte more is read to tell) the connection
  // closes at once with the rest unread.
  static constexpr std::size_t maxOrderlyEndReadBytes = 65'536;

  // An outgoing connection to host (a name or an address) and port; port 0 dials the default control
  // port. Not connected until start().
  static std::shared_ptr<ControlConnection> outgoing(std::string host, std::uint16_t port);
  // An incoming connection around an accepted socket, on the accepting server's queue; no connect
  // timeout. Not started: its owner calls start().
  static std::shared_ptr<ControlConnection> incoming(boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<SerialQueue> queue);

  ~ControlConnection() override;

  // For a process about to exit: every connection still ending in order closes as soon as its last frames
  // are out, without waiting for its peer's end. Waits up to `limit` for all of them; true when none is left.
  static bool finishOrderlyEnds(std::chrono::milliseconds limit);
  // How many connections of this process are ending in order now. Any thread.
  static std::size_t orderlyEndsUnderWay();

  // How long this connection's orderly end waits for its peer's end: maxOrderlyEndWait unless set, before
  // close(). A test sets a longer one to see a rule that ends the wait sooner without racing its deadline.
  void setOrderlyEndWait(std::chrono::milliseconds wait) { orderlyEndWait_ = wait; }

  // The connect time limit (outgoing only); set before start(). Absent: no limit.
  void setConnectTimeoutSeconds(std::optional<double> seconds) { connectTimeoutSeconds_ = seconds; }
  std::optional<double> connectTimeoutSeconds() const { return connectTimeoutSeconds_; }

  const std::string& remoteDescription() const override { return remoteDescription_; }
  // The host as given (outgoing), or the peer's address without port (incoming): what the media
  // server is told to expect the viewer's hello from.
  const std::string& remoteHost() const { return host_; }
  // Bytes of the frames waiting to be written (the one being written included). Any thread.
  std::size_t queuedWriteBytes() const;
  // The port actually dialled (after the default-port fallback); the peer's port when incoming.
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // Takes effect at once, on the caller's thread; any thread. Resumes reading when it is paused.
  void enableEncryption(std::shared_ptr<CryptoSession> session) override;
  // See ControlChannel: after the first incoming message of `kind` reading stops until
  // enableEncryption() or resumeReading(). The client arms it for the authentication result.
  void pauseReadingAfter(ControlKind kind) override;
  void resumeReading() override;
  void start() override;
  // Encodes, seals and frames on the queue; the session is read when that task runs.
  void send(const ControlMessage& message) override;
  // One task on the queue: the message in clear, then `session` installed, so everything sent or
  // received after it is sealed. The host sends its authentication result this way.
  void sendPlaintextThenEnableEncryption(const ControlMessage& message, std::shared_ptr<CryptoSession> session);
  void close() override;
  // Closes the socket at once, whether or not the peer logged in, and reports `failed(text)` unless a
  // terminal state went out before. The control server ends a connection this way to make room. Any thread.
  void closeAtOnce(std::string text);
  // Whether the peer has logged in: a crypto session is installed. Any thread.
  bool isLoggedIn() const { return currentSession() != nullptr; }
  // Whether the socket is still open and not ending in order. On the queue.
  bool isOpen() const { return socketState_ != SocketState::cancelled && socketState_ != SocketState::closing; }

 private:
  // `closing`: close() was called on a connected socket, whose orderly end is under way.
  enum class SocketState { setup, preparing, ready, closing, cancelled };
  struct PendingWrite {
    Bytes frame;
    bool handshake = false;
    bool media = false;  // may be dropped when the queue is full
  };

  ControlConnection(std::shared_ptr<SerialQueue> queue, boost::asio::ip::tcp::socket socket, std::string host,
                    std::uint16_t port, std::string remoteDescription, bool isOutgoing);

  std::shared_ptr<CryptoSession> currentSession() const;
  void report(const State& state);

  void beginOnQueue(std::chrono::steady_clock::time_point timeoutDeadline);
  void connectOnQueue();
  void connectFailed(const boost::system::error_code& error);
  void becameReady();
  void connectTimedOut();
  void failOnce(const std::string& text);
  void cancelSocket();

  void closeOnQueue();
  // Whether the connection may end in order; if so it is counted as ending from now on.
  bool mayEndInOrder();
  void beginOrderlyEnd();
  void shutDownSending();
  void hurryOrderlyEnd();
  void finishOrderlyEnd();
  std::string describeWaiting(const boost::system::error_code& error) const;

  enum class Delivery { more, paused, yielded, stopped };
  void readNext();
  void readCompleted(const boost::system::error_code& error, std::size_t byteCount);
  // What follows a delivery of the frames of a read that ended with `error`: the next read (or the peer's
  // close, or the read error), a wait for the owner, or the rest of the frames after the queue's other work.
  void continueAfterDelivery(Delivery delivery, const boost::system::error_code& error);
  // After the frames of a read: the next read, or the peer's close, or the read error.
  void finishRead(const boost::system::error_code& error);
  void resumeOnQueue();
  // Cuts and delivers the complete frames, at most maxMessagesPerTurn of them. `paused` once a message armed
  // by pauseReadingAfter was delivered; `yielded` when bytes are left for the next turn; `stopped`
  // once the connection failed on a bad frame or was closed.
  Delivery deliverFrames(ByteView received);

  void sendOnQueue(const ControlMessage& message);
  void enqueueFrame(PendingWrite write);
  void writeNext();
  void writeCompleted(const boost::system::error_code& error);

  const std::shared_ptr<SerialQueue> queue_;  // declared first: outlives the socket bound to it
  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string remoteDescription_;
  const bool isOutgoing_;
  std::optional<double> connectTimeoutSeconds_;

  // On the queue only.
  SocketState socketState_ = SocketState::setup;
  ScheduledTask connectTimeout_;
  bool terminalReported_ = false;
  FrameReader reader_;
  std::unique_ptr<std::array<std::uint8_t, maxReadBytes>> readBuffer_;
  std::deque<PendingWrite> writes_;
  std::size_t queuedBytes_ = 0;  // the frames in writes_
  bool writing_ = false;
  bool readingPaused_ = false;
  boost::system::error_code pausedReadResult_;  // the result of the read that ended in the pause
  bool readingEnded_ = false;                    // the receive loop ended: the peer's end, or a read error

  // The orderly end, on the queue only (but orderlyEndWait_, set before close()).
  std::chrono::milliseconds orderlyEndWait_ = maxOrderlyEndWait;
  std::shared_ptr<ControlConnection> endingSelf_;  // kept until the socket is closed
  std::string orderlyEndAddress_;                  // what it counts against, per address
  ScheduledTask orderlyEndDeadline_;
  std::size_t orderlyEndReadBytes_ = 0;  // what the peer sent meanwhile
  bool sendingShut_ = false;
  bool peerEnded_ = false;
  bool hurried_ = false;  // the process is exiting: close once the last frames are out

  static constexpr int noPause = -1;
  std::atomic<int> pauseAfterKind_{noPause};  // a ControlKind, armed by pauseReadingAfter

  mutable std::mutex cryptoLock_;
  std::shared_ptr<CryptoSession> cryptoSession_;
};

}  // namespace kelvarin
