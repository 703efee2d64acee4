/*
 * Works out how the local network translates UDP by asking one or two STUN servers which address
 * and port they see. probe() opens a socket, limits how long a receive may wait and queries the
 * primary server, then the secondary if its answer can matter. Both queries must use that same
 * socket, since the comparison in classify() only means something when both leave from one local
 * port.
 */
#include "KelvarinCore/NATDiscovery.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>

#include "KelvarinCore/NetworkInterfaces.h"
#include "KelvarinCore/STUNCodec.h"

namespace kelvarin::NATDiscovery {
namespace {

constexpr std::size_t receiveBufferBytes = 512;
constexpr double minimumTimeoutSeconds = 1e-6;

// One Binding transaction on `fd`: the first datagram that comes back is the only one examined.
Answer querySTUN(int fd, const Server& server) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* resolved = nullptr;
  if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &resolved) != 0) return std::nullopt;
  if (resolved == nullptr) return std::nullopt;

  Answer answer;
  const auto request = STUNCodec::buildBindingRequest();
  // Started after the name lookup, so the measured round trip does not include it.
  const auto start = std::chrono::steady_clock::now();
  const ssize_t sent = ::sendto(fd, request.packet.data(), request.packet.size(), 0, resolved->ai_addr,
                                resolved->ai_addrlen);
  if (sent == static_cast<ssize_t>(request.packet.size())) {
    std::array<std::uint8_t, receiveBufferBytes> buffer{};
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    const auto end = std::chrono::steady_clock::now();
    // The signed comparison also turns away the -1 that recv returns on a time-out, which leaves
    // the answer empty.
    if (received >= static_cast<ssize_t>(STUNCodec::headerByteCount)) {
      if (auto endpoint = STUNCodec::parseBindingResponse(ByteView(buffer.data(), static_cast<std::size_t>(received)),
                                                          request.transactionID)) {
        answer = std::make_pair(std::move(*endpoint), std::chrono::duration<double, std::milli>(end - start).count());
      }
    }
  }
  freeaddrinfo(resolved);
  return answer;
}

}  // namespace

std::set<std::string> localAddresses() {
  std::set<std::string> addresses;
  for (const auto& entry : NetworkInterfaceInspector::activeIPv4Interfaces()) addresses.insert(entry.address);
  if (auto primary = NetworkInterfaceInspector::primaryIPv4Address()) addresses.insert(std::move(*primary));
  return addresses;
}

NATDiscoveryResult classify(const Answer& primary, const Answer& secondary, const std::set<std::string>& local) {
  NATDiscoveryResult result;
  if (!primary) {
    result.natType = NATType::udpBlocked;
    return result;
  }
  result.reflexiveEndpoint = primary->first;
  result.rttMillis = primary->second;
  // Only the address counts: a host with a public address (or a server on this machine) maps our port
  // as it likes.
  if (local.contains(primary->first.host.str())) {
    result.natType = NATType::openInternet;
    return result;
  }
  result.natType = NATType::coneNAT;
  if (secondary) {
    result.secondaryEndpoint = secondary->first;
    const bool same = secondary->first.host.str() == primary->first.host.str() && secondary->first.port == primary->first.port;
    // The same host seen with port 40000 twice means cone; 40000 and then 40001 means symmetric,
    // as the mapping changes with the destination. Without a second answer the cone result set
    // above stands.
    result.natType = same ? NATType::coneNAT : NATType::symmetricNAT;
  }
  return result;
}

NATDiscoveryResult probe(const Server& primaryServer, const std::optional<Server>& secondaryServer,
                         double timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return NATDiscoveryResult{.natType = NATType::udpBlocked};

  // A time-out that is not a finite positive number would mean "wait forever" (or undefined
  // conversions): hold it to the smallest one the socket takes.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < minimumTimeoutSeconds) timeoutSeconds = minimumTimeoutSeconds;
  const double whole = std::floor(timeoutSeconds);
  timeval limit{};
  // The cap keeps a huge value within range of the conversion. The fraction goes into
  // microseconds: 2.5 gives 2 and 500000.
  limit.tv_sec = static_cast<time_t>(std::min(whole, 1e9));
  limit.tv_usec = static_cast<suseconds_t>((timeoutSeconds - whole) * 1e6);
  // Zero in both fields would switch the limit off, which a product truncated from just below 1
  // could otherwise produce.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const Answer primary = querySTUN(fd, primaryServer);
  NATDiscoveryResult result;
  if (!primary) {
    result.natType = NATType::udpBlocked;
  } else {
    const auto local = localAddresses();
    Answer secondary;
    // For a local address classify() settles on openInternet without looking at a second answer,
    // so that query and its possible wait are saved.
    if (!local.contains(primary->first.host.str()) && secondaryServer) secondary = querySTUN(fd, *secondaryServer);
    result = classify(primary, secondary, local);
  }
  ::close(fd);
  return result;
}

}  // namespace kelvarin::NATDiscovery
