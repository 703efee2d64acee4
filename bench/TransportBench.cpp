// Control round trips and sealed media datagrams over loopback, through the real transports.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinCore/MediaServer.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "MediaPathSupport.h"

namespace kelvarin {
namespace {

constexpr std::size_t controlMessageBytes = 200;
constexpr std::size_t mediaDatagramBytes = 1190;  // on the wire, sealed
constexpr std::size_t mediaWindow = 256;           // datagrams in flight at most, so none are dropped

using Keys = bench::EstablishedKeys;

// A message whose JSON is exactly `size` bytes.
ControlMessage messageOfJsonSize(std::size_t size) {
  // The size of the JSON around an empty text is measured, then made up with a letter that needs
  // no escaping, so each one adds exactly one byte. With 40 bytes of overhead, a size of 200 takes
  // 160 letters. `size` must not be below the overhead, or the unsigned subtraction wraps.
  const std::size_t overhead = ControlMessage::usbAttach(Text(std::string())).toJson().size();
  return ControlMessage::usbAttach(Text(std::string(size - overhead, 'x')));
}

using bench::spinUntil;

// Client → server → client: encode, seal, send, receive, open, decode in each direction.
void BM_ControlRoundTrip(benchmark::State& state) {
  Keys keys;
  auto server = ControlServer::create(0, "127.0.0.1");
  std::shared_ptr<ControlConnection> incoming;
  std::atomic<bool> serverReady{false};
  server->onConnection = [&](const std::shared_ptr<ControlConnection>& connection) {
    incoming = connection;
    // The handler is stored in the connection itself, so capturing the shared pointer would make
    // the connection keep itself alive. `incoming` holds the owning reference instead.
    ControlConnection* raw = connection.get();
    connection->onMessage = [raw](const ControlMessage& message) { raw->send(message); };  // echo
    connection->onStateChange = [&](const ControlConnection::State& s) {
      if (s == ControlConnection::State::ready()) serverReady = true;
    };
    // Handlers and keys are in place before the start, so the first message already finds both.
    connection->enableEncryption(keys.host);
    connection->start();
  };
  server->start();

  std::atomic<std::uint64_t> echoes{0};
  std::atomic<bool> clientReady{false};
  // Port 0 leaves the choice to the system, so the actual port can be read only after the server
  // has started.
  auto client = ControlConnection::outgoing("127.0.0.1", *server->port());
  client->onMessage = [&](const ControlMessage&) { echoes.fetch_add(1, std::memory_order_release); };
  client->onStateChange = [&](const ControlConnection::State& s) {
    if (s == ControlConnection::State::ready()) clientReady = true;
  };
  client->enableEncryption(keys.client);
  client->start();
  if (!spinUntil([&] { return clientReady.load() && serverReady.load(); })) {
    state.SkipWithError("no connection");
    return;
  }

  const ControlMessage message = messageOfJsonSize(controlMessageBytes);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  // One message is under way at a time: the n-th send waits until the echo count reaches n, so
  // each sample is a full round trip without queueing behind others.
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client->send(message);
    ++expected;
    if (!spinUntil([&] { return echoes.load(std::memory_order_acquire) >= expected; })) {
      state.SkipWithError("echo lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // Indexes into the sorted samples: 200 of them give positions 100 and 198, and a single one
    // serves for both figures.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  client->close();
  if (incoming) incoming->close();
  server->stop();
  // The callbacks capture locals of this function by reference. An empty task run through each
  // queue lets work queued earlier finish before those locals go away.
  client->queue()->sync([] {});
  server->queue()->sync([] {});
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime();

// Media server's sender (sealing on the calling thread) → media receiver (opening on its queue).
void BM_UdpSealedMedia(benchmark::State& state) {
  Keys keys;
  bench::DirectMediaPath path(keys);
  if (const std::string error = path.open(); !error.empty()) return state.SkipWithError(error.c_str());

  VideoPacketHeader header;
  header.chunkCount = 1;
  header.sessionID = keys.sessionID;
  Bytes packet = header.encoded();
  // Shortened by what sealing adds, so the datagram on the wire has exactly the intended size. The
  // buffer is built once, and later sends rewrite only the header at its start.
  packet.resize(mediaDatagramBytes - CryptoSession::mediaOverheadByteCount, 0x5a);

  // The receive count is passed in so that sending can be held to the window.
  const std::uint64_t sent = bench::sendWindowed(state, path.received, mediaWindow, [&](std::uint64_t sequence) {
    header.frameID = static_cast<std::uint32_t>(sequence);
    header.packetSequence = static_cast<std::uint32_t>(sequence);
    header.encode(packet.data());
    path.sender->send(packet);
  });
  // Gives the last datagrams up to a second to arrive. UDP may drop some, so running out of time
  // is not an error and the shortfall is reported as `lost`.
  spinUntil([&] { return path.received.load() >= sent; }, std::chrono::seconds(1));
  const std::uint64_t received = path.received.load();
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  // Clamped so the unsigned difference cannot wrap: 1,000 sent and 990 received report 10. The
  // count was loaded once, so all figures here describe the same moment.
  state.counters["lost"] = static_cast<double>(sent - std::min<std::uint64_t>(sent, received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * mediaDatagramBytes));
}
BENCHMARK(BM_UdpSealedMedia)->UseRealTime();

}  // namespace
}  // namespace kelvarin
