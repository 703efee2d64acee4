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

#include "KelvarinCore/RelayClient.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "MediaPathSupport.h"
#include "TestPKI.h"
#include "TestRelay.h"

namespace kelvarin {
namespace {

using bench::spinUntil;

constexpr std::size_t sealedPacketBytes = 1190;  // on the wire, sealed
constexpr std::uint64_t window = 256;            // packets in flight at most
constexpr auto setupLimit = std::chrono::seconds(20);

std::atomic<double> directPacketsPerSecond{0};

// A packet of `sequence` that seals to `sealedPacketBytes`.
class PacketSource {
 public:
  explicit PacketSource(std::uint32_t sessionID) {
    header_.chunkCount = 1;
    header_.sessionID = sessionID;
    packet_ = header_.encoded();
    packet_.resize(sealedPacketBytes - CryptoSession::mediaOverheadByteCount, 0x5a);
  }
  const Bytes& operator()(std::uint64_t sequence) {
    header_.frameID = static_cast<std::uint32_t>(sequence);
    header_.packetSequence = static_cast<std::uint32_t>(sequence);
    header_.encode(packet_.data());
    return packet_;
  }

 private:
  VideoPacketHeader header_;
  Bytes packet_;
};

// Packets that arrived per second of the measured loop and its drain; returns that rate.
double report(benchmark::State& state, std::uint64_t received, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(received) / std::max(seconds, 1e-9);
  state.counters["packets_per_s"] = rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(received * sealedPacketBytes));
  return rate;
}

void BM_DirectUDP(benchmark::State& state) {
  bench::EstablishedKeys keys;
  bench::DirectMediaPath path(keys);
  if (const std::string error = path.open(); !error.empty()) return state.SkipWithError(error.c_str());
  PacketSource packets(keys.sessionID);
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t sent = bench::sendWindowed(state, path.received, window,
                                                 [&](std::uint64_t sequence) { path.sender->send(packets(sequence)); });
  spinUntil([&] { return path.received.load() >= sent; }, std::chrono::seconds(1));
  directPacketsPerSecond = report(state, path.received.load(), start);
  state.counters["lost"] = static_cast<double>(sent - std::min<std::uint64_t>(sent, path.received.load()));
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

  std::mutex mutex;
  std::string deviceID, token;
  std::atomic<int> fallbacks{0};
  std::atomic<std::uint64_t> received{0};
  host->onRegistered = [&](const std::string& id) {
    std::lock_guard lock(mutex);
    deviceID = id;
  };
  host->onMultiPeerJoined = [&](const std::string& joined, const std::string&) {
    std::lock_guard lock(mutex);
    token = joined;
  };
  host->onMultiPeerControlData = [](const std::string&, ByteView) {};
  host->onMultiPeerMediaData = [](const std::string&, ByteView) {};
  host->onMultiPeerDisconnected = [](const std::string&, const std::string&) {};
  const auto onPath = [&](TransportPath path) {
    if (path == TransportPath::tcpFallback) fallbacks.fetch_add(1);
  };
  host->onTransportPathChanged = onPath;
  controller->onTransportPathChanged = onPath;
  controller->onMediaDatagram = [&](ByteView) { received.fetch_add(1, std::memory_order_release); };
  const auto locked = [&](const std::string& value) {
    std::lock_guard lock(mutex);
    return value;
  };

  bench::EstablishedKeys keys;
  host->configureAsHost(std::nullopt, "Bench Mac", std::nullopt);
  host->start();
  if (!spinUntil([&] { return !locked(deviceID).empty(); }, setupLimit)) return state.SkipWithError("not registered");
  controller->configureAsController(locked(deviceID), "Bench Controller");
  controller->start();
  if (!spinUntil([&] { return !locked(token).empty() && fallbacks.load() == 2; }, setupLimit)) {
    return state.SkipWithError("no join");
  }
  const std::string viewer = locked(token);
  controller->enableEncryption(keys.client);  // after the join, which drops any earlier peer's keys

  PacketSource packets(keys.sessionID);
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t sent = bench::sendWindowed(state, received, window, [&](std::uint64_t sequence) {
    host->sendMediaRaw(keys.host->encryptMedia(packets(sequence)), viewer);
  });
  if (!spinUntil([&] { return received.load() >= sent; }, setupLimit)) state.SkipWithError("packets lost");
  const double rate = report(state, received.load(), start);
  if (const double direct = directPacketsPerSecond.load(); direct > 0) state.counters["ratio_to_direct_udp"] = rate / direct;
  controller->close();
  host->close();
}

BENCHMARK(BM_DirectUDP)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RelayMedia, rawTCP, RelayTransportMode::rawTCP)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RelayMedia, wss, RelayTransportMode::wss)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kelvarin
