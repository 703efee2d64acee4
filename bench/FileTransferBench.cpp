// File transfer: a whole upload from a sending to a receiving manager over a sealed loopback control
// connection, against the chunk pump's pacing limit; and the receiver's cost per chunk (write and hash)
// against writing and hashing the same bytes directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FileTransferManager.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunkBytes = 65'536;
// One chunk per 4 ms for a single upload: the most the pump sends.
constexpr double pacingLimitBytesPerSecond = chunkBytes / 0.004;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvarin-ftbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes randomBytes(std::size_t size) {
  Bytes bytes(size);
  crypto::randomBytes(bytes);
  return bytes;
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The client uploads a file to the host through a TCP control connection on loopback with sealed frames,
// exactly as the two programs are joined. Time runs from sendFile to the sender's item turning completed
// (hashing, offer, every chunk, verification and the move into place).
void BM_UploadOverSealedLoopback(benchmark::State& state) {
  const std::size_t fileBytes = static_cast<std::size_t>(state.range(0)) << 20;
  ScratchFolder scratch;
  const fs::path source = scratch.path() / "upload.bin";
  {
    const Bytes content = randomBytes(fileBytes);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                  static_cast<std::streamsize>(content.size()));
  }
  auto hostKeys = std::make_shared<CryptoSession>(PeerRole::controlled);
  auto clientKeys = std::make_shared<CryptoSession>(PeerRole::controller);
  const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  const std::uint32_t sessionID = CryptoSession::generateSessionID();
  hostKeys->establish(clientKeys->publicKeyData(), nonce, sessionID);
  clientKeys->establish(hostKeys->publicKeyData(), nonce, sessionID);

  auto host = FileTransferManager::create(scratch.path() / "downloads");
  auto client = FileTransferManager::create(scratch.path() / "client-downloads");
  auto server = ControlServer::create(0, "127.0.0.1");
  std::shared_ptr<ControlConnection> incoming;
  std::atomic<bool> serverReady{false}, clientReady{false};
  server->onConnection = [&](const std::shared_ptr<ControlConnection>& connection) {
    incoming = connection;
    connection->onMessage = [&](const ControlMessage& message) { host->handleMessage(message); };
    connection->onStateChange = [&](const ControlConnection::State& s) {
      if (s == ControlConnection::State::ready()) serverReady = true;
    };
    connection->enableEncryption(hostKeys);
    connection->start();
    host->onSendMessage = [raw = connection.get()](const ControlMessage& message) { raw->send(message); };
  };
  server->start();
  auto channel = ControlConnection::outgoing("127.0.0.1", *server->port());
  channel->onMessage = [&](const ControlMessage& message) { client->handleMessage(message); };
  channel->onStateChange = [&](const ControlConnection::State& s) {
    if (s == ControlConnection::State::ready()) clientReady = true;
  };
  channel->enableEncryption(clientKeys);
  channel->start();
  if (!waitUntil([&] { return clientReady.load() && serverReady.load(); })) {
    state.SkipWithError("no connection");
    return;
  }
  client->onSendMessage = [raw = channel.get()](const ControlMessage& message) { raw->send(message); };

  std::mutex lock;
  std::condition_variable changed;
  std::string finished;
  client->onTransfersChanged = [&](const std::vector<TransferItem>& items) {
    if (items.empty() || !items.front().isFinished()) return;
    std::lock_guard guard(lock);
    finished = items.front().id + (items.front().status == TransferStatus::completed ? "" : " failed");
    changed.notify_all();
  };

  for (auto _ : state) {
    const std::string id = client->sendFile(source);
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(600), [&] { return finished.rfind(id, 0) == 0; }) ||
        finished != id) {
      state.SkipWithError("upload did not complete");
      break;
    }
    guard.unlock();
    state.PauseTiming();
    fs::remove(scratch.path() / "downloads" / "upload.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
  state.counters["pacing_limit_MBps"] = pacingLimitBytesPerSecond / 1e6;
  state.counters["of_pacing_limit"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fileBytes) / pacingLimitBytesPerSecond, benchmark::Counter::kIsRate);

  channel->close();
  if (incoming) incoming->close();
  server->stop();
  channel->queue()->sync([] {});
  server->queue()->sync([] {});
  client->snapshot();
  host->snapshot();
}
BENCHMARK(BM_UploadOverSealedLoopback)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t chunksPerRound = 256;  // 16 MiB

// On a shared machine the quickest of several runs is the closest to the code's own cost.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The receiving manager taking 256 chunks of 64 KiB: each is queued, appended to the partial file,
// hashed, and reported in the item list; the file is verified and moved at the end.
void BM_ReceiverChunks(benchmark::State& state) {
  ScratchFolder scratch;
  const Bytes content = randomBytes(chunksPerRound * chunkBytes);
  const std::string digest = CryptoSession::sha256Hex(ByteView(content));
  auto receiver = FileTransferManager::create(scratch.path());
  std::atomic<int> completions{0};
  receiver->onSendMessage = [&](const ControlMessage& message) {
    if (message.kind() == ControlKind::fileComplete) completions.fetch_add(1);
  };
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "T" + std::to_string(round++);
    std::vector<FileTransferChunk> chunks;
    for (std::size_t i = 0; i < chunksPerRound; ++i) {
      chunks.push_back({.transferID = id,
                        .offset = i * chunkBytes,
                        .data = Bytes(content.begin() + static_cast<std::ptrdiff_t>(i * chunkBytes),
                                      content.begin() + static_cast<std::ptrdiff_t>((i + 1) * chunkBytes)),
                        .isLast = i + 1 == chunksPerRound});
    }
    receiver->handleOffer({.transferID = id, .fileName = "received.bin", .fileSize = content.size(),
                           .sha256Hex = digest, .chunkSize = static_cast<std::int64_t>(chunkBytes)});
    receiver->snapshot();
    state.ResumeTiming();
    for (auto& chunk : chunks) receiver->handleChunk(std::move(chunk));
    receiver->snapshot();
    state.PauseTiming();
    if (completions.load() != round) {
      state.SkipWithError("transfer did not complete");
      break;
    }
    fs::remove(scratch.path() / "received.bin");
    receiver->clearCompleted();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  state.counters["us_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunksPerRound),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiverChunks)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("min", fastest);

// The same bytes written to a file with write(2) and hashed with OpenSSL's SHA-256, nothing else.
void BM_RawWriteAndSha256(benchmark::State& state) {
  ScratchFolder scratch;
  const Bytes content = randomBytes(chunksPerRound * chunkBytes);
  const fs::path path = scratch.path() / "raw.bin";
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    crypto::Sha256Hasher hasher;
    for (std::size_t i = 0; i < chunksPerRound; ++i) {
      const ByteView chunk(content.data() + i * chunkBytes, chunkBytes);
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
      hasher.update(chunk);
    }
    close(fd);
    benchmark::DoNotOptimize(hasher.hexDigest());
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  state.counters["us_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunksPerRound),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawWriteAndSha256)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("min", fastest);

// A flood of offers that are never followed by a chunk (a hostile peer's): the receiver's cost per offer
// should stay the same whatever the number, and what it holds open stays bounded.
void BM_UnaskedOffers(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const std::string digest(64, 'a');
  for (auto _ : state) {
    state.PauseTiming();
    ScratchFolder scratch;
    auto receiver = FileTransferManager::create(scratch.path());
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      receiver->handleOffer({.transferID = "U" + std::to_string(i), .fileName = "u" + std::to_string(i),
                             .fileSize = 1'000'000, .sha256Hex = digest, .chunkSize = static_cast<std::int64_t>(chunkBytes)});
    }
    receiver->snapshot();
    state.PauseTiming();
    receiver.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_offer"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnaskedOffers)->Arg(1'000)->Arg(5'000)->Arg(21'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvarin
