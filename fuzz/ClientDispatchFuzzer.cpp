// Feeds control messages from a host to a client session's dispatcher, with the session brought to
// one of its phases first: not connected, channel ready, challenge answered, or accepted and live.
// The first byte picks the phase; the rest is one JSON message per line. Checks that nothing crashes
// and that, while the host has not accepted the session, no message but the handshake's reaches the
// clipboard, the file transfers, the audio player or the decoder.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinPlatform/Fake/FakeSessionWindow.h"
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

using namespace kelvarin;

namespace {

// A control channel that keeps what the session sends and never touches the network.
class RecordingChannel final : public ControlChannel {
 public:
  const std::string& remoteDescription() const override { return description_; }
  void enableEncryption(std::shared_ptr<CryptoSession>) override {}
  void pauseReadingAfter(ControlKind) override {}
  void resumeReading() override {}
  void start() override {}
  void send(const ControlMessage& message) override { sent.push_back(message); }
  void close() override {}
  std::vector<ControlMessage> sent;

 private:
  std::string description_ = "fuzz";
};

// Counts every call that would act on a host's message.
struct Actions {
  int count = 0;
};

struct CountingClipboard final : ClientClipboardSyncService {
  explicit CountingClipboard(Actions& a) : actions(a) {}
  void applyRemote(const ClipboardPayload&) override { ++actions.count; }
  bool isEnabled() const override { return true; }
  void setEnabled(bool) override {}
  void pushCurrentClipboard() override {}
  void start() override {}
  void stop() override {}
  Actions& actions;
};

struct CountingFiles final : ClientFileTransferManagerService {
  explicit CountingFiles(Actions& a) : actions(a) {}
  void cancel(const std::string&, bool) override {}
  void clearCompleted() override {}
  void handleOffer(const FileTransferOffer&) override { ++actions.count; }
  void handleAccept(const FileTransferAccept&) override { ++actions.count; }
  void handleChunk(const FileTransferChunk&) override { ++actions.count; }
  void handleComplete(const FileTransferComplete&) override { ++actions.count; }
  void handleCancel(const FileTransferCancel&) override { ++actions.count; }
  void pauseAllForReconnect() override {}
  std::vector<std::string> sendURL(const std::filesystem::path&) override { return {}; }
  std::filesystem::path downloadDirectory() const override { return "/nonexistent"; }
  Actions& actions;
};

struct CountingAudio final : RemoteAudioPlayerService {
  explicit CountingAudio(Actions& a) : actions(a) {}
  void configure(const AudioConfig&) override { ++actions.count; }
  void enqueue(ByteView) override { ++actions.count; }
  bool isMuted() const override { return true; }
  void setMuted(bool) override {}
  void stop() override {}
  Actions& actions;
};

std::vector<ControlMessage> messagesIn(std::string_view text) {
  std::vector<ControlMessage> messages;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    try {
      messages.push_back(ControlMessage::fromJson(text.substr(0, end)));
    } catch (const std::exception&) {
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return messages;
}

}  // namespace

// The session's console lines would drown the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int phase = data[0] % 4;
  const auto messages = messagesIn(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  // What sessions hold by reference lives as long as the process: a session's last queued work may
  // run after this input is done.
  static auto main = std::make_shared<DispatchQueue>("fuzz.main");
  static Actions actions;
  actions.count = 0;
  // Per input, released only once the session is gone (never advanced: no timer fires).
  auto* scheduler = new ManualTaskScheduler();
  auto* decodersOwner = new platform::FakeVideoDecoderFactory();
  platform::FakeVideoDecoderFactory& decoders = *decodersOwner;
  auto channel = std::make_shared<RecordingChannel>();
  // Goes with the session's channel factory, one of the last things the session lets go of: once it is
  // gone, so are the session's own queues (a queue that its own work let go of is then finishing).
  auto sessionPart = std::make_shared<int>(0);
  const std::weak_ptr<int> sessionTornDown = sessionPart;
  std::shared_ptr<ClientSession> session;
  main->sync([&] {
    ClientSessionEnvironment environment;
    environment.mainQueue = main;
    environment.scheduler = scheduler;
    environment.decoderFactory = &decoders;
    environment.makeWindow = [](const std::string&, int, int) {
      return std::unique_ptr<platform::SessionWindow>(std::make_unique<platform::FakeSessionWindow>());
    };
    environment.services = NullClientServices::make();
    environment.services.clipboard = std::make_shared<CountingClipboard>(actions);
    environment.services.fileTransfer = std::make_shared<CountingFiles>(actions);
    environment.services.audioPlayer = std::make_shared<CountingAudio>(actions);
    environment.makeControlChannel = [channel, part = std::move(sessionPart)](const std::string&, std::uint16_t) {
      return channel;
    };
    ClientOptions options;
    options.host = "127.0.0.1";
    options.mediaPort = 9;  // discard: the UDP path opens but nothing answers
    options.accessCode = "123456";
    session = ClientSession::create(options, std::move(environment));
    if (phase > 0) session->connect();
  });

  // Bring the session to its phase as a host would.
  if (phase >= 1) channel->onStateChange(ControlChannel::State::ready());
  auto host = std::make_shared<CryptoSession>(PeerRole::controlled);
  const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  if (phase >= 2) {
    session->handle(ControlMessage::authChallenge(
        AuthChallenge{.nonce = nonce, .hostPublicKey = host->publicKeyData(), .requiresAccessCode = true,
                      .hostDeviceName = Text("fuzz host")}));
  }
  if (phase >= 3) {
    const AuthResponse& response = channel->sent.back().get<ControlKind::authResponse>();
    const std::uint32_t sessionID = 42;
    host->establish(response.clientPublicKey, nonce, sessionID);
    session->handle(ControlMessage::authResult(AuthResult{.accepted = true, .sessionID = sessionID}));
    if (!session->isAccepted()) std::abort();
  }

  for (const ControlMessage& message : messages) {
    const bool acceptedBefore = session->isAccepted();
    const int actionsBefore = actions.count;
    const std::size_t decodersBefore = decoders.records().size();
    session->handle(message);
    session->currentJitterWindowMicros();  // whatever went to the media queue has run
    if (!acceptedBefore && !session->isAccepted() &&
        (actions.count != actionsBefore || decoders.records().size() != decodersBefore)) {
      std::abort();  // a host's message acted before the host accepted the session
    }
  }

  main->sync([&] {
    session->closeWindow();
    session.reset();
  });
  // Let its queues finish before the next input starts another. The session itself may be gone while its
  // destructor still runs on one of its queues: wait for its teardown to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!sessionTornDown.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Work the session started may still run on its queues: the media receiver's connect holds the receiver
  // until it returns, and only then does the receiver's queue end its thread by itself. The leak check
  // between inputs must find none of that half done (a thread it cannot place, as happens once thread
  // numbers come round again, is not searched, and what only that thread's stack holds counts as leaked):
  // every queue runs what it holds, and the threads that work let go of are joined.
  DispatchQueue::settleAll(std::chrono::seconds(5));
  if (sessionTornDown.expired()) {
    delete scheduler;
    delete decodersOwner;
  }
  return 0;
}
