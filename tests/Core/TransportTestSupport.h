#pragma once

// Helpers for the transport tests: real sockets on loopback, bounded waits, and established session pairs.

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/Bytes.h"
#include "Support/Eventually.h"

namespace kelvarin {
inline void PrintTo(const ControlMessage& message, std::ostream* out) { *out << message.toJson(); }
}  // namespace kelvarin

namespace kelvarin::test {

// Generous: a busy machine (CI with two cores, other builds running) may be slow to schedule a queue.
inline constexpr auto waitLimit = std::chrono::seconds(20);

// Values appended from any thread; tests wait (bounded) until a condition over them holds. The values
// live in a shared state: a callback made with adder() keeps it alive, so a socket's queue that calls
// it a moment after the test (and this recorder) ended appends to a state nobody reads any more,
// rather than to freed memory.
template <class T>
class Recorder {
 public:
  void add(T value) const { add(*state_, std::move(value)); }
  // A callback that appends; safe to hand to a component that may outlive this recorder.
  std::function<void(T)> adder() const {
    return [state = state_](T value) { add(*state, std::move(value)); };
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->values.clear();
  }
  std::vector<T> values() const {
    std::lock_guard lock(state_->mutex);
    return state_->values;
  }
  // What came in since the last take or clear, moved out: a reader of a flood looks at each value once,
  // and the writer waits no longer than a swap.
  std::vector<T> take() {
    std::vector<T> taken;
    std::lock_guard lock(state_->mutex);
    taken.swap(state_->values);
    return taken;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->values.size();
  }
  // True once at least `count` values are in; false when the limit passed first.
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = waitLimit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->values.size() >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> values;
  };
  static void add(State& state, T value) {
    {
      std::lock_guard lock(state.mutex);
      state.values.push_back(std::move(value));
    }
    state.changed.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};


// A host session and a controller session that agreed keys with each other.
struct SessionPair {
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  std::shared_ptr<CryptoSession> client = std::make_shared<CryptoSession>(PeerRole::controller);
  std::uint32_t sessionID = 0;

  SessionPair() {
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    sessionID = CryptoSession::generateSessionID();
    host->establish(client->publicKeyData(), nonce, sessionID);
    client->establish(host->publicKeyData(), nonce, sessionID);
  }
};

// A loopback address no other peer of this process came from, for a peer whose log line a test waits for:
// the lines peers cause are held back per address, and the line must not be one held back because other
// tests' peers caused lines like it from 127.0.0.1 a moment before.
inline std::string freshLoopbackAddress() {
  static std::atomic<unsigned> next{0};
  const unsigned n = next++;
  return "127.91." + std::to_string(n / 250 % 250 + 1) + "." + std::to_string(n % 250 + 1);
}

// A plain blocking POSIX socket with a receive time limit, for playing a peer byte by byte.
class RawSocket {
 public:
  explicit RawSocket(int type, const char* bindAddress = "127.0.0.1", std::uint16_t bindPort = 0)
      : fd_(::socket(AF_INET, type, 0)) {
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in local = address(bindAddress, bindPort);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  static sockaddr_in address(const char* host, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, host, &result.sin_addr);
    return result;
  }

  bool connect(std::uint16_t port, const char* host = "127.0.0.1") {
    const sockaddr_in peer = address(host, port);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  }
  void listen(int backlog) { ::listen(fd_, backlog); }
  int fd() const { return fd_; }
  std::uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  void write(ByteView bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void sendTo(ByteView bytes, std::uint16_t port, const char* host = "127.0.0.1") const {
    const sockaddr_in peer = address(host, port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }
  // Exactly `count` bytes, or fewer when the peer closed or the time limit passed.
  Bytes readExactly(std::size_t count) const {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }
  // One frame body (after its 4-byte length), or an empty body when none came.
  Bytes readFrameBody() const {
    const Bytes header = readExactly(4);
    if (header.size() < 4) return {};
    return readExactly(BigEndian::read32(header.data()));
  }
  // One datagram, or nothing within the time limit.
  std::optional<Bytes> receiveDatagram(int limitMillis = 2000) const {
    timeval limit{limitMillis / 1000, (limitMillis % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes out(65'536);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // One datagram and the address it came from, or nothing within the time limit.
  std::optional<std::pair<Bytes, std::string>> receiveDatagramFrom(int limitMillis = 2000) const {
    timeval limit{limitMillis / 1000, (limitMillis % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes out(65'536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source.sin_addr, host, sizeof host);
    return std::make_pair(std::move(out), std::string(host));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes frameOf(ByteView body) {
  Bytes frame(4 + body.size());
  BigEndian::write32(frame.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

}  // namespace kelvarin::test
