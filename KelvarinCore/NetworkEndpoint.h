#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <boost/system/error_code.hpp>

#include "KelvarinCore/PeerLog.h"

// Helpers shared by the TCP and UDP transports: address texts, bind rules, error numbers and the
// transport diagnostics.
namespace kelvarin::NetworkEndpoint {

// An IPv4-mapped IPv6 address as the plain IPv4 address; any other address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// "192.168.1.5:52344" for IPv4 (and IPv4-mapped) addresses, "[fe80::1]:52344" for IPv6.
std::string describe(const boost::asio::ip::address& address, std::uint16_t port);

template <class Endpoint>
std::string describe(const Endpoint& endpoint) {
  return describe(endpoint.address(), endpoint.port());
}

// The address a listener must bind to: nothing for "all interfaces" (absent, empty, "0.0.0.0" or
// "::"), else the parsed address. Throws boost::system::system_error for a text that is no address.
std::optional<boost::asio::ip::address> bindAddress(const std::optional<std::string>& text);

// A listener's port as published in an atomic (0: none).
inline std::optional<std::uint16_t> portIfAny(std::uint32_t port) {
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The POSIX error number of a socket error, or 0 when the error is of another kind (name resolution).
int posixCode(const boost::system::error_code& error);

// Whether a UDP receive error is passing rather than the end of the socket. Linux reports an ICMP
// "port unreachable" for an earlier send as ECONNREFUSED on the next receive of a connected socket
// (a hello sent before the host's media port opened, say); the socket itself is fine.
bool isTransientReceiveError(const boost::system::error_code& error);

// A transport diagnostic: error level, subsystem "com.kelvarin.core", category "transport".
void logError(std::string_view message);
// Where a transport diagnostic a peer can cause as often as it likes goes (a frame it garbles, a connection it
// resets or never reads): the system log, through the process's PeerLog, which holds it to the limits of
// every line peers cause there.
inline constexpr PeerLog::Output transportLog{PeerLog::Destination::systemLog, &logError};

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec from the start: no program this
// process starts is handed it. (Boost.Asio opens and accepts without close-on-exec.)
template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    error.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
}

template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code error;
  openCloseOnExec(socket, protocol, error);
  if (error) throw boost::system::system_error(error, "socket");
}

namespace detail {

template <class Socket, class Handler>
void connectFrom(Socket& socket, std::shared_ptr<const std::vector<typename Socket::endpoint_type>> endpoints,
                 std::size_t next, boost::system::error_code last, Handler handler) {
  using Endpoint = typename Socket::endpoint_type;
  boost::system::error_code error = last;
  for (; next < endpoints->size(); ++next) {
    socket.close(error);
    openCloseOnExec(socket, (*endpoints)[next].protocol(), error);
    if (!error) break;
  }
  if (next == endpoints->size()) {
    boost::asio::post(socket.get_executor(), [error, handler = std::move(handler)]() mutable { handler(error, Endpoint()); });
    return;
  }
  socket.async_connect((*endpoints)[next], [&socket, endpoints, next, handler = std::move(handler)](
                                               const boost::system::error_code& result) mutable {
    if (!result) return handler(result, (*endpoints)[next]);
    // Closed meanwhile: the attempt was called off, and so are the ones after it.
    if (!socket.is_open()) return handler(boost::system::error_code(boost::asio::error::operation_aborted), Endpoint());
    connectFrom(socket, std::move(endpoints), next + 1, result, std::move(handler));
  });
}

}  // namespace detail

// Connects `socket` to the first of `endpoints` (resolver results) that takes the connection, in order, as
// boost::asio::async_connect does (`handler(error, endpoint)`, called through the socket's executor; the
// socket must outlive it), but each attempt on a socket opened close-on-exec.
template <class Socket, class Endpoints, class Handler>
void asyncConnect(Socket& socket, const Endpoints& endpoints, Handler handler) {
  using Endpoint = typename Socket::endpoint_type;
  auto list = std::make_shared<std::vector<Endpoint>>();
  for (const auto& entry : endpoints) list->push_back(Endpoint(entry));
  detail::connectFrom(socket, std::shared_ptr<const std::vector<Endpoint>>(std::move(list)), 0,
                      boost::system::error_code(boost::asio::error::not_found), std::move(handler));
}

// Opens `socket` (a UDP socket or a TCP acceptor) and binds it to the port on the bind address. All
// interfaces means dual-stack "::", or "0.0.0.0" where IPv6 is unavailable. Throws
// boost::system::system_error when the system refuses (address in use, not local, permission); its
// text names the protocol, address and port it tried ("cannot bind udp 127.0.0.1:9501: …").
//
// Address reuse is for TCP listeners (a restart must not wait out TIME_WAIT). UDP has no such wait,
// and on Linux address reuse lets a second UDP socket bind the very same port and take its datagrams.
template <class Protocol, class Socket>
void openAndBind(Socket& socket, const std::optional<std::string>& bindText, std::uint16_t port, bool reuseAddress) {
  const auto configure = [&](const Protocol& protocol) {
    openCloseOnExec(socket, protocol);
    if (reuseAddress) socket.set_option(boost::asio::socket_base::reuse_address(true));
    if (protocol == Protocol::v6()) socket.set_option(boost::asio::ip::v6_only(false));
  };
  const auto bind = [&](const boost::asio::ip::address& address) {
    try {
      socket.bind({address, port});
    } catch (const boost::system::system_error& error) {
      const char* name = Protocol::v4().type() == SOCK_STREAM ? "tcp" : "udp";
      throw boost::system::system_error(error.code(),
                                        std::string("cannot bind ") + name + " " + describe(address, port));
    }
  };
  if (const auto address = bindAddress(bindText)) {
    configure(address->is_v4() ? Protocol::v4() : Protocol::v6());
    bind(*address);
    return;
  }
  boost::system::error_code error;
  try {
    configure(Protocol::v6());
    socket.bind({boost::asio::ip::address_v6::any(), port});
    return;
  } catch (const boost::system::system_error&) {
    socket.close(error);  // no IPv6 here (a container without it): fall back to IPv4 alone
  }
  configure(Protocol::v4());
  bind(boost::asio::ip::address_v4::any());
}

}  // namespace kelvarin::NetworkEndpoint
