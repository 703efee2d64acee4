#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// One connection to a relay server in one of its four forms: TCP, TLS over TCP, WebSocket, WebSocket over
// TLS. The relay client sees a byte stream in every form: stream reads on TCP and TLS, whole binary
// messages on WebSocket. A write takes one or more frames: gathered into one write on TCP and TLS, one
// message each on WebSocket.
//
// All work runs on the io_context given at creation; every method must be called there. Pending
// operations keep the transport alive, so the owner may let go of it at any time after cancel().
class RelayStream {
 public:
  struct Options {
    RelayTransportMode mode = RelayTransportMode::rawTCP;
    std::string host;        // as written in the endpoint: brackets around an IPv6 literal are removed here
    std::uint16_t port = 0;  // 0 dials the default relay port
    std::string path = "/ws";
    bool allowInsecureTLS = false;
    int tcpKeepAliveIdleSeconds = 15;
    std::size_t maxReadBytes = 131'072;
    std::size_t maxMessageBytes = 16'777'216;
    // When set, the socket takes no more than this much that it has not sent yet (TCP_NOTSENT_LOWAT): what
    // waits beyond it stays with the owner, which can still choose what goes next.
    int notSentLowWaterBytes = 0;
  };

  // Where a connection attempt failed. `reaching`: the name did not resolve, or no TCP connection could
  // be made (refused, unreachable, timed out). `handshake`: TCP worked but TLS or the WebSocket upgrade
  // failed.
  enum class ConnectStage { reaching, handshake };

  using ConnectHandler = std::function<void(const boost::system::error_code&, ConnectStage)>;
  // The bytes read (valid during the call), and the error that ended the read, if any.
  using ReadHandler = std::function<void(const boost::system::error_code&, ByteView)>;
  using WriteHandler = std::function<void(const boost::system::error_code&)>;

  static std::shared_ptr<RelayStream> make(boost::asio::io_context& context, Options options);
  virtual ~RelayStream() = default;

  virtual void connect(ConnectHandler handler) = 0;
  // One read; at most one outstanding.
  virtual void read(ReadHandler handler) = 0;
  // Frames written in their order; at most one write outstanding. The handler runs once all are written,
  // or at the first error.
  virtual void write(std::vector<Bytes> frames, WriteHandler handler) = 0;
  // Aborts everything: pending handlers complete with an error.
  virtual void cancel() = 0;

  // Whether a read error means the server ended its side (end of stream, a WebSocket close, a TLS
  // peer that closed without close_notify), rather than a failure.
  static bool isEndOfInput(const boost::system::error_code& error);
};

}  // namespace kelvarin
