/*
 * Carries relay traffic over raw TCP, TLS, WebSocket or WebSocket over TLS behind one interface.
 * The mode picks one alternative of a variant at construction, and later operations visit it,
 * branching at compile time between WebSocket messages and a plain byte stream. connect runs
 * resolution, TCP connect, socket options, TLS handshake and WebSocket handshake in that order,
 * skipping the layers the mode lacks; read and write belong after it has succeeded. Reads share
 * one set of buffers and writes another, so at most one read and one write may be in flight at a
 * time.
 */
#include "KelvarinCore/RelayStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinCore/TLSClient.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;
using Stream = std::variant<tcp::socket, TLSStream, websocket::stream<tcp::socket>, websocket::stream<TLSStream>>;

// Steers the "if constexpr" branches below. They have to be resolved at compile time, since a
// plain socket or TLS stream has no message calls and the code would not compile for it.
template <class T>
constexpr bool isWebSocket = std::is_same_v<T, websocket::stream<tcp::socket>> ||
                             std::is_same_v<T, websocket::stream<TLSStream>>;

// Each asynchronous handler holds a shared_ptr to the Transport, so the object outlives its
// pending operations even if the caller lets go. It must therefore be created through a
// shared_ptr, as RelayStream::make does.
class Transport final : public RelayStream, public std::enable_shared_from_this<Transport> {
 public:
  // Members are initialised in the order they are declared, not as listed here. makeStream depends
  // on that: it reads options_ and assigns tlsContext_, so both must be declared before stream_.
  Transport(asio::io_context& context, Options options)
      : options_(std::move(options)), host_(TLSClient::withoutBrackets(options_.host)), resolver_(context),
        stream_(makeStream(context)) {}

  // The handler is moved from step to step and called by whichever step fails, or by the last one.
  // Failures in resolving or connecting are reported as "reaching", later ones as "handshake".
  // Port 0 stands for the protocol's default port.
  void connect(ConnectHandler handler) override {
    const std::uint16_t port = options_.port == 0 ? KelvarinProtocol::defaultRelayPort : options_.port;
    resolver_.async_resolve(
        host_, std::to_string(port), tcp::resolver::numeric_service,
        [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& error,
                                                                  const tcp::resolver::results_type& results) mutable {
          if (error) return handler(error, ConnectStage::reaching);
          NetworkEndpoint::asyncConnect(self->lowestLayer(), results,
                              [self, handler = std::move(handler)](const boost::system::error_code& connectError,
                                                                   const tcp::endpoint&) mutable {
                                if (connectError) return handler(connectError, ConnectStage::reaching);
                                self->configureSocket();
                                self->handshakeTLS(std::move(handler));
                              });
        });
  }

  // The view passed to the handler points into this object's buffers and holds only until the next
  // read, which clears or overwrites them. A caller that needs the bytes longer has to copy them.
  void read(ReadHandler handler) override {
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            // async_read appends to the buffer. Without dropping the previous message, a 20-byte
            // message after a 100-byte one would be delivered as 120 bytes.
            buffer_.consume(buffer_.size());
            stream.async_read(buffer_, [self = shared_from_this(), handler = std::move(handler)](
                                           const boost::system::error_code& error, std::size_t) {
              const auto data = self->buffer_.data();
              handler(error, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
            });
          } else {
            // The size is the upper limit of one read. async_read_some completes with whatever has
            // arrived, so the handler gets the first count bytes, and they need not line up with
            // the frames the peer wrote.
            readBuffer_.resize(options_.maxReadBytes);
            stream.async_read_some(asio::buffer(readBuffer_),
                                   [self = shared_from_this(), handler = std::move(handler)](
                                       const boost::system::error_code& error, std::size_t count) {
                                     handler(error, ByteView(self->readBuffer_.data(), count));
                                   });
          }
        },
        stream_);
  }

  void write(std::vector<Bytes> frames, WriteHandler handler) override {
    // Asio does not copy the data, so the frames are kept here until the handler runs. A second
    // write before then would replace bytes that are still being sent.
    pendingWrite_ = std::move(frames);
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            stream.binary(true);
            writeMessage(stream, 0, std::move(handler));
          } else {
            // All frames go out in one gathered write: frames of 10, 20 and 30 bytes become 60
            // consecutive bytes with nothing added between them. The buffers only point into
            // pendingWrite_.
            buffers_.clear();
            for (const auto& frame : pendingWrite_) buffers_.emplace_back(frame.data(), frame.size());
            asio::async_write(stream, buffers_,
                              [self = shared_from_this(), handler = std::move(handler)](
                                  const boost::system::error_code& error, std::size_t) { handler(error); });
          }
        },
        stream_);
  }

  // Closes the socket directly, with no WebSocket close message and no TLS shutdown. Pending
  // operations complete with an error, so their handlers still run after this call.
  void cancel() override {
    boost::system::error_code ignored;
    resolver_.cancel();
    lowestLayer().close(ignored);
  }

 private:
  // One frame per message, in turn.
  template <class WebSocket>
  void writeMessage(WebSocket& stream, std::size_t index, WriteHandler handler) {
    // Reached after the last frame, and at once for an empty list; in that case the handler runs
    // before write itself returns.
    if (index == pendingWrite_.size()) return handler({});
    stream.async_write(asio::buffer(pendingWrite_[index]),
                       [self = shared_from_this(), &stream, index, handler = std::move(handler)](
                           const boost::system::error_code& error, std::size_t) mutable {
                         if (error) return handler(error);
                         // The next message starts only when the previous one has completed,
                         // because a WebSocket stream allows a single outstanding write. The
                         // captured stream reference stays good because self keeps the Transport
                         // that contains it alive.
                         self->writeMessage(stream, index + 1, std::move(handler));
                       });
  }

  // The indices follow the order of the types in Stream, so reordering that variant means changing
  // them here too. The combined case is tested first, as each single test would also match it. The
  // TLS context must exist before a stream is built on it.
  Stream makeStream(asio::io_context& context) {
    const bool tls = usesTLS(options_.mode);
    const bool ws = usesWebSocket(options_.mode);
    if (tls) tlsContext_ = TLSClient::makeContext(!options_.allowInsecureTLS);
    if (ws && tls) return Stream(std::in_place_index<3>, context, *tlsContext_);
    if (ws) return Stream(std::in_place_index<2>, context);
    if (tls) return Stream(std::in_place_index<1>, context, *tlsContext_);
    return Stream(std::in_place_index<0>, context);
  }

  tcp::socket& lowestLayer() {
    return std::visit([](auto& stream) -> tcp::socket& { return beast::get_lowest_layer(stream); }, stream_);
  }

  // Finds the TLS stream whether it stands alone or lies beneath a WebSocket. Null means the mode
  // has no TLS, and handshakeTLS then goes straight on to the WebSocket step.
  TLSStream* tlsLayer() {
    if (auto* tls = std::get_if<TLSStream>(&stream_)) return tls;
    if (auto* ws = std::get_if<websocket::stream<TLSStream>>(&stream_)) return &ws->next_layer();
    return nullptr;
  }

  // Called once the TCP connection is up, when there is an open socket to set options on. Failures
  // are ignored: the options tune the connection, which also works without them.
  void configureSocket() {
    boost::system::error_code ignored;
    auto& socket = lowestLayer();
    // Sends small frames at once instead of holding them back to be merged with later data.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int idle = options_.tcpKeepAliveIdleSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    // Zero or a negative value leaves the system's own limit on unsent data in place.
    if (options_.notSentLowWaterBytes > 0) {
      const int lowWater = options_.notSentLowWaterBytes;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    }
  }

  void handshakeTLS(ConnectHandler handler) {
    TLSStream* tls = tlsLayer();
    if (tls == nullptr) return handshakeWebSocket(std::move(handler));
    // Has to precede the handshake, which uses the host name and verification setting given here.
    // A failure is reported as a handshake error without any TLS traffic.
    if (!TLSClient::prepare(tls->native_handle(), host_, !options_.allowInsecureTLS)) {
      return handler(asio::error::invalid_argument, ConnectStage::handshake);
    }
    tls->async_handshake(asio::ssl::stream_base::client,
                         [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& error) mutable {
                           if (error) return handler(error, ConnectStage::handshake);
                           self->handshakeWebSocket(std::move(handler));
                         });
  }

  void handshakeWebSocket(ConnectHandler handler) {
    std::visit(
        [&](auto& stream) {
          using T = std::decay_t<decltype(stream)>;
          if constexpr (isWebSocket<T>) {
            // Version 13, binary messages, no subprotocol and no headers beyond the handshake's own.
            stream.set_option(websocket::stream_base::decorator(
                [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
            // A longer incoming message makes the read fail instead of growing the buffer further.
            stream.read_message_max(options_.maxMessageBytes);
            // Keeps each outgoing message in a single WebSocket frame, whatever its size.
            stream.auto_fragment(false);
            stream.binary(true);
            // The Host header names the port too; an IPv6 literal keeps its brackets there.
            const std::uint16_t port = options_.port == 0 ? KelvarinProtocol::defaultRelayPort : options_.port;
            // A colon in host_ can only mean an IPv6 literal, as the port is held separately:
            // "::1" with port 9502 gives "[::1]:9502", while "relay.example" gives
            // "relay.example:9502".
            const std::string hostHeader =
                (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port);
            stream.async_handshake(hostHeader, options_.path,
                                   [self = shared_from_this(), handler = std::move(handler)](
                                       const boost::system::error_code& error) {
                                     handler(error, ConnectStage::handshake);
                                   });
          } else {
            // Raw TCP and TLS have nothing left to negotiate, so success is reported directly from
            // within the previous step's completion.
            handler({}, ConnectStage::handshake);
          }
        },
        stream_);
  }

  const Options options_;
  const std::string host_;
  std::shared_ptr<asio::ssl::context> tlsContext_;  // before the stream that refers to it
  tcp::resolver resolver_;
  Stream stream_;
  // Holds the latest WebSocket message; readBuffer_ does the same for raw TCP and TLS. A given
  // Transport uses only one of the two, as its mode never changes.
  beast::flat_buffer buffer_;
  Bytes readBuffer_;
  std::vector<Bytes> pendingWrite_;
  std::vector<asio::const_buffer> buffers_;
};

}  // namespace

std::shared_ptr<RelayStream> RelayStream::make(asio::io_context& context, Options options) {
  return std::make_shared<Transport>(context, std::move(options));
}

// The end of a connection shows up differently per layer: eof from the socket or an orderly TLS
// shutdown, closed after a WebSocket close, and stream_truncated when the peer drops the
// connection without ending the TLS session. Callers can treat all three as the peer having
// finished.
bool RelayStream::isEndOfInput(const boost::system::error_code& error) {
  return error == asio::error::eof || error == websocket::error::closed || error == asio::ssl::error::stream_truncated;
}

}  // namespace kelvarin
