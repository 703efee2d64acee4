// A controller's sealed input message through the host: from the controller's send to the moment the
// host's input injector posts it to the desktop (here a sink that stamps the time), over loopback with
// the real control server, connection, sealing and dispatch. Beside it, the bare control round trip
// of the same message (encode, seal, send, open, decode, echo back and the same again), so the two can
// be compared in one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"

namespace kelvarin {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls with a yield and not a sleep, so noticing a change adds little delay to the timings below.
// The condition is tested before the deadline, so one that already holds returns true whatever the
// limit. False means the limit passed, and each caller then gives up.
template <class Condition>
bool spinUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = SteadyClock::now() + limit;
  while (!condition()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A desktop that only notes when a pointer move was posted.
class StampingInputSink final : public platform::InputSink {
 public:
  bool isTrusted() override { return true; }
  // Matches the one display the benchmark gives the fake screen source: ID 1, 1920 × 1080, at the
  // origin.
  std::optional<platform::InputRect> displayBounds(std::uint32_t) override {
    return platform::InputRect{0, 0, 1920, 1080};
  }
  std::uint32_t mainDisplayID() override { return 1; }
  std::optional<platform::InputPoint> cursorLocation() override { return std::nullopt; }
  // The stamp is stored before the release increment. A thread that sees the new count through an
  // acquire load therefore also sees this move's stamp; in the other order it could pair the new
  // count with the previous time.
  void moveTo(platform::InputPoint) override {
    postedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    moves.fetch_add(1, std::memory_order_release);
  }
  void button(int, bool) override {}
  platform::Posting key(std::uint16_t, bool) override { return platform::Posting::posted(); }
  void modifier(platform::ModifierKey, bool) override {}
  platform::Posting typeCodePoint(char32_t) override { return platform::Posting::posted(); }
  std::optional<std::int32_t> frontmostProcessID() override { return std::nullopt; }
  bool activateProcess(std::int32_t) override { return true; }
  std::chrono::duration<double> doubleClickInterval() override { return std::chrono::duration<double>(0.5); }

  std::atomic<std::uint64_t> moves{0};
  // Raw ticks of SteadyClock, the clock the sender also reads, so the two times can be subtracted
  // once this is turned back into a time_point.
  std::atomic<SteadyClock::rep> postedAt{0};
};

// Sorts the caller's vector in place and sets no counters when there are no samples. With 1000
// samples p50 is element 500 and p99 is element 990; with a single sample both are element 0.
void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// x alternates between 0.25 for even i and 0.75 for odd i, so two moves in a row never ask for the
// same position.
ControlMessage inputMessage(std::uint64_t i) {
  return ControlMessage::input(
      {.kind = InputEvent::Kind::mouseMove, .x = 0.25 + 0.5 * static_cast<double>(i % 2), .y = 0.5});
}

void BM_SealedInputToInjector(benchmark::State& state) {
  DispatchQueue mainQueue{"bench.host.main"};
  platform::FakeScreenSource screen;
  screen.setDisplays({{.id = 1, .name = std::string("Bench"), .width = 1920, .height = 1080, .isMain = true}});
  StampingInputSink sink;
  platform::FakeVideoEncoderFactory encoders;
  const auto folder = std::filesystem::temp_directory_path() / ("kelvarin-bench-" + std::to_string(::getpid()));

  HostAgent::Environment environment;
  // The environment takes plain addresses of these locals, so they are declared before the agent
  // and outlive it.
  environment.mainQueue = &mainQueue;
  environment.clock = &MonotonicClock::shared();
  environment.screenSource = &screen;
  environment.inputSink = &sink;
  environment.encoderFactory = &encoders;
  environment.services = makeNullHostServices();
  environment.settingsPath = folder / "host-settings.json";
  environment.network = {.defaultSafeBindAddress = [] { return std::string("127.0.0.1"); },
                         .primaryMACAddress = [] { return std::optional<std::string>(); },
                         .hostName = [] { return std::string("bench-host"); }};
  HostOptions options;
  options.bindAddress = "127.0.0.1";
  // Port 0 lets the system pick a free port; the one chosen is read back from the agent when
  // connecting.
  options.controlPort = 0;
  options.mediaPort = 0;
  options.accessCode = "135790";
  options.headless = true;
  options.enableAudio = false;
  auto agent = HostAgent::create(options, std::move(environment));
  // Synchronous, so run() has returned before controlPort() is dereferenced below.
  mainQueue.sync([&] { agent->run(); });

  // The controller's side of the handshake, as the client program does it.
  auto crypto = std::make_shared<CryptoSession>(PeerRole::controller);
  auto connection = ControlConnection::outgoing("127.0.0.1", *agent->controlPort());
  std::atomic<bool> admitted{false};
  std::mutex challengeLock;
  std::optional<AuthChallenge> challenge;
  // The handler is stored in the connection itself; capturing the shared_ptr there would make a
  // cycle that keeps the connection alive.
  ControlConnection* raw = connection.get();
  connection->onMessage = [&, raw](const ControlMessage& message) {
    if (message.kind() == ControlKind::authChallenge) {
      const auto& c = message.get<ControlKind::authChallenge>();
      {
        std::lock_guard guard(challengeLock);
        challenge = c;
      }
      // The proof covers the nonce and both public keys, and uses the same access code the host
      // was given in its options.
      raw->send(ControlMessage::authResponse(
          {.clientPublicKey = crypto->publicKeyData(),
           .accessCodeProof = CryptoSession::computeAccessCodeProof("135790", c.nonce, crypto->publicKeyData(),
                                                                    c.hostPublicKey),
           .requestedAccess = AccessMode::fullControl,
           .deviceName = Text("Bench"),
           .platform = Text("Linux"),
           .capabilities = ViewerSession::placeholderCapabilities()}));
    } else if (message.kind() == ControlKind::authResult && message.get<ControlKind::authResult>().accepted) {
      // Relies on the challenge having come first, as its stored key and nonce are needed here
      // with the session ID from the result. The order matters: keys are established, then
      // encryption is turned on, and only then does admitted let the measuring thread send.
      std::lock_guard guard(challengeLock);
      crypto->establish(challenge->hostPublicKey, challenge->nonce, message.get<ControlKind::authResult>().sessionID);
      raw->enableEncryption(crypto);
      admitted = true;
    }
  };
  connection->onStateChange = [](const ControlConnection::State&) {};
  connection->start();
  if (!spinUntil([&] { return admitted.load(); })) {
    state.SkipWithError("not admitted");
    return;
  }

  std::vector<double> micros;
  micros.reserve(1 << 16);
  // Counts on from the moves already posted, so an earlier one can't pass for the first measured
  // message.
  std::uint64_t sent = sink.moves.load();
  for (auto _ : state) {
    const auto message = inputMessage(sent);
    const auto start = SteadyClock::now();
    // The message is built before the clock starts. One message is in flight at a time, so the
    // stamp read after the wait belongs to this one.
    connection->send(message);
    ++sent;
    if (!spinUntil([&] { return sink.moves.load(std::memory_order_acquire) >= sent; })) {
      state.SkipWithError("input lost");
      break;
    }
    // The sample ends at the sink's own stamp, which leaves out the time this thread takes to
    // notice the move. The benchmark's own time per iteration includes it.
    const SteadyClock::time_point posted{SteadyClock::duration(sink.postedAt.load(std::memory_order_relaxed))};
    micros.push_back(std::chrono::duration<double, std::micro>(posted - start).count());
  }
  reportPercentiles(state, micros);

  // The handler refers to locals of this function, so it is cleared on the connection's queue
  // before they go away.
  connection->queue()->sync([&] {
    connection->onMessage = nullptr;
    connection->close();
  });
  // Stopped on the main queue, where it was started, then destroyed before its folder is removed.
  mainQueue.sync([&] { agent->stop(); });
  agent.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SealedInputToInjector)->UseRealTime();

// The landed transports alone: the same sealed message to an echoing server and back.
void BM_ControlRoundTrip(benchmark::State& state) {
  // No handshake here: both sessions live in this process, so they swap public keys directly and
  // share one nonce and session ID.
  auto host = std::make_shared<CryptoSession>(PeerRole::controlled);
  auto client = std::make_shared<CryptoSession>(PeerRole::controller);
  const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  const std::uint32_t sessionID = CryptoSession::generateSessionID();
  host->establish(client->publicKeyData(), nonce, sessionID);
  client->establish(host->publicKeyData(), nonce, sessionID);

  auto server = ControlServer::create(0, "127.0.0.1");
  std::shared_ptr<ControlConnection> incoming;
  // Handlers and encryption are set before start(), so the first message already finds them in
  // place. The echo sends the decoded message, which is therefore encoded and sealed again on the
  // way back.
  server->onConnection = [&](const std::shared_ptr<ControlConnection>& connection) {
    incoming = connection;
    ControlConnection* raw = connection.get();
    connection->onMessage = [raw](const ControlMessage& message) { raw->send(message); };
    connection->onStateChange = [](const ControlConnection::State&) {};
    connection->enableEncryption(host);
    connection->start();
  };
  server->start();
  std::atomic<std::uint64_t> echoes{0};
  std::atomic<bool> ready{false};
  auto connection = ControlConnection::outgoing("127.0.0.1", *server->port());
  connection->onMessage = [&](const ControlMessage&) { echoes.fetch_add(1, std::memory_order_release); };
  connection->onStateChange = [&](const ControlConnection::State& s) {
    if (s == ControlConnection::State::ready()) ready = true;
  };
  connection->enableEncryption(client);
  connection->start();
  if (!spinUntil([&] { return ready.load(); })) {
    state.SkipWithError("no connection");
    return;
  }

  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const auto message = inputMessage(expected);
    const auto start = SteadyClock::now();
    connection->send(message);
    ++expected;
    // Unlike the one-way benchmark, the sample ends when this thread notices the echo, so the
    // polling delay is part of it.
    if (!spinUntil([&] { return echoes.load(std::memory_order_acquire) >= expected; })) {
      state.SkipWithError("echo lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  reportPercentiles(state, micros);
  connection->close();
  if (incoming) incoming->close();
  server->stop();
  // The empty blocks wait for work queued earlier on both queues, whose handlers use locals of
  // this function.
  connection->queue()->sync([] {});
  server->queue()->sync([] {});
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime();

}  // namespace
}  // namespace kelvarin
