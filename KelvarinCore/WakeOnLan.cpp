/*
 * Turns a MAC address text into a wake packet and sends it as IPv4 UDP datagrams over a socket
 * opened for that one call. Sending first builds the packet, and building first parses the
 * address, so a malformed MAC throws before a socket exists. Later failures throw too, and the
 * guard object closes the socket as the stack unwinds.
 */
#include "KelvarinCore/WakeOnLan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a character that is no hex digit; parseMAC tests for it before
  // combining two digits.
  return -1;
}

// `error` arrives by value, so allocations made while building the text cannot change the number
// reported.
std::string errnoText(std::string_view call, int error) {
  return std::string(call) + " failed (errno=" + std::to_string(error) + ")";
}

// Closes the socket on every way out.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

WakeOnLan::Error WakeOnLan::Error::invalidMACAddress(std::string text) {
  // Built before `text` is moved from below; as an argument of the same call it could read an
  // already emptied string, since argument order is unspecified.
  std::string description = "无效的 MAC 地址格式: " + text + "（应为 AA:BB:CC:DD:EE:FF）";
  return Error(Case::invalidMACAddress, std::move(text), std::move(description));
}

WakeOnLan::Error WakeOnLan::Error::socketFailure(std::string text) {
  std::string description = "Wake-on-LAN 发送失败: " + text;
  return Error(Case::socketFailure, std::move(text), std::move(description));
}

std::array<std::uint8_t, WakeOnLan::macByteCount> WakeOnLan::parseMAC(std::string_view macAddress) {
  std::string digits;
  for (const char c : trimmedWhitespace(macAddress)) {
    if (c != ':' && c != '-' && c != '.') digits += c;
  }
  // Exactly twelve characters must remain, which keeps index 2 * i + 1 (at most 11) inside
  // `digits`.
  if (digits.size() != macByteCount * 2) throw Error::invalidMACAddress(std::string(macAddress));
  std::array<std::uint8_t, macByteCount> bytes{};
  for (std::size_t i = 0; i < macByteCount; ++i) {
    const int high = hexValue(digits[2 * i]);
    const int low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) throw Error::invalidMACAddress(std::string(macAddress));
    // For "AB", 10 << 4 gives 160 and | 11 makes 171, which is 0xAB.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

Bytes WakeOnLan::buildMagicPacket(std::string_view macAddress) {
  const auto mac = parseMAC(macAddress);
  Bytes packet(syncByteCount, 0xFF);
  packet.reserve(packetByteCount);
  for (std::size_t i = 0; i < macRepeatCount; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

void WakeOnLan::sendMagicPacket(std::string_view macAddress, std::string_view broadcastHost, std::uint16_t port) {
  const Bytes packet = buildMagicPacket(macAddress);

  SocketGuard socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket.fd() < 0) throw Error::socketFailure(errnoText("socket()", errno));

  const int on = 1;
  // Without SO_BROADCAST the kernel refuses a send to a broadcast address.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    throw Error::socketFailure(errnoText("setsockopt(SO_BROADCAST)", errno));
  }

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  // A string_view need not end in a NUL, which inet_pton requires.
  const std::string host(broadcastHost);
  // inet_pton returns 0 for malformed text without setting errno, so this error quotes the host
  // instead.
  if (::inet_pton(AF_INET, host.c_str(), &destination.sin_addr) != 1) {
    throw Error::socketFailure("invalid broadcast IPv4 address " + host);
  }

  for (int i = 0; i < sendCount; ++i) {
    const ssize_t sent = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // Success means the kernel took the whole datagram, not that it arrived. A failure on a later
    // round throws although earlier packets have left.
    if (sent != static_cast<ssize_t>(packet.size())) throw Error::socketFailure(errnoText("sendto()", errno));
  }
}

}  // namespace kelvarin
