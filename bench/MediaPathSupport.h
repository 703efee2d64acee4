#pragma once

// What the transport and relay benchmarks share: a session whose keys both ends agreed, the direct UDP media
// path (a media server's sender to a media receiver on loopback), and a windowed send loop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinCore/MediaServer.h"

namespace kelvarin::bench {

struct EstablishedKeys {
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  std::shared_ptr<CryptoSession> client = std::make_shared<CryptoSession>(PeerRole::controller);
  std::uint32_t sessionID = CryptoSession::generateSessionID();
  EstablishedKeys() {
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    host->establish(client->publicKeyData(), nonce, sessionID);
    client->establish(host->publicKeyData(), nonce, sessionID);
  }
};

template <class Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The media server's sender seals on the calling thread; the receiver opens on its own queue and counts.
class DirectMediaPath {
 public:
  explicit DirectMediaPath(const EstablishedKeys& keys)
      : server_(MediaServer::create(0, "127.0.0.1")), sessionID_(keys.sessionID) {
    server_->setCryptoSession(keys.host, "127.0.0.1");
    server_->start();
    receiver_ = MediaReceiver::create("127.0.0.1", *server_->port());
    receiver_->setCryptoSession(keys.client);
    receiver_->onDatagram = [this](ByteView) { received.fetch_add(1, std::memory_order_release); };
    receiver_->onReady = [this] { ready_ = true; };
  }
  ~DirectMediaPath() {
    receiver_->stop();
    server_->stop();
  }

  // Connects and proves the flow with the session's hello; the error text, or empty when it is up.
  std::string open() {
    receiver_->start();
    if (!spinUntil([&] { return ready_.load(); })) return "receiver not ready";
    const std::string hello = std::string(MediaServer::helloPrefix) + std::to_string(sessionID_);
    receiver_->send(ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    if (!spinUntil([&] { return server_->sender()->isReady(); })) return "hello not answered";
    sender = server_->sender();
    return {};
  }

  std::shared_ptr<MediaSender> sender;
  std::atomic<std::uint64_t> received{0};

 private:
  std::shared_ptr<MediaServer> server_;
  std::shared_ptr<MediaReceiver> receiver_;
  std::uint32_t sessionID_;
  std::atomic<bool> ready_{false};
};

// One `send(sequence)` per benchmark iteration, never more than `window` ahead of what arrived, so the
// figure is what arrives and not what a queue or the kernel drops. Returns how many were sent.
template <class Send>
std::uint64_t sendWindowed(benchmark::State& state, const std::atomic<std::uint64_t>& received, std::uint64_t window,
                           Send send) {
  std::uint64_t sent = 0;
  for (auto _ : state) {
    while (sent - received.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    send(sent);
    ++sent;
  }
  return sent;
}

}  // namespace kelvarin::bench
