#pragma once

// Header only: its users link the product libraries it stands on (KelvarinCore).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin::testing {

// One direction of the media road in one process: each audio payload is packetized (system audio or
// microphone), sealed with the sending side's session key, sent over a loopback UDP socket pair, opened with
// the receiving side's key and reassembled; each completed frame goes to `onFrame` on the receiving thread.
// On the way datagrams can be lost at random, or held back (a stall) and then released all at once.
class AudioMediaPath {
 public:
  enum class Kind { systemAudio, microphone };

  AudioMediaPath(Kind kind, std::function<void(const VideoAssembler::Frame&)> onFrame)
      : kind_(kind), onFrame_(std::move(onFrame)) {
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    sessionID_ = CryptoSession::generateSessionID();
    host_.establish(client_.publicKeyData(), nonce, sessionID_);
    client_.establish(host_.publicKeyData(), nonce, sessionID_);

    receiveFd_ = openSocket();
    sendFd_ = openSocket();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(receiveFd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (connect(sendFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("media path: connect failed");
    }
    timeval timeout{0, 50'000};  // the receiving thread looks at `stopping_` this often
    setsockopt(receiveFd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    receiver_ = std::thread([this] { receive(); });
  }

  ~AudioMediaPath() {
    stopping_.store(true);
    receiver_.join();
    close(sendFd_);
    close(receiveFd_);
  }
  AudioMediaPath(const AudioMediaPath&) = delete;
  AudioMediaPath& operator=(const AudioMediaPath&) = delete;

  // Packetizes, seals and sends one payload. Any thread.
  void send(ByteView payload, std::uint64_t timestampMicros) {
    std::lock_guard lock(mutex_);
    const auto packets = kind_ == Kind::systemAudio
                             ? packetizer_.packetizeAudio(payload, frameID_, timestampMicros, sequence_, sessionID_)
                             : packetizer_.packetizeMicAudio(payload, frameID_, timestampMicros, sequence_, sessionID_);
    ++frameID_;
    sequence_ += static_cast<std::uint32_t>(packets.size());
    for (const Bytes& packet : packets) {
      Bytes sealed = sender().encryptMedia(packet);
      ++sent_;
      if (lossRate_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < lossRate_) {
        ++dropped_;
        continue;
      }
      if (holding_) {
        held_.push_back(std::move(sealed));
      } else {
        ::send(sendFd_, sealed.data(), sealed.size(), 0);
      }
    }
  }

  void setLoss(double rate, unsigned seed = 20) {
    std::lock_guard lock(mutex_);
    lossRate_ = rate;
    random_.seed(seed);
  }
  // Datagrams wait from now on, as on a link that stalls.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // The link comes back: what waited arrives at once.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (const Bytes& datagram : held_) ::send(sendFd_, datagram.data(), datagram.size(), 0);
    held_.clear();
  }

  std::uint64_t sentDatagrams() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::uint64_t droppedDatagrams() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::uint64_t deliveredFrames() const { return delivered_.load(); }
  std::uint64_t unopenedDatagrams() const { return unopened_.load(); }

 private:
  static int openSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("media path: cannot bind a loopback socket");
    }
    return fd;
  }

  CryptoSession& sender() { return kind_ == Kind::systemAudio ? host_ : client_; }
  CryptoSession& opener() { return kind_ == Kind::systemAudio ? client_ : host_; }

  void receive() {
    std::vector<std::uint8_t> buffer(65'536);
    while (!stopping_.load()) {
      const ssize_t bytes = recv(receiveFd_, buffer.data(), buffer.size(), 0);
      if (bytes <= 0) continue;
      Bytes opened;
      try {
        opened = opener().decryptMedia(ByteView(buffer.data(), static_cast<std::size_t>(bytes)));
      } catch (const std::exception&) {
        ++unopened_;
        continue;
      }
      const auto output = assembler_.ingestMedia(opened, monotonicMicros());
      if (!output || output->isVideo()) continue;
      if (output->frame.isMicAudio != (kind_ == Kind::microphone)) continue;
      ++delivered_;
      onFrame_(output->frame);
    }
  }

  const Kind kind_;
  const std::function<void(const VideoAssembler::Frame&)> onFrame_;
  CryptoSession host_{PeerRole::controlled};
  CryptoSession client_{PeerRole::controller};
  std::uint32_t sessionID_ = 0;
  int sendFd_ = -1;
  int receiveFd_ = -1;

  mutable std::mutex mutex_;  // the sending side
  VideoPacketizer packetizer_;
  std::uint32_t frameID_ = 0;
  std::uint32_t sequence_ = 0;
  double lossRate_ = 0;
  std::mt19937 random_{20};
  bool holding_ = false;
  std::deque<Bytes> held_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;

  VideoAssembler assembler_;  // the receiving thread only
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> unopened_{0};
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

}  // namespace kelvarin::testing
