#pragma once

// A controller that writes control frames itself, for what the client program never does: connecting
// from another loopback address, talking without logging in, sending and never reading.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinHost/ViewerSession.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin::test {

class RawControlPeer {
 public:
  // Connects to the host's control port from `localAddress` (any 127.x.y.z is this machine); a
  // `receiveBuffer` above 0 fixes how much the kernel takes in for it.
  explicit RawControlPeer(std::uint16_t port, const char* localAddress = "127.0.0.1", int receiveBuffer = 0)
      : socket_(SOCK_STREAM, localAddress) {
    if (receiveBuffer > 0) ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const timeval limit{5, 0};  // a write the host does not take fails instead of hanging the test
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connected_ = socket_.connect(port);
  }

  bool connected() const { return connected_; }
  int fd() const { return socket_.fd(); }

  // Writes frames; false once the host no longer takes them.
  bool send(const ControlMessage& message) { return write(ControlCodec::encode(message)); }
  bool write(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(socket_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next message in clear, or none when the host closed or nothing came within `limit`.
  std::optional<ControlMessage> read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!readable(limit)) return std::nullopt;
    const Bytes body = socket_.readFrameBody();
    if (body.empty()) return std::nullopt;
    try {
      return ControlMessage::fromJson(body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Waits for the host's challenge: it has taken this connection in.
  bool waitForChallenge() {
    while (auto message = read()) {
      if (message->kind() == ControlKind::authChallenge) return true;
    }
    return false;
  }
  // Reads and drops everything until the host closes the connection (true) or `limit` passes (false).
  bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[65'536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return false;
      const ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  void close() { socket_.close(); }

  // A controller's hello whose JSON is exactly `jsonBytes` long (its name padded), at least a few hundred.
  static ControlMessage helloOfSize(std::size_t jsonBytes) {
    const auto hello = [](std::size_t nameBytes) {
      return ControlMessage::hello({.role = PeerRole::controller, .deviceName = Text(std::string(nameBytes, 'h')),
                                    .platform = Text("Linux"), .appVersion = Text("7.1.0")});
    };
    return hello(jsonBytes - hello(0).toJson().size());
  }

  // A clipboard message whose JSON is exactly `jsonBytes` long (its text padded), at least a few hundred: an
  // ordinary kind a peer may send before it has logged in, to no effect.
  static ControlMessage clipboardOfSize(std::size_t jsonBytes) {
    const auto clipboard = [](std::size_t textBytes) {
      return ControlMessage::clipboard({.text = Text(std::string(textBytes, 'c')), .sha256Hex = Text("00")});
    };
    return clipboard(jsonBytes - clipboard(0).toJson().size());
  }

  // What a peer sends before its answer, and whether it is then let in: one hello, of at most the largest frame
  // that may travel before login.
  struct Greeting {
    const char* what;
    std::vector<std::size_t> hellos;  // their sizes
    bool admitted;
  };
  static std::vector<Greeting> greetings() {
    const std::size_t limit = ControlConnection::maxUnencryptedBodyBytes;
    return {{"one hello", {600}, true},
            {"one hello of the largest size", {limit}, true},
            {"a second hello", {600, 600}, false},
            {"a hello one byte too big", {limit + 1}, false}};
  }

  // What a peer sends before its answer beyond its greeting, all at one moment of the host's clock, and whether
  // it is then let in: the pings the host answers (a burst of four) are part of the handshake; pings it drops and
  // frames of other kinds count against an allowance of a few.
  struct Chatter {
    const char* what;
    std::vector<ControlMessage> frames;
    bool admitted;
  };
  static std::vector<Chatter> chatter() {
    const auto burst = static_cast<std::size_t>(ViewerSession::preLoginPingBurst);
    const auto allowance = static_cast<std::size_t>(ViewerSession::preLoginAllowance);
    const auto pings = [](std::size_t count) {
      std::vector<ControlMessage> frames;
      for (std::uint32_t i = 1; i <= count; ++i) frames.push_back(ControlMessage::ping({.sequence = i}));
      return frames;
    };
    const auto big = [](std::size_t count) {
      return std::vector<ControlMessage>(count, clipboardOfSize(ControlConnection::maxUnencryptedBodyBytes));
    };
    std::vector<ControlMessage> mixed = pings(burst + allowance / 2);
    for (const auto& frame : big(allowance - allowance / 2)) mixed.push_back(frame);
    std::vector<ControlMessage> overMixed = mixed;
    overMixed.push_back(ControlMessage::input({.kind = InputEvent::Kind::mouseMove, .x = 0.5, .y = 0.5}));
    return {{"pings up to the allowance beyond those answered", pings(burst + allowance), true},
            {"one dropped ping more", pings(burst + allowance + 1), false},
            {"8 KiB frames of another kind up to the allowance", big(allowance), true},
            {"one such frame more", big(allowance + 1), false},
            {"dropped pings and other frames up to the allowance together", mixed, true},
            {"one frame more", overMixed, false}};
  }

  // An answer to the challenge with a proof that cannot be right.
  static ControlMessage wrongAnswer(std::string deviceName) {
    return ControlMessage::authResponse({.clientPublicKey = Bytes(32, 0x42),
                                         .accessCodeProof = Bytes(32, 0x00),
                                         .requestedAccess = AccessMode::fullControl,
                                         .deviceName = Text(std::move(deviceName)),
                                         .platform = Text("Linux"),
                                         .capabilities = DeviceCapabilities{.codecs = {VideoCodec::h264}}});
  }

 private:
  bool readable(std::chrono::milliseconds limit) const {
    pollfd entry{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }

  RawSocket socket_;
  bool connected_ = false;
};

}  // namespace kelvarin::test
