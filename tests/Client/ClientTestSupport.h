#pragma once

// A scripted host on loopback (the landed control server, media server and crypto session, speaking
// the wire protocol), recording stand-ins for the session's services, and a fixture that builds a
// client session on a fake window and fake decoders with a manual clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaServer.h"
#include "KelvarinPlatform/Fake/FakeSessionWindow.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin::test {

inline constexpr auto sessionWait = std::chrono::seconds(20);

// What a scripted host does, with knobs for what a test needs it to do wrong.
struct HostScript {
  std::string accessCode = "482913";
  std::string hostName = "Scripted Mac";
  // The platform the host's hello announces.
  std::string platform = "macOS";
  bool accept = true;  // a wrong proof is refused whatever this says
  std::optional<std::string> refusalReason;
  AccessMode grantedAccess = AccessMode::fullControl;
  std::optional<std::string> primaryMAC;
  // Announces 10-bit HDR10 in the verdict's capabilities.
  bool offersHDR10 = false;
  // Sent after the hello, before the challenge.
  std::vector<ControlMessage> beforeChallenge;
  // Sent after the challenge, before the verdict.
  std::vector<ControlMessage> beforeVerdict;
  // Takes each connection and closes it before a word.
  bool closeAtOnce = false;
  // Holds the verdict until `releaseVerdict()`.
  bool holdVerdict = false;
  bool answerPings = true;
  // Start the stream (streamInfo, videoConfig) when asked.
  bool answerStartStream = true;
  // Send media to the client's UDP flow once it said hello (false: hellos are heard, never answered).
  bool serveUDP = true;
  // What the stream start announces, when not the canned values.
  std::optional<StreamInfo> streamInfo;
  std::optional<VideoConfig> videoConfig;
  // Where the control and media ports listen.
  std::string bindAddress = "127.0.0.1";
  // Asks for the access code (false: takes any proof, as a host without verification does).
  bool requiresAccessCode = true;
  // Names its media port in its hello, as a host does.
  bool announceMediaPort = true;
};

class ScriptedHost {
 public:
  using Script = HostScript;

  explicit ScriptedHost(Script script = {}) : script_(std::move(script)) {
    server_ = ControlServer::create(0, script_.bindAddress);
    server_->onConnection = [this](const std::shared_ptr<ControlConnection>& connection) { adopt(connection); };
    server_->start();
    media_ = MediaServer::create(0, script_.bindAddress);
    media_->onDatagram = [this](ByteView datagram) { datagrams.add(Bytes(datagram.begin(), datagram.end())); };
    media_->start();
  }
  ~ScriptedHost() {
    server_->stop();
    media_->stop();
    if (auto c = connection()) c->close();
    // The connection lives on the server's queue and lets go of it once its socket work has ended. Wait
    // for that, so the queue's thread is joined here: left to end on its own, it could still be running
    // while the test program exits, and its thread-local crypto state would be reported as leaked.
    std::shared_ptr<SerialQueue> queue = server_->queue();
    {
      std::lock_guard guard(mutex_);
      connection_.reset();
      pendingVerdict_ = nullptr;
    }
    server_.reset();
    eventually([&] { return queue.use_count() == 1; });
  }

  std::uint16_t controlPort() const { return *server_->port(); }
  std::uint16_t mediaPort() const { return *media_->port(); }
  Script& script() { return script_; }
  // Changes the script on the queue that reads it, between connections (a host whose user changed its code).
  void rescript(const std::function<void(Script&)>& change) {
    server_->queue()->sync([&] { change(script_); });
  }

  std::shared_ptr<ControlConnection> connection() const {
    std::lock_guard guard(mutex_);
    return connection_;
  }
  std::shared_ptr<CryptoSession> crypto() const {
    std::lock_guard guard(mutex_);
    return crypto_;
  }
  int connectionCount() const { return connections_.load(); }
  // Connections that have ended (closed by either side, or failed).
  int endedConnectionCount() const { return ended_.load(); }
  std::uint32_t sessionID() const { return sessionID_.load(); }

  void send(const ControlMessage& message) {
    if (auto c = connection()) c->send(message);
  }
  bool verdictHeld() const {
    std::lock_guard guard(mutex_);
    return pendingVerdict_ != nullptr;
  }
  void releaseVerdict() {
    std::function<void()> pending;
    {
      std::lock_guard guard(mutex_);
      pending = std::exchange(pendingVerdict_, nullptr);
    }
    if (pending) pending();
  }
  // Ends the current connection from the host's side.
  void drop() {
    if (auto c = connection()) c->close();
  }
  // Ends the current connection and takes no more: a client tries to reconnect in vain.
  void goAway() { server_->stop(); }

  // The stream's description and decoder set-up, as a host sends them when the stream starts.
  static StreamInfo streamInfo() {
    return StreamInfo{.displayID = 7, .displayName = Text("Built-in Display"), .width = 1280, .height = 720,
                      .scaleFactor = 1, .frameRate = 30, .codec = VideoCodec::h264,
                      .colorMode = VideoColorMode::yuv420, .dynamicRange = VideoDynamicRange::sdr8,
                      .accessMode = AccessMode::fullControl, .activeViewerCount = 1};
  }
  static VideoConfig videoConfig() {
    VideoConfig c;
    c.codec = VideoCodec::h264;
    c.width = 1280;
    c.height = 720;
    c.nalUnitHeaderLength = 4;
    c.parameterSets = {{0x67, 0x4D, 0x00, 0x1F}, {0x68, 0xEE, 0x3C, 0x80}};
    c.frameRate = 30;
    return c;
  }
  // The packets of one video frame: by default one tiny IDR NAL unit, or a tiny delta.
  std::vector<Bytes> framePackets(std::uint32_t frameID, bool keyframe, std::optional<Bytes> payload = {}) {
    const Bytes frame = payload ? *payload
                                : keyframe ? Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84} : Bytes{0, 0, 0, 3, 0x41, 0x9A, 0x02};
    auto packets = VideoPacketizer().packetize(frame, frameID, keyframe, 1'000'000 + frameID * 33'000, sequence_,
                                               sessionID(), false, 0);
    sequence_ += static_cast<std::uint32_t>(packets.size());
    return packets;
  }
  void sendFrameOverUDP(std::uint32_t frameID, bool keyframe, const Bytes& payload) {
    for (const Bytes& packet : framePackets(frameID, keyframe, payload)) media_->sender()->send(packet);
  }
  // Frames inside the control connection, as a host does for a client whose UDP is blocked.
  void tunnelFrames(std::uint32_t firstID, int count) {
    for (int i = 0; i < count; ++i) {
      for (Bytes& packet : framePackets(firstID + static_cast<std::uint32_t>(i), i == 0)) {
        send(ControlMessage::mediaTunnel(std::move(packet)));
      }
    }
  }
  // Frames over the client's proven UDP flow, sealed with the session's media key.
  void sendFramesOverUDP(std::uint32_t firstID, int count) {
    for (int i = 0; i < count; ++i) {
      for (const Bytes& packet : framePackets(firstID + static_cast<std::uint32_t>(i), i == 0)) {
        media_->sender()->send(packet);
      }
    }
  }
  bool udpFlowReady() const { return media_->sender()->isReady(); }
  void resetSequence() { sequence_ = 0; }

  // Everything the client sent, in order, and every datagram that reached the media port.
  Recorder<ControlMessage> received;
  Recorder<Bytes> datagrams;

  std::vector<ControlMessage> receivedOfKind(ControlKind kind) const {
    std::vector<ControlMessage> matching;
    for (auto& m : received.values()) {
      if (m.kind() == kind) matching.push_back(m);
    }
    return matching;
  }
  std::size_t countOf(ControlKind kind) const { return receivedOfKind(kind).size(); }
  // The hellos that reached the media port.
  std::vector<std::string> udpHellos() const {
    std::vector<std::string> hellos;
    for (const Bytes& d : datagrams.values()) {
      const std::string text(d.begin(), d.end());
      if (text.rfind("KELVARIN-HELLO|", 0) == 0) hellos.push_back(text);
    }
    return hellos;
  }

 private:
  void adopt(const std::shared_ptr<ControlConnection>& connection) {
    auto crypto = std::make_shared<CryptoSession>(PeerRole::controlled);
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    {
      std::lock_guard guard(mutex_);
      connection_ = connection;
      crypto_ = crypto;
    }
    ++connections_;
    std::weak_ptr<ControlConnection> weak = connection;
    connection->onStateChange = [this, weak, crypto, nonce](const ControlChannel::State& state) {
      if (state.kind == ControlChannel::State::Case::cancelled || state.kind == ControlChannel::State::Case::failed) {
        ++ended_;
      }
      auto c = weak.lock();
      if (!c || state.kind != ControlChannel::State::Case::ready) return;
      if (script_.closeAtOnce) {
        c->close();
        return;
      }
      c->send(ControlMessage::hello(Hello{
          .role = PeerRole::controlled, .deviceName = script_.hostName, .platform = Text(script_.platform),
          .appVersion = Text("7.1.0"),
          .mediaPort = script_.announceMediaPort ? std::optional<std::uint16_t>(mediaPort()) : std::nullopt}));
      for (const auto& m : script_.beforeChallenge) c->send(m);
      c->send(ControlMessage::authChallenge(AuthChallenge{.nonce = nonce, .hostPublicKey = crypto->publicKeyData(),
                                                          .requiresAccessCode = script_.requiresAccessCode,
                                                          .hostDeviceName = script_.hostName}));
      for (const auto& m : script_.beforeVerdict) c->send(m);
    };
    connection->onMessage = [this, weak, crypto, nonce](const ControlMessage& message) {
      received.add(message);
      auto c = weak.lock();
      if (!c) return;
      switch (message.kind()) {
        case ControlKind::authResponse: answer(c, crypto, nonce, message.get<ControlKind::authResponse>()); break;
        case ControlKind::ping:
          if (script_.answerPings) {
            TimingProbe probe = message.get<ControlKind::ping>();
            probe.echoedAtMicros = probe.sentAtMicros;
            c->send(ControlMessage::pong(probe));
          }
          break;
        case ControlKind::startStream:
          if (script_.answerStartStream) {
            c->send(ControlMessage::streamInfo(script_.streamInfo.value_or(streamInfo())));
            c->send(ControlMessage::videoConfig(script_.videoConfig.value_or(videoConfig())));
          }
          break;
        default: break;
      }
    };
    connection->start();
  }

  void answer(const std::shared_ptr<ControlConnection>& c, const std::shared_ptr<CryptoSession>& crypto,
              const Bytes& nonce, const AuthResponse& response) {
    const bool proofHolds = CryptoSession::verifyAccessCodeProof(response.accessCodeProof, script_.accessCode, nonce,
                                                                 response.clientPublicKey, crypto->publicKeyData());
    const bool accepted = script_.accept && (proofHolds || !script_.requiresAccessCode);
    AuthResult result{.accepted = accepted, .grantedAccess = script_.grantedAccess,
                      .sessionID = accepted ? CryptoSession::generateSessionID() : 0};
    if (script_.primaryMAC) result.hostCapabilities.primaryMACAddress = *script_.primaryMAC;
    result.hostCapabilities.codecs = {VideoCodec::h264};
    result.hostCapabilities.supportsHDR10 = script_.offersHDR10;
    std::function<void()> verdict;
    if (!accepted) {
      result.reason = script_.refusalReason ? *script_.refusalReason : std::string("访问码错误");
      verdict = [c, result] { c->send(ControlMessage::authResult(result)); };
    } else {
      crypto->establish(response.clientPublicKey, nonce, result.sessionID);
      sessionID_ = result.sessionID;
      if (script_.serveUDP) media_->setCryptoSession(crypto, std::string("127.0.0.1"));
      verdict = [c, crypto, result] { c->sendPlaintextThenEnableEncryption(ControlMessage::authResult(result), crypto); };
    }
    if (script_.holdVerdict) {
      std::lock_guard guard(mutex_);
      pendingVerdict_ = verdict;
    } else {
      verdict();
    }
  }

  Script script_;
  std::shared_ptr<ControlServer> server_;
  std::shared_ptr<MediaServer> media_;
  mutable std::mutex mutex_;
  std::shared_ptr<ControlConnection> connection_;
  std::shared_ptr<CryptoSession> crypto_;
  std::function<void()> pendingVerdict_;
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<std::uint32_t> sessionID_{0};
  std::uint32_t sequence_ = 0;
};

// Services that remember what the session asked of them.
struct RecordingClipboard final : ClientClipboardSyncService {
  void applyRemote(const ClipboardPayload& payload) override { applied.add(payload); }
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool value) override { enabled = value; }
  void pushCurrentClipboard() override {}
  void start() override { ++starts; }
  void stop() override {}
  Recorder<ClipboardPayload> applied;
  std::atomic<bool> enabled{true};
  std::atomic<int> starts{0};
};

struct RecordingFileTransfer final : ClientFileTransferManagerService {
  void cancel(const std::string&, bool) override {}
  void clearCompleted() override {}
  void handleOffer(const FileTransferOffer& offer) override { offers.add(offer); }
  void handleAccept(const FileTransferAccept&) override {}
  void handleChunk(const FileTransferChunk&) override {}
  void handleComplete(const FileTransferComplete&) override {}
  void handleCancel(const FileTransferCancel&) override {}
  void pauseAllForReconnect() override {}
  std::vector<std::string> sendURL(const std::filesystem::path& path) override {
    sent.add(path.string());
    return {};
  }
  std::filesystem::path downloadDirectory() const override { return "/tmp/kelvarin-test-downloads"; }
  Recorder<FileTransferOffer> offers;
  Recorder<std::string> sent;
};

struct RecordingAudioPlayer final : RemoteAudioPlayerService {
  void configure(const AudioConfig& config) override { configs.add(config); }
  void enqueue(ByteView) override {}
  bool isMuted() const override { return muted; }
  void setMuted(bool value) override { muted = value; }
  void stop() override {}
  Recorder<AudioConfig> configs;
  std::atomic<bool> muted{false};
};

// One client session on a fake window and fake decoders, on a "main" queue of its own, with time
// moved by the test.
class SessionFixture {
 public:
  SessionFixture() { services = NullClientServices::make(); services.clipboard = clipboard; services.fileTransfer = files;
                     services.audioPlayer = audio; }
  ~SessionFixture() { close(); }

  ClientOptions optionsFor(const ScriptedHost& host) const {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.controlPort = host.controlPort();
    o.mediaPort = host.mediaPort();
    o.accessCode = "482913";
    o.enableAudio = false;
    o.frameRate = 30;
    return o;
  }

  void start(const ClientOptions& options, bool connect = true) {
    main->sync([&] {
      ClientSessionEnvironment environment;
      environment.mainQueue = main;
      environment.scheduler = &scheduler;
      environment.decoderFactory = &decoders;
      environment.makeWindow = [this](const std::string&, int, int) {
        auto made = std::make_unique<platform::FakeSessionWindow>();
        window = made.get();
        return std::unique_ptr<platform::SessionWindow>(std::move(made));
      };
      environment.services = services;
      environment.deviceName = "test-client";
      session = ClientSession::create(options, std::move(environment));
      // Every phase the HUD showed, in order: before each change the phase in force is noted, so a
      // phase is seen as soon as anything changes after it.
      session->hudState().objectWillChange = [this] { notePhase(); };
      if (connect) session->connect();
    });
  }

  void close() {
    if (!session) return;
    const std::weak_ptr<ClientSession> weak = session;
    main->sync([&] {
      session->closeWindow();
      session.reset();
    });
    // Work already running on another queue may hold the session a moment longer and post to the main
    // queue; that work uses this fixture's scheduler and services, so wait until the session is gone.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, sessionWait));
    // So can a switch of decoders on the decoder's own queue, which reads this fixture's decoder factory.
    EXPECT_TRUE(DispatchQueue::settleAll(sessionWait));
    main->sync([] {});
  }

  // Reads on the main queue.
  template <class F>
  auto onMain(F&& read) {
    decltype(read()) value{};
    main->sync([&] { value = read(); });
    return value;
  }
  ClientSessionPhase phase() { return onMain([&] { return session->hudState().phase(); }); }
  bool waitForPhase(const ClientSessionPhase& wanted, std::chrono::milliseconds limit = sessionWait) {
    return eventually([&] { return phase() == wanted; }, limit);
  }
  std::vector<ClientSessionPhase> phaseHistory() {
    main->sync([&] { notePhase(); });
    std::lock_guard guard(phasesLock);
    return phases;
  }
  // On the main queue.
  void notePhase() {
    if (!session) return;
    const ClientSessionPhase phase = session->hudState().phase();
    std::lock_guard guard(phasesLock);
    if (phases.empty() || !(phases.back() == phase)) phases.push_back(phase);
  }

  std::shared_ptr<DispatchQueue> main = std::make_shared<DispatchQueue>("test.main");
  ManualTaskScheduler scheduler;
  platform::FakeVideoDecoderFactory decoders;
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingFileTransfer> files = std::make_shared<RecordingFileTransfer>();
  std::shared_ptr<RecordingAudioPlayer> audio = std::make_shared<RecordingAudioPlayer>();
  ClientServices services;
  platform::FakeSessionWindow* window = nullptr;
  std::shared_ptr<ClientSession> session;
  std::mutex phasesLock;
  std::vector<ClientSessionPhase> phases;
};

inline void PrintTo(const ClientSessionPhase& phase, std::ostream* out) { *out << toString(phase); }

}  // namespace kelvarin::test

namespace kelvarin {
inline void PrintTo(const ClientSessionPhase& phase, std::ostream* out) { *out << toString(phase); }
}  // namespace kelvarin
