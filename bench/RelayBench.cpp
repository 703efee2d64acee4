// Sealed 1,190-byte media packets per second from a host-role relay client to a controller-role relay client
// through the test relay on loopback (raw TCP and WebSocket over TLS), next to the direct UDP path (media
// server's sender → media receiver) measured in the same run. The relay figures carry their ratio to it.
//
// Run it on one core to compare with the goal (35 Mbit/s × 1.25 of 1,190-byte packets, about 4,700/s):
//   taskset -c 2 build/bench/RelayBench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinCore/MediaServer.h"
#include "KelvarinCore/RelayClient.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "TestPKI.h"
#include "TestRelay.h"

namespace kelvarin {
namespace {

constexpr std::size_t sealedPacketBytes = 1190;  // on the wire, sealed
constexpr std::size_t window = 256;              // packets in flight at most
constexpr auto setupLimit = std::chrono::seconds(20);

std::atomic<double> directPacketsPerSecond{0};

struct Keys {
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  std::shared_ptr<CryptoSession> client = std::make_shared<CryptoSession>(PeerRole::controller);
  std::uint32_t sessionID = CryptoSession::generateSessionID();
  Keys() {
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    host->establish(client->publicKeyData(), nonce, sessionID);
    client->establish(host->publicKeyData(), nonce, sessionID);
  }
};

template <class Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A plaintext packet that seals to `sealedPacketBytes`.
Bytes plainPacket(std::uint32_t sessionID) {
  VideoPacketHeader header;
  header.chunkCount = 1;
  header.sessionID = sessionID;
  Bytes packet = header.encoded();
  packet.resize(sealedPacketBytes - CryptoSession::mediaOverheadByteCount, 0x5a);
  return packet;
}

void stamp(Bytes& packet, std::uint64_t sequence) {
  auto header = *VideoPacketHeader::decode(packet);
  header.frameID = static_cast<std::uint32_t>(sequence);
  header.packetSequence = static_cast<std::uint32_t>(sequence);
  header.encode(packet.data());
}

// Packets that arrived per second of the measured loop (and its drain); returns that rate.
double report(benchmark::State& state, std::uint64_t received, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(received) / std::max(seconds, 1e-9);
  state.counters["packets_per_s"] = rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(received * sealedPacketBytes));
  return rate;
}

// The direct path: sealed by the media server's sender on this thread, opened by the receiver on its queue.
void BM_DirectUDP(benchmark::State& state) {
  Keys keys;
  auto server = MediaServer::create(0, "127.0.0.1");
  server->setCryptoSession(keys.host, "127.0.0.1");
  server->start();
  auto receiver = MediaReceiver::create("127.0.0.1", *server->port());
  receiver->setCryptoSession(keys.client);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> ready{false};
  receiver->onDatagram = [&](ByteView) { received.fetch_add(1, std::memory_order_release); };
  receiver->onReady = [&] { ready = true; };
  receiver->start();
  if (!spinUntil([&] { return ready.load(); }, setupLimit)) return state.SkipWithError("receiver not ready");
  const std::string hello = "KELVARIN-HELLO|" + std::to_string(keys.sessionID);
  receiver->send(ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  if (!spinUntil([&] { return server->sender()->isReady(); }, setupLimit)) return state.SkipWithError("no flow");
  const auto sender = server->sender();

  Bytes packet = plainPacket(keys.sessionID);
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stamp(packet, sent);
    while (sent - received.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    sender->send(packet);
    ++sent;
  }
  spinUntil([&] { return received.load() >= sent; }, std::chrono::milliseconds(1000));
  directPacketsPerSecond = report(state, received.load(), start);
  state.counters["lost"] = static_cast<double>(sent - std::min<std::uint64_t>(sent, received.load()));
  receiver->stop();
  server->stop();
}

// Host-role client (seals per viewer, sendMediaRaw) → test relay → controller-role client (opens).
void BM_RelayMedia(benchmark::State& state, RelayTransportMode mode) {
  static testing::TestPKI pki;
  pki.trustInThisProcess();
  testing::TestRelay::Options options;
  options.certificateFile = pki.certificateFile();
  options.keyFile = pki.keyFile();
  options.udpPort = 0;  // a port of its own: the benchmark runs outside a private namespace
  options.recordEnvelopes = false;
  testing::TestRelay relay(options);
  relay.stun()->setAnswering(false);  // stay on the relay: the relay path is what is measured

  RelayClientTiming timing;
  timing.stunTimeout = std::chrono::milliseconds(100);
  auto host = RelayClient::create(relay.endpoint(mode), PeerRole::controlled, std::nullopt, false, timing);
  auto controller = RelayClient::create(relay.endpoint(mode), PeerRole::controller, std::nullopt, false, timing);

  std::atomic<int> fallbacks{0};
  std::atomic<bool> registered{false}, joined{false};
  std::string deviceID, token;
  std::mutex mutex;
  host->onRegistered = [&](const std::string& id) {
    std::lock_guard lock(mutex);
    deviceID = id;
    registered = true;
  };
  host->onMultiPeerJoined = [&](const std::string& t, const std::string&) {
    std::lock_guard lock(mutex);
    token = t;
    joined = true;
  };
  host->onMultiPeerControlData = [](const std::string&, ByteView) {};
  host->onMultiPeerMediaData = [](const std::string&, ByteView) {};
  host->onMultiPeerDisconnected = [](const std::string&, const std::string&) {};
  const auto onPath = [&](TransportPath path) {
    if (path == TransportPath::tcpFallback) fallbacks.fetch_add(1);
  };
  host->onTransportPathChanged = onPath;
  controller->onTransportPathChanged = onPath;
  std::atomic<std::uint64_t> received{0};
  controller->onMediaDatagram = [&](ByteView) { received.fetch_add(1, std::memory_order_release); };

  Keys keys;
  controller->enableEncryption(keys.client);
  host->configureAsHost(std::nullopt, "Bench Mac", std::nullopt);
  host->start();
  if (!spinUntil([&] { return registered.load(); }, setupLimit)) return state.SkipWithError("host not registered");
  {
    std::lock_guard lock(mutex);
    controller->configureAsController(deviceID, "Bench Controller");
  }
  controller->start();
  if (!spinUntil([&] { return joined.load() && fallbacks.load() == 2; }, setupLimit)) {
    return state.SkipWithError("no join");
  }
  std::string viewer;
  {
    std::lock_guard lock(mutex);
    viewer = token;
  }

  Bytes packet = plainPacket(keys.sessionID);
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stamp(packet, sent);
    while (sent - received.load(std::memory_order_acquire) >= window) std::this_thread::yield();
    host->sendMediaRaw(keys.host->encryptMedia(packet), viewer);
    ++sent;
  }
  if (!spinUntil([&] { return received.load() >= sent; }, setupLimit)) state.SkipWithError("packets lost");
  const double rate = report(state, received.load(), start);
  const double direct = directPacketsPerSecond.load();
  if (direct > 0) state.counters["ratio_to_direct_udp"] = rate / direct;
  controller->close();
  host->close();
}

BENCHMARK(BM_DirectUDP)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RelayMedia, rawTCP, RelayTransportMode::rawTCP)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RelayMedia, wss, RelayTransportMode::wss)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kelvarin
