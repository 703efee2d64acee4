/*
 * Runs a relay inside the test process: hosts register a device code, controllers ask for that
 * code, and frames then pass between the two by session token over raw TCP, TLS, ws or wss. A
 * connection cuts its input into frames and hands each to the relay, which answers it or queues it
 * on the other member's connection; a written frame is reported back so that its sender may read
 * on. Connections and rooms belong to one queue, so public calls that need them run there, while
 * what tests wait for sits behind a mutex. A small UDP responder answers STUN requests and records
 * probes.
 */
#include "TestRelay.h"

#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "KelvarinCore/STUNCodec.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/RelayCodec.h"

namespace kelvarin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::size_t readBytes = 131'072;
constexpr std::size_t maxMessageBytes = 32 * 1024 * 1024;
constexpr std::size_t sessionTokenBytes = 16;  // 32 hex characters
constexpr std::size_t ownerTokenBytes = 16;

// Two lowercase digits a byte, high half first: 0x3F gives "3f", so 16 bytes make 32 characters.
// Throws when the generator fails, so a token is never built from unfilled bytes.
std::string randomHex(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

constexpr std::size_t modeIndex(RelayTransportMode mode) { return static_cast<std::size_t>(mode); }

}  // namespace

// MARK: STUN responder

struct TestSTUNResponder::Impl : std::enable_shared_from_this<TestSTUNResponder::Impl> {
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("kelvarin.test.stun");
  // Built on the queue's context, so `queue` has to stay declared before it.
  udp::socket socket{queue->context()};
  // Filled in by the receive, together with `buffer`. Both are reused, so a datagram has to be
  // dealt with before the next receive starts.
  udp::endpoint source;
  std::array<std::uint8_t, 65'536> buffer{};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool answering = true;
  std::optional<MappedAddress> mapped;
  std::size_t requests = 0;
  std::vector<Request> requestLog;
  std::vector<Probe> probes;

  // Keeps one receive outstanding and starts the next when a datagram has been handled. Errors
  // other than the closing of the socket do not end the loop, and the handler's own reference
  // keeps this object alive until it has run.
  void receive() {
    socket.async_receive_from(asio::buffer(buffer), source,
                              [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                if (error == asio::error::operation_aborted || !self->socket.is_open()) return;
                                if (!error) self->handle(ByteView(self->buffer.data(), count));
                                self->receive();
                              });
  }

  // A datagram is taken as a STUN binding request when it is long enough for the header and
  // carries the type at byte 0 and the magic cookie at byte 4; the length is tested first, so
  // short ones are not read past their end. Anything else is tried as a relay probe and dropped if
  // it is not one.
  void handle(ByteView datagram) {
    const bool isRequest = datagram.size() >= STUNCodec::headerByteCount &&
                           BigEndian::read16(datagram.data()) == STUNCodec::bindingRequestType &&
                           BigEndian::read32(datagram.data() + 4) == STUNCodec::magicCookie;
    if (isRequest) {
      std::optional<MappedAddress> reported;
      {
        std::lock_guard lock(mutex);
        // Counted and logged before `answering` is looked at, so a test can see the requests that
        // got no reply.
        ++requests;
        requestLog.push_back(Request{std::chrono::steady_clock::now(), source.address().to_string(), source.port()});
        if (!answering) return;
        reported = mapped;
      }
      const std::string host = reported ? reported->host : source.address().to_string();
      // A mapped address without a port changes the host alone: a request from port 5000 is still
      // told 5000.
      const std::uint16_t port = reported && reported->port ? *reported->port : source.port();
      // The request's transaction ID, from byte 8 on, goes back in the response so that the client
      // can match the two.
      const auto response = STUNCodec::buildBindingResponse(datagram.subspan(8, STUNCodec::transactionIDByteCount),
                                                            host, port);
      boost::system::error_code ignored;
      if (response) socket.send_to(asio::buffer(*response), source, 0, ignored);
      return;
    }
    if (const auto probe = RelayCodec::parseUDPProbe(datagram)) {
      std::lock_guard lock(mutex);
      probes.push_back(Probe{probe->sessionToken, probe->role, source.address().to_string(), source.port()});
      changed.notify_all();
    }
  }
};

TestSTUNResponder::TestSTUNResponder(const std::string& bindAddress, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(bindAddress, error);
  if (!error) impl_->socket.open(address.is_v4() ? udp::v4() : udp::v6(), error);
  if (!error) impl_->socket.bind(udp::endpoint(address, port), error);
  if (error) throw std::runtime_error("STUN responder: cannot bind " + bindAddress + ":" + std::to_string(port) + ": " +
                                      error.message());
  port_ = impl_->socket.local_endpoint().port();
  impl_->queue->async([impl = impl_] { impl->receive(); });
}

TestSTUNResponder::~TestSTUNResponder() {
  // The socket is closed on the queue, where its handlers run, so closing cannot overlap one of
  // them. The pending receive then ends the loop.
  impl_->queue->sync([impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.close(ignored);
  });
}

void TestSTUNResponder::setAnswering(bool answering) {
  std::lock_guard lock(impl_->mutex);
  impl_->answering = answering;
}

void TestSTUNResponder::setMappedAddress(std::optional<MappedAddress> address) {
  std::lock_guard lock(impl_->mutex);
  impl_->mapped = std::move(address);
}

std::size_t TestSTUNResponder::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<TestSTUNResponder::Request> TestSTUNResponder::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requestLog;
}

std::vector<TestSTUNResponder::Probe> TestSTUNResponder::probes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->probes;
}

bool TestSTUNResponder::waitForProbes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->probes.size() >= count; });
}

// MARK: Relay connections

namespace {

using TLSStream = asio::ssl::stream<tcp::socket>;
using Stream = std::variant<tcp::socket, TLSStream, websocket::stream<tcp::socket>, websocket::stream<TLSStream>>;

// Separates the message streams from the byte streams at compile time: the branches that use it
// call functions that only one kind has.
template <class T>
constexpr bool isWebSocket = std::is_same_v<T, websocket::stream<tcp::socket>> ||
                             std::is_same_v<T, websocket::stream<TLSStream>>;

class ServerConnection;

// One frame waiting to be written to a connection, with the connection whose input made it (0: none, or not
// counted), so that connection's reads can wait while too much of its input waits here.
struct QueuedFrame {
  Bytes bytes;
  TestRelay::ConnectionID source = 0;
  bool alone = false;  // written on its own (a test's raw pieces)
};

// What a connection tells the relay. Implemented by TestRelay::Impl.
struct ConnectionOwner {
  virtual ~ConnectionOwner() = default;
  // Called when the handshakes are over, before the connection's first read of frames.
  virtual void opened(ServerConnection& connection) = 0;
  // `body` comes without its length prefix. An exception from here closes the connection.
  virtual void received(ServerConnection& connection, Bytes body) = 0;
  // Frames of `source` that left this relay (written, or dropped with their destination).
  virtual void delivered(TestRelay::ConnectionID source, std::size_t bytes) = 0;
  // Comes once per connection, after its unsent frames were reported through `delivered`, and also
  // when a handshake failed and `opened` was never called.
  virtual void ended(ServerConnection& connection) = 0;
};

// One connection to the relay. What it reads is cut into frames and handed to the relay; what is written to
// it waits in lanes, one per session (and one for the relay's own words), taken in turns, many frames to a
// write. Its reads can be held while too much of its input waits elsewhere.
class ServerConnection final : public std::enable_shared_from_this<ServerConnection> {
 public:
  // One write takes frames until it holds this much (a larger frame goes alone).
  static constexpr std::size_t maxWriteBytes = 64 * 1024;
  // What the socket takes beyond what it has sent: the rest waits in the lanes, where turns still apply.
  static constexpr int notSentLowWaterBytes = 64 * 1024;

  // `tls` may be null for the raw and ws modes, which do not use it. The object must be held by a
  // shared_ptr before start(), since its handlers take references through shared_from_this().
  ServerConnection(TestRelay::ConnectionID id, RelayTransportMode mode, tcp::socket socket, asio::ssl::context* tls,
                   std::weak_ptr<ConnectionOwner> owner)
      : id_(id), mode_(mode), stream_(makeStream(mode, std::move(socket), tls)), owner_(std::move(owner)) {}

  TestRelay::ConnectionID id() const { return id_; }
  RelayTransportMode mode() const { return mode_; }
  const std::string& requestTarget() const { return requestTarget_; }
  bool closed() const { return closed_; }
  bool held() const { return held_; }
  // Bytes waiting to be written, those being written included.
  std::size_t queuedBytes() const { return queuedBytes_; }

  void start() {
    ::setsockopt(lowestLayer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &notSentLowWaterBytes,
                 sizeof notSentLowWaterBytes);
    if (auto* tls = tlsLayer()) {
      tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) return self->close();
        self->acceptWebSocket();
      });
    } else {
      acceptWebSocket();
    }
  }

  // Queues a frame in the lane of `lane` (a session token; empty for the relay's own words).
  void write(const std::string& lane, QueuedFrame frame) {
    // A frame that can no longer be written counts as delivered, or its source would stay charged
    // for it and might never be read again.
    if (closed_) {
      if (auto owner = owner_.lock()) owner->delivered(frame.source, frame.bytes.size());
      return;
    }
    queuedBytes_ += frame.bytes.size();
    Lane& queued = lanes_[lane];
    queued.frames.push_back(std::move(frame));
    // A lane has one place in `turns_` however many frames it holds; a second place would give it
    // two turns a round.
    if (!queued.inTurn) {
      queued.inTurn = true;
      turns_.push_back(lane);
    }
    // Before the handshakes are done frames only gather, and becameReady() starts them; during a
    // write, written() goes on with them.
    if (!writing_ && ready_) writeNext();
  }

  // Reads wait (or go on) until told otherwise.
  void hold(bool held) {
    // A hold stops the next read, not one under way, whose frames are still handled. On release a
    // read starts here only if none is in flight; otherwise its completion carries on.
    if (held_ == held) return;
    held_ = held;
    if (!held_ && ready_ && !closed_ && !reading_) readNext();
  }

  void close() {
    if (closed_) return;
    // Set before the owner is called, because its callbacks can come back to this connection: a
    // second close() returns at once and hold() starts no read.
    closed_ = true;
    boost::system::error_code ignored;
    lowestLayer().close(ignored);
    auto owner = owner_.lock();
    for (auto& [lane, queued] : lanes_) {
      for (const auto& frame : queued.frames) {
        if (owner) owner->delivered(frame.source, frame.bytes.size());
      }
    }
    // The frames of an unfinished write are given back too. Their bytes stay in `pendingWrite_`,
    // since the cancelled write may still refer to them until its handler runs.
    for (const auto& [source, bytes] : inFlight_) {
      if (owner) owner->delivered(source, bytes);
    }
    inFlight_.clear();
    lanes_.clear();
    turns_.clear();
    queuedBytes_ = 0;
    if (owner) owner->ended(*this);
  }

 private:
  struct Lane {
    std::deque<QueuedFrame> frames;
    bool inTurn = false;
  };

  // The indexes follow the order of the types in `Stream` and have to change with it. Index 0, the
  // bare socket, serves rawTCP.
  static Stream makeStream(RelayTransportMode mode, tcp::socket socket, asio::ssl::context* tls) {
    switch (mode) {
      case RelayTransportMode::rawTCP: break;
      case RelayTransportMode::tls: return Stream(std::in_place_index<1>, std::move(socket), *tls);
      case RelayTransportMode::ws: return Stream(std::in_place_index<2>, std::move(socket));
      case RelayTransportMode::wss: return Stream(std::in_place_index<3>, std::move(socket), *tls);
    }
    return Stream(std::in_place_index<0>, std::move(socket));
  }

  tcp::socket& lowestLayer() {
    return std::visit([](auto& stream) -> tcp::socket& { return beast::get_lowest_layer(stream); }, stream_);
  }

  TLSStream* tlsLayer() {
    if (auto* tls = std::get_if<TLSStream>(&stream_)) return tls;
    if (auto* ws = std::get_if<websocket::stream<TLSStream>>(&stream_)) return &ws->next_layer();
    return nullptr;
  }

  void acceptWebSocket() {
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            // The upgrade request is read here rather than by async_accept(), so that its target
            // can be kept for the tests; the accept then answers the request already read.
            http::async_read(stream.next_layer(), buffer_, request_,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (error) return self->close();
                               self->requestTarget_ = std::string(self->request_.target());
                               std::get<T>(self->stream_).read_message_max(maxMessageBytes);
                               std::get<T>(self->stream_).binary(true);
                               std::get<T>(self->stream_).async_accept(
                                   self->request_, [self](const boost::system::error_code& acceptError) {
                                     if (acceptError) return self->close();
                                     self->becameReady();
                                   });
                             });
          } else {
            becameReady();
          }
        },
        stream_);
  }

  void becameReady() {
    ready_ = true;
    // The owner hears of the connection before the first read, so it is on record before its first
    // envelope is.
    if (auto owner = owner_.lock()) owner->opened(*this);
    if (closed_) return;
    readNext();
    if (!writing_ && !turns_.empty()) writeNext();
  }

  void readNext() {
    if (held_ || closed_) return;
    reading_ = true;
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            // A WebSocket read appends to the buffer, so the last message is dropped first or it
            // would be handed on twice.
            buffer_.consume(buffer_.size());
            stream.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
              const auto data = self->buffer_.data();
              self->readCompleted(error, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
            });
          } else {
            readBuffer_.resize(readBytes);
            stream.async_read_some(asio::buffer(readBuffer_),
                                   [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                     self->readCompleted(error, ByteView(self->readBuffer_.data(), n));
                                   });
          }
        },
        stream_);
  }

  void readCompleted(const boost::system::error_code& error, ByteView data) {
    reading_ = false;
    if (closed_) return;
    // Bytes that arrive together with an error are handled before the connection closes.
    if (!data.empty()) {
      try {
        reader_.append(data);
        // One read may hold several frames or a part of one; the reader keeps an unfinished frame
        // for the next read. Handling a frame can close this connection, hence the test after
        // each.
        while (auto body = reader_.next()) {
          if (auto owner = owner_.lock()) owner->received(*this, std::move(*body));
          if (closed_) return;
        }
      } catch (const std::exception&) {
        close();  // undecodable input ends the connection
        return;
      }
    }
    if (error) return close();
    readNext();
  }

  // The relay's own lane and the sessions' lanes in turns, one frame each, until the write is full; a raw piece
  // of a test goes alone.
  void writeNext() {
    std::vector<Bytes> frames;
    std::size_t bytes = 0;
    bool alone = false;
    // The size is tested before a frame is taken, so the last one may go past the limit: 60 KiB
    // gathered plus a frame of 30 KiB makes a write of 90 KiB.
    while (!turns_.empty() && bytes < maxWriteBytes && !alone) {
      // A copy, because pop_front() below destroys the name in `turns_`.
      const std::string lane = turns_.front();
      const auto found = lanes_.find(lane);
      if (found == lanes_.end()) {
        turns_.pop_front();
        continue;
      }
      Lane& queued = found->second;
      // A raw piece behind other frames stops the gathering and keeps its turn at the front, so it
      // opens the next write.
      if (queued.frames.front().alone && !frames.empty()) break;
      turns_.pop_front();
      QueuedFrame frame = std::move(queued.frames.front());
      queued.frames.pop_front();
      alone = frame.alone;
      bytes += frame.bytes.size();
      inFlight_.emplace_back(frame.source, frame.bytes.size());
      frames.push_back(std::move(frame.bytes));
      // An emptied lane is removed, so finished sessions leave nothing behind and front() above
      // finds a frame in each lane it meets. Otherwise the lane goes to the back: A with three
      // frames and B with one are written A, B, A, A.
      if (queued.frames.empty()) {
        lanes_.erase(found);
      } else {
        turns_.push_back(lane);
      }
    }
    if (frames.empty()) return;
    writing_ = true;
    // The bytes have to stay in place until the write completes, as the buffers given to the
    // stream only point at them.
    pendingWrite_ = std::move(frames);
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            writeMessage(stream, 0);
          } else {
            buffers_.clear();
            for (const auto& frame : pendingWrite_) buffers_.emplace_back(frame.data(), frame.size());
            asio::async_write(stream, buffers_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                            std::size_t) { self->written(error); });
          }
        },
        stream_);
  }

  // One frame per WebSocket message, in turn.
  template <class WebSocket>
  void writeMessage(WebSocket& stream, std::size_t index) {
    // Past the last frame the whole batch is reported as written. The next message starts in the
    // completion of the one before, because a WebSocket stream takes one write at a time.
    if (index == pendingWrite_.size()) return written({});
    stream.async_write(asio::buffer(pendingWrite_[index]),
                       [self = shared_from_this(), &stream, index](const boost::system::error_code& error, std::size_t) {
                         if (error) return self->written(error);
                         self->writeMessage(stream, index + 1);
                       });
  }

  void written(const boost::system::error_code& error) {
    writing_ = false;
    // close() has already given these frames back, so they must not be reported twice.
    if (closed_) return;
    if (error) return close();
    auto owner = owner_.lock();
    for (const auto& [source, bytes] : inFlight_) {
      // Taken off only now, so queuedBytes() includes what was being written. Reporting a frame
      // may let its source read again.
      queuedBytes_ -= bytes;
      if (owner) owner->delivered(source, bytes);
    }
    inFlight_.clear();
    pendingWrite_.clear();
    if (!turns_.empty()) writeNext();
  }

  const TestRelay::ConnectionID id_;
  const RelayTransportMode mode_;
  Stream stream_;
  // Weak, because the relay owns its connections through `live`; a strong pointer would keep both
  // alive for ever.
  std::weak_ptr<ConnectionOwner> owner_;
  std::string requestTarget_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  Bytes readBuffer_;
  FrameReader reader_;
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> turns_;
  std::size_t queuedBytes_ = 0;
  std::vector<Bytes> pendingWrite_;
  std::vector<asio::const_buffer> buffers_;
  // Source and size of each frame in `pendingWrite_`, in the same order, kept for the report to
  // the owner.
  std::vector<std::pair<TestRelay::ConnectionID, std::size_t>> inFlight_;
  bool writing_ = false;
  bool reading_ = false;
  bool held_ = false;
  bool ready_ = false;
  bool closed_ = false;
};

}  // namespace

// MARK: The relay

// How it keeps up with a peer that sends faster than its destination takes in: the reads of a connection wait
// while more than `maxWaitingPerSource` of what it sent to a registered host waits to be written there (the
// host's lanes keep each session's frames apart, so one session's backlog does not hold up another's; with
// `pace` off nothing waits for that, and the host's own reads are all that holds a flood back); a controller
// (or any other connection) that has more than `maxQueuedPerConnection` waiting is ended, as a relay that
// cannot buffer for ever would, and its rooms end with `peerDisconnected`.
//
// A host may hold rooms by the thousand: rooms are found by token and by member connection, so a join, a room's
// end and a connection's end cost the same however many rooms there are.
struct TestRelay::Impl final : ConnectionOwner, std::enable_shared_from_this<TestRelay::Impl> {
  static constexpr std::size_t maxWaitingPerSource = 256 * 1024;
  static constexpr std::size_t maxQueuedPerConnection = 4 * 1024 * 1024;
  static constexpr std::size_t maxRoomsEndedAtOnce = 256;

  // A device code's entry outlives its host connection: `host` becomes empty, while the code stays
  // taken for whoever has `ownerToken`.
  struct Device {
    std::string ownerToken;
    std::string deviceName;
    std::optional<ConnectionID> host;
  };
  struct Room {
    ConnectionID host = 0;
    ConnectionID controller = 0;
  };

  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>("kelvarin.test.relay");
  std::shared_ptr<asio::ssl::context> tls;
  std::array<std::optional<tcp::acceptor>, 4> acceptors;
  std::array<std::uint16_t, 4> ports{};
  std::uint16_t udpPort = 0;

  // On the queue only.
  std::map<ConnectionID, std::shared_ptr<ServerConnection>> live;
  std::map<std::string, Device> devices;
  std::unordered_map<ConnectionID, std::unordered_set<std::string>> devicesOf;  // per host connection, the codes it took
  std::unordered_map<std::string, Room> roomsByToken;
  std::unordered_map<ConnectionID, std::unordered_set<std::string>> roomsOf;  // per member connection
  std::unordered_map<ConnectionID, std::size_t> waiting;  // per source: its frames waiting at a host
  std::set<ConnectionID> hosts;                           // connections that registered a device
  // Starts at 1 because 0 stands for no source.
  ConnectionID nextID = 1;

  // Shared with the test's thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool silent = false;
  std::map<ConnectionID, Connection> info;
  std::map<ConnectionID, std::vector<RelayEnvelope>> receivedEnvelopes;
  std::map<RelayKind, std::size_t> forwarded;

  // Opens and binds but accepts nothing yet. The Asio calls used here throw on failure, and port 0
  // is replaced by the one the system chose.
  void listen(RelayTransportMode mode, std::uint16_t port) {
    const auto address = asio::ip::make_address(options.bindAddress);
    auto& acceptor = acceptors[modeIndex(mode)].emplace(queue->context());
    acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6());
    // Has to be set before bind(): it lets a fixed port be taken again while old connections on it
    // are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(address, port));
    acceptor.listen();
    ports[modeIndex(mode)] = acceptor.local_endpoint().port();
  }

  void accept(RelayTransportMode mode) {
    acceptors[modeIndex(mode)]->async_accept([self = shared_from_this(), mode](const boost::system::error_code& error,
                                                                               tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) self->adopt(mode, std::move(socket));
      self->accept(mode);
    });
  }

  void adopt(RelayTransportMode mode, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const ConnectionID id = nextID++;
    auto connection = std::make_shared<ServerConnection>(id, mode, std::move(socket), tls.get(), weak_from_this());
    live[id] = connection;
    connection->start();
  }

  void opened(ServerConnection& connection) override {
    std::lock_guard lock(mutex);
    info[connection.id()] = Connection{connection.id(), connection.mode(), connection.requestTarget(), true};
    changed.notify_all();
  }

  // Queues `frame` for connection `to` on behalf of `source` (0: not counted). A host's frames wait in the lane
  // of their session (`lane`; empty for the relay's own words); anyone else's in one lane, in order.
  void deliver(ConnectionID to, const std::string& lane, Bytes frame, ConnectionID source, bool alone = false) {
    // A frame for a connection that is gone is dropped before it is counted, so its source is not
    // charged.
    const auto it = live.find(to);
    if (it == live.end() || it->second->closed()) return;
    ServerConnection& destination = *it->second;
    if (hosts.contains(to)) {
      // A host takes many sessions: a source that sends faster than the host reads waits, not the others.
      if (source != 0 && options.pace) {
        // The frame that crosses the limit is still queued: 250 KiB waiting and 10 KiB more make
        // 260 KiB, and the source's next read is held.
        std::size_t& mine = waiting[source];
        mine += frame.size();
        if (mine > maxWaitingPerSource) hold(source, true);
      }
      destination.write(lane, QueuedFrame{std::move(frame), source, alone});
      return;
    }
    // Here the limit covers what waits for the destination, whoever sent it, and the frame that
    // would cross it is dropped with the connection.
    if (destination.queuedBytes() + frame.size() > maxQueuedPerConnection) {
      destination.close();  // it does not read: its rooms end
      return;
    }
    // Source 0 keeps these frames out of the pacing: a slow controller does not hold its host's
    // reads.
    destination.write({}, QueuedFrame{std::move(frame), 0, alone});
  }

  void hold(ConnectionID id, bool held) {
    const auto it = live.find(id);
    if (it != live.end()) it->second->hold(held);
  }

  void delivered(ConnectionID source, std::size_t bytes) override {
    if (source == 0) return;
    const auto it = waiting.find(source);
    if (it == waiting.end()) return;
    it->second -= std::min(it->second, bytes);
    // Reads resume at half the limit, 128 KiB, not just under 256 KiB, so a source does not stop
    // and start with each frame.
    if (it->second <= maxWaitingPerSource / 2) hold(source, false);
    if (it->second == 0) waiting.erase(it);
  }

  void send(ConnectionID id, const RelayEnvelope& envelope, ConnectionID source = 0, const std::string& lane = {}) {
    deliver(id, lane, RelayCodec::encode(envelope), source);
  }

  // Without a secret in the options everyone is let in; with one, a missing token is refused like
  // a wrong one.
  bool admitted(const std::optional<Text>& authToken) const {
    return !options.secret || (authToken && authToken->str() == *options.secret);
  }

  // Puts back the four-byte big-endian length that the reader took off: a body of 5 bytes becomes
  // 9, starting 00 00 00 05.
  static Bytes frameOf(const Bytes& body) {
    Bytes frame(4 + body.size());
    BigEndian::write32(frame.data(), static_cast<std::uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
  }

  void received(ServerConnection& connection, Bytes body) override {
    const ConnectionID id = connection.id();
    const RelayEnvelope envelope = RelayEnvelope::fromJson(ByteView(body));  // throws: the connection ends
    const RelayKind kind = envelope.kind();
    const bool forwards = kind == RelayKind::controlData || kind == RelayKind::mediaData || kind == RelayKind::peerCandidate;
    // Forwarded data and keep-alives are recorded on request only, since a long stream would
    // otherwise fill memory with copies.
    if (options.recordEnvelopes || (!forwards && kind != RelayKind::keepAlive)) {
      std::lock_guard lock(mutex);
      receivedEnvelopes[id].push_back(envelope);
      changed.notify_all();
    }
    switch (kind) {
      case RelayKind::registerHost: registerHost(id, envelope.get<relay::RegisterHost>()); break;
      case RelayKind::connectToDevice: connectToDevice(id, envelope.get<relay::ConnectToDevice>()); break;
      case RelayKind::controlData: forward(id, envelope.get<relay::ControlData>().sessionToken.str(), kind, body); break;
      case RelayKind::mediaData: forward(id, envelope.get<relay::MediaData>().sessionToken.str(), kind, body); break;
      case RelayKind::peerCandidate: forward(id, envelope.get<relay::PeerCandidate>().sessionToken.str(), kind, body); break;
      case RelayKind::keepAlive: {
        bool quiet = false;
        {
          // The flag is copied and the lock let go before sending: a send can close a connection,
          // and ended() takes the same mutex.
          std::lock_guard lock(mutex);
          quiet = silent;
        }
        if (!quiet) send(id, RelayEnvelope(relay::KeepAlive{}), id);
        break;
      }
      default: break;
    }
  }

  void registerHost(ConnectionID id, const relay::RegisterHost& request) {
    if (!admitted(request.authToken)) return send(id, RelayEnvelope(relay::RelayError{.message = "unauthorized"}), id);
    const std::string givenOwner = request.ownerToken ? request.ownerToken->str() : std::string();
    std::string deviceID;
    if (request.deviceID) {
      deviceID = RelayCodec::normalizeDeviceID(request.deviceID->str());
      const auto existing = devices.find(deviceID);
      // A known code can be taken over only with its owner token, even when its host is away; a
      // request without a token is refused.
      if (existing != devices.end() && (givenOwner.empty() || existing->second.ownerToken != givenOwner)) {
        return send(id, RelayEnvelope(relay::RelayError{.message = "device ID in use"}), id);
      }
    } else {
      // Repeats until the code is free, codes of hosts that have left included.
      do {
        deviceID = RelayCodec::generateDeviceID([](std::span<std::uint8_t> bytes) {
          if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
        });
      } while (devices.contains(deviceID));
    }
    Device& device = devices[deviceID];
    const std::optional<ConnectionID> previousHost = device.host;
    // A token the host gave is kept; otherwise a new one is made, and the reply carries it so the
    // host can claim the code again.
    device.ownerToken = givenOwner.empty() ? randomHex(ownerTokenBytes) : givenOwner;
    device.deviceName = request.deviceName.str();
    device.host = id;
    hosts.insert(id);
    devicesOf[id].insert(deviceID);
    send(id, RelayEnvelope(relay::Registered{.deviceID = Text(deviceID), .udpRelayPort = udpPort,
                                             .ownerToken = Text(device.ownerToken)}), id);
    // The newer registration replaces the older host connection.
    if (previousHost && *previousHost != id) {
      // Closed last, when `host` already names the new connection: ended() clears `host` only
      // where it still names the one that ended, so the new registration stays.
      if (const auto it = live.find(*previousHost); it != live.end()) it->second->close();
    }
  }

  void connectToDevice(ConnectionID id, const relay::ConnectToDevice& request) {
    if (!admitted(request.authToken)) return send(id, RelayEnvelope(relay::RelayError{.message = "unauthorized"}), id);
    const auto device = devices.find(RelayCodec::normalizeDeviceID(request.deviceID.str()));
    if (device == devices.end() || !device->second.host) {
      return send(id, RelayEnvelope(relay::RelayError{.message = "device not found"}), id);
    }
    const std::string token = randomHex(sessionTokenBytes);
    const Room room{*device->second.host, id};
    // The room is entered in the maps before either side is told: sending can close a connection,
    // and its end has to find the room.
    roomsByToken[token] = room;
    roomsOf[room.host].insert(token);
    roomsOf[room.controller].insert(token);
    // The join is the controller's doing: it waits with the rest of what the controller sends the host.
    send(*device->second.host,
         RelayEnvelope(relay::PeerJoined{.sessionToken = Text(token), .peerName = request.controllerName}), id, token);
    send(id, RelayEnvelope(relay::PeerJoined{.sessionToken = Text(token), .peerName = Text(device->second.deviceName)}),
         id, token);
  }

  // The frame goes on as it came: its bytes are the payload's, untouched.
  void forward(ConnectionID from, const std::string& token, RelayKind kind, const Bytes& body) {
    // An unknown token is ignored rather than answered, as frames can still be on their way when
    // their room ends.
    const auto room = roomsByToken.find(token);
    if (room == roomsByToken.end()) return;
    ConnectionID to = 0;
    if (room->second.host == from) {
      to = room->second.controller;
    } else if (room->second.controller == from) {
      to = room->second.host;
    } else {
      return;  // not a member
    }
    {
      std::lock_guard lock(mutex);  // counted first: the peer may have it before it is written
      ++forwarded[kind];
    }
    deliver(to, token, frameOf(body), from);
  }

  // `room` may refer into `roomsByToken`, so that entry is erased last. Members left without rooms
  // lose their set, which is how endRoomsOf() sees that it is done.
  void forgetRoom(const std::string& token, const Room& room) {
    for (const ConnectionID member : {room.host, room.controller}) {
      const auto rooms = roomsOf.find(member);
      if (rooms == roomsOf.end()) continue;
      rooms->second.erase(token);
      if (rooms->second.empty()) roomsOf.erase(rooms);
    }
    roomsByToken.erase(token);
  }

  void endRoom(const std::string& token, ConnectionID notify, const std::string& reason) {
    const auto room = roomsByToken.find(token);
    if (room == roomsByToken.end()) return;
    // The room is forgotten before the message goes out: sending may close `notify`, whose own end
    // would otherwise find this room again.
    forgetRoom(token, room->second);
    // Source 0 charges the message to nobody, and the session's lane puts it behind the frames
    // already waiting for a host.
    send(notify, RelayEnvelope(relay::PeerDisconnected{.sessionToken = Text(token), .reason = Text(reason)}), 0, token);
  }

  // Ends the rooms `id` was in, `maxRoomsEndedAtOnce` at a time: the rest after what else waits on the queue, so
  // a connection that leaves with thousands of rooms holds up no other connection meanwhile.
  void endRoomsOf(ConnectionID id) {
    for (std::size_t count = 0; count < maxRoomsEndedAtOnce; ++count) {
      const auto rooms = roomsOf.find(id);
      if (rooms == roomsOf.end()) return;
      // Copies, since both originals are erased with the room.
      const std::string token = *rooms->second.begin();
      const Room room = roomsByToken.at(token);
      const bool controllerLeft = room.controller == id;
      endRoom(token, controllerLeft ? room.host : room.controller, controllerLeft ? "controller left" : "host left");
    }
    // With 600 rooms the passes end 256, 256 and 88. The connection may be gone from `live` by
    // then, but its number is not given out again.
    if (roomsOf.contains(id)) queue->async([self = shared_from_this(), id] { self->endRoomsOf(id); });
  }

  void ended(ServerConnection& connection) override {
    const ConnectionID id = connection.id();
    endRoomsOf(id);
    if (const auto codes = devicesOf.find(id); codes != devicesOf.end()) {
      for (const auto& deviceID : codes->second) {
        const auto device = devices.find(deviceID);
        if (device != devices.end() && device->second.host == id) device->second.host.reset();
      }
      devicesOf.erase(codes);
    }
    hosts.erase(id);
    waiting.erase(id);
    // Freed once its handlers are done with it.
    queue->async([self = shared_from_this(), id] { self->live.erase(id); });
    // Locked only from here on: ending rooms above can close other connections, whose own ended()
    // needs this mutex.
    std::lock_guard lock(mutex);
    if (auto it = info.find(id); it != info.end()) it->second.open = false;
    changed.notify_all();
  }
};

// The listeners are bound first, then the UDP responder starts, and accepting begins last, so no
// host can register before `udpPort` is known. Clients that connect in between wait in the listen
// backlog. Without a certificate file just the raw and ws modes listen.
TestRelay::TestRelay(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  const bool withTLS = !impl.options.certificateFile.empty();
  impl.queue->sync([&] {
    try {
      if (withTLS) {
        impl.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(impl.tls->native_handle(), TLS1_2_VERSION);
        impl.tls->use_certificate_chain_file(impl.options.certificateFile);
        impl.tls->use_private_key_file(impl.options.keyFile, asio::ssl::context::pem);
      }
      impl.listen(RelayTransportMode::rawTCP, impl.options.tcpPort);
      impl.listen(RelayTransportMode::ws, impl.options.wsPort);
      if (withTLS) {
        impl.listen(RelayTransportMode::tls, impl.options.tlsPort);
        impl.listen(RelayTransportMode::wss, impl.options.wssPort);
      }
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string("test relay: ") + error.what());
    }
  });
  if (impl.options.udpPort) {
    stun_ = std::make_unique<TestSTUNResponder>(impl.options.bindAddress, *impl.options.udpPort);
    impl.udpPort = stun_->port();
  }
  impl.queue->async([impl = impl_] {
    for (const auto mode : allCases<RelayTransportMode>()) {
      if (impl->acceptors[modeIndex(mode)]) impl->accept(mode);
    }
  });
}

TestRelay::~TestRelay() {
  impl_->queue->sync([impl = impl_] {
    boost::system::error_code ignored;
    for (auto& acceptor : impl->acceptors) {
      if (acceptor) acceptor->close(ignored);
    }
    // The copy keeps each connection alive through its close(), and lets the loop run apart from
    // changes to `live`.
    const auto connections = impl->live;
    for (const auto& [id, connection] : connections) connection->close();
    impl->live.clear();
  });
}

// 0 for a mode that is not listening. The ports are set in the constructor alone, so no lock is
// needed.
std::uint16_t TestRelay::port(RelayTransportMode mode) const { return impl_->ports[modeIndex(mode)]; }

std::optional<std::uint16_t> TestRelay::udpPort() const {
  if (!stun_) return std::nullopt;
  return stun_->port();
}

RelayEndpointSpec TestRelay::endpoint(RelayTransportMode mode, const std::string& path) const {
  const std::string& bind = impl_->options.bindAddress;
  // A colon marks an IPv6 address, which needs brackets to keep its colons apart from the port.
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  return RelayEndpointSpec{.host = host, .port = port(mode), .mode = mode, .path = path};
}

std::vector<TestRelay::Connection> TestRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Connection> result;
  for (const auto& [id, connection] : impl_->info) result.push_back(connection);
  return result;
}

std::vector<RelayEnvelope> TestRelay::received(ConnectionID connection) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->receivedEnvelopes.find(connection);
  return it == impl_->receivedEnvelopes.end() ? std::vector<RelayEnvelope>{} : it->second;
}

// Envelopes recorded before the call count too. `match` runs with the mutex held, so it must not
// call a method of this class that locks it, such as received() or connections().
std::optional<TestRelay::ConnectionID> TestRelay::waitForEnvelope(const std::function<bool(const RelayEnvelope&)>& match,
                                                                   std::chrono::milliseconds limit) const {
  std::optional<ConnectionID> found;
  // Each envelope is looked at once, however often the relay records more meanwhile (the relay's thread
  // waits for this lock to record the next).
  std::map<ConnectionID, std::size_t> looked;
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] {
    for (const auto& [id, envelopes] : impl_->receivedEnvelopes) {
      for (std::size_t& next = looked[id]; next < envelopes.size(); ++next) {
        if (match(envelopes[next])) {
          found = id;
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

// `condition` is called without the mutex, so it may use the other methods. It is tried again
// about every 20 ms even when nothing is notified, because some changes, such as a rise of the
// forwarded count, notify nobody; after the deadline it gets one last try.
bool TestRelay::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    std::unique_lock lock(impl_->mutex);
    if (impl_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return condition();
    }
  }
}

std::vector<std::string> TestRelay::rooms() const {
  std::vector<std::string> tokens;
  impl_->queue->sync([&, impl = impl_] {
    tokens.reserve(impl->roomsByToken.size());
    for (const auto& [token, room] : impl->roomsByToken) tokens.push_back(token);
  });
  return tokens;
}

// Counts frames accepted for forwarding, before delivery, so one dropped because its destination
// had gone is included.
std::size_t TestRelay::forwardedCount(RelayKind kind) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->forwarded.find(kind);
  return it == impl_->forwarded.end() ? 0 : it->second;
}

// Stops the answers to keep-alives alone; pushKeepAlive() and forwarding go on as before.
void TestRelay::setSilent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

void TestRelay::pushKeepAlive(ConnectionID connection) { sendEnvelope(connection, RelayEnvelope(relay::KeepAlive{})); }

void TestRelay::kick(const std::string& sessionToken, const std::string& reason) {
  impl_->queue->sync([impl = impl_, sessionToken, reason] {
    const auto room = impl->roomsByToken.find(sessionToken);
    if (room == impl->roomsByToken.end()) return;
    // A copy, because endRoom() erases the room and the controller is still needed afterwards.
    const Impl::Room members = room->second;
    impl->endRoom(sessionToken, members.host, reason);
    impl->send(members.controller,
               RelayEnvelope(relay::PeerDisconnected{.sessionToken = Text(sessionToken), .reason = Text(reason)}));
  });
}

void TestRelay::sendEnvelope(ConnectionID connection, const RelayEnvelope& envelope) {
  impl_->queue->sync([impl = impl_, connection, &envelope] { impl->send(connection, envelope); });
}

void TestRelay::sendRaw(ConnectionID connection, const Bytes& bytes) { sendPieces(connection, {bytes}); }

void TestRelay::sendPieces(ConnectionID connection, const std::vector<Bytes>& pieces) {
  impl_->queue->sync([impl = impl_, connection, &pieces] {
    const auto it = impl->live.find(connection);
    if (it == impl->live.end()) return;
    // Goes straight to the connection, past deliver() and its limits, with no length prefix added;
    // so a test can send broken or split frames, each piece in a write of its own.
    for (const auto& piece : pieces) it->second->write({}, QueuedFrame{piece, 0, true});
  });
}

TestRelay::Backlog TestRelay::backlog() const {
  Backlog result;
  impl_->queue->sync([&, impl = impl_] {
    for (const auto& [id, connection] : impl->live) {
      result.queuedBytes += connection->queuedBytes();
      result.heldConnections += connection->held() ? 1 : 0;
    }
    // This clock counts the thread that reads it, so it is read on the queue to measure the
    // relay's work and not the test's.
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    result.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  });
  return result;
}

void TestRelay::closeConnection(ConnectionID connection) {
  impl_->queue->sync([impl = impl_, connection] {
    const auto it = impl->live.find(connection);
    if (it != impl->live.end()) it->second->close();
  });
}

}  // namespace kelvarin::testing
