// A stream of control frames from a peer into an incoming ControlConnection over a real socket: clear
// frames, frames sealed with the session's keys, damaged and foreign ones, bodies that are no message,
// over-long declared lengths and a frame cut short by the peer's close, written in pieces the input
// chooses. Reading may be armed to pause after a message kind (the handshake); the fuzzer then installs
// the session or goes on in clear, as the owner would.
//
// The connection must deliver exactly the messages before the first bad frame, in order, then fail
// (and report cancelled) at the bad one, or report cancelled at the peer's close when none is bad.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/ControlCodec.h"

namespace {

using namespace kelvarin;
using State = ControlConnection::State;

// Stops the run, naming the check, so libFuzzer saves the input.
void fail(const char* check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}
#define require(condition) ((condition) ? void() : fail(#condition, __LINE__))

struct World {
  World() {
    const Bytes nonce = CryptoSession::randomNonce(32);
    host->establish(client->publicKeyData(), nonce, 9);
    client->establish(host->publicKeyData(), nonce, 9);
  }
  // The connection's queue, run by the fuzzer's own thread: no thread hand-offs per input.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  std::shared_ptr<CryptoSession> client = std::make_shared<CryptoSession>(PeerRole::controller);
  std::shared_ptr<CryptoSession> stranger = [] {
    auto session = std::make_shared<CryptoSession>(PeerRole::controller);
    CryptoSession other(PeerRole::controlled);
    session->establish(other.publicKeyData(), CryptoSession::randomNonce(32), 9);
    return session;
  }();
};

ControlMessage messageOf(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return ControlMessage::ping(TimingProbe{in.ConsumeIntegral<std::uint64_t>(), 1, {}});
    case 1: return ControlMessage::stopStream();
    case 2: {
      AuthResult result;
      result.accepted = in.ConsumeBool();
      result.sessionID = 9;
      result.hostCapabilities.codecs = {VideoCodec::h264};
      return ControlMessage::authResult(result);
    }
    case 3: return ControlMessage::mediaTunnel(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2000)));
    default: return ControlMessage::error(in.ConsumeRandomLengthString(64));
  }
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

void append(Bytes& stream, ByteView body, std::uint32_t declared) {
  std::uint8_t header[4];
  BigEndian::write32(header, declared);
  stream.insert(stream.end(), header, header + 4);
  stream.insert(stream.end(), body.begin(), body.end());
}

struct Observed {
  std::vector<ControlMessage> messages;
  std::vector<State> states;
};

// The peer's stream as the input describes it, and what the connection must make of it.
struct Script {
  bool sealedFromStart = false;
  std::optional<ControlKind> pauseAfter;
  bool sealAfterPause = false;  // the owner installs the session at the pause, else reads on in clear
  Bytes stream;
  std::vector<ControlMessage> expected;
  bool expectFailure = false;
};

Script scriptOf(FuzzedDataProvider& in, World& world) {
  Script script;
  script.sealedFromStart = in.ConsumeBool();
  if (in.ConsumeBool()) script.pauseAfter = in.ConsumeBool() ? ControlKind::authResult : ControlKind::ping;
  script.sealAfterPause = in.ConsumeBool();

  bool sealed = script.sealedFromStart;
  bool paused = false;
  const int frames = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < frames && script.stream.size() < 60'000; ++i) {
    const ControlMessage message = messageOf(in);
    const Bytes json = bytesOf(message.toJson());
    Bytes body;
    std::optional<std::uint32_t> declared;
    bool ours = false;  // sealed by the peer with the session's keys and left alone
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: body = sealed ? json : world.client->encryptControl(json); break;  // the other form
      case 1:
        body = sealed ? world.client->encryptControl(json) : json;
        body[in.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
      case 2: body = world.stranger->encryptControl(json); break;
      case 3: body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40)); break;
      case 4: {  // a declared length beyond the limit: refused on its header alone
        const std::uint32_t limit = sealed ? ControlCodec::maxPayloadBytes : ControlConnection::maxUnencryptedBodyBytes;
        declared = limit + 1 + in.ConsumeIntegralInRange<std::uint32_t>(0, 1000);
        break;
      }
      default:
        body = sealed ? world.client->encryptControl(json) : json;
        ours = sealed;
        break;
    }
    append(script.stream, body, declared.value_or(static_cast<std::uint32_t>(body.size())));

    // What the connection makes of it: sealed, only an untouched frame of the peer's opens; in clear,
    // whatever reads as a message is one.
    std::optional<ControlMessage> delivered;
    if (!declared && sealed && ours) delivered = message;
    if (!declared && !sealed) {
      try {
        delivered = ControlMessage::fromJson(ByteView(body));
      } catch (const std::exception&) {
      }
    }
    if (!delivered) {
      script.expectFailure = true;
      return script;
    }
    script.expected.push_back(*delivered);
    if (script.pauseAfter && !paused && delivered->kind() == *script.pauseAfter) {
      paused = true;
      if (script.sealAfterPause) sealed = true;
    }
  }
  if (in.ConsumeBool()) {  // a frame the peer's close cuts short: never delivered, no failure
    const Bytes json = bytesOf(ControlMessage::stopStream().toJson());
    Bytes cut;
    append(cut, json, static_cast<std::uint32_t>(json.size()));
    cut.resize(in.ConsumeIntegralInRange<std::size_t>(1, cut.size() - 1));
    script.stream.insert(script.stream.end(), cut.begin(), cut.end());
  }
  return script;
}

void sendAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the connection failed and closed its end
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  const Script script = scriptOf(in, world);

  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  boost::asio::ip::tcp::socket socket(world.queue->context());
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  auto connection = ControlConnection::incoming(std::move(socket), world.queue);
  auto observed = std::make_shared<Observed>();
  connection->onMessage = [observed](const ControlMessage& message) { observed->messages.push_back(message); };
  connection->onStateChange = [observed](const State& state) { observed->states.push_back(state); };
  if (script.sealedFromStart) connection->enableEncryption(world.host);
  if (script.pauseAfter) connection->pauseReadingAfter(*script.pauseAfter);
  connection->start();

  // The stream in up to eight pieces, so frames arrive split in the ways the input chooses. It is far
  // smaller than the socket's buffer, so the writes never wait for the reader (this same thread).
  ByteView rest(script.stream);
  for (int piece = in.ConsumeIntegralInRange(0, 7); piece > 0 && !rest.empty(); --piece) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, rest.size());
    sendAll(fds[1], rest.first(n));
    rest = rest.subspan(n);
  }
  sendAll(fds[1], rest);
  ::shutdown(fds[1], SHUT_WR);

  const std::size_t terminalStates = script.expectFailure ? 4 : 3;  // connecting, ready, [failed,] cancelled
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool resumed = false;
  while (observed->states.size() < terminalStates) {
    require(std::chrono::steady_clock::now() < deadline);  // hung
    if (script.pauseAfter && !resumed) {
      for (const auto& message : observed->messages) {
        if (message.kind() != *script.pauseAfter) continue;
        // The owner decides how the frames after the pause are read.
        if (script.sealAfterPause) {
          connection->enableEncryption(world.host);
        } else {
          connection->resumeReading();
        }
        resumed = true;
        break;
      }
    }
    world.queue->runFor(std::chrono::milliseconds(100));
  }
  require(observed->messages == script.expected);
  require(observed->states.size() == terminalStates);
  require(observed->states[0] == State::connecting() && observed->states[1] == State::ready());
  require(observed->states[2].isFailed() == script.expectFailure);
  require(observed->states.back() == State::cancelled());

  connection->close();
  // Released on its queue, where its destructor does not wait for the queue.
  world.queue->async([&connection] { connection.reset(); });
  while (connection) world.queue->runFor(std::chrono::milliseconds(100));
  ::close(fds[1]);
  return 0;
}
