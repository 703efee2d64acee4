#pragma once

// The agent over loopback: real control and media servers on 127.0.0.1 with port 0, a fake desktop
// (screen, input, encoders), recording services where a test looks at what the agent asked of them,
// and a scripted controller made of the landed ControlConnection and CryptoSession.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin::test {

inline constexpr auto hostWait = std::chrono::seconds(20);

// Plays the controller's microphone into a list.
class RecordingReverseMic final : public ReverseMicReceiverService {
 public:
  void configure(const AudioConfig&) override {}
  void enqueue(ByteView payload) override { payloads.add(Bytes(payload.begin(), payload.end())); }
  void stop() override {}
  Recorder<Bytes> payloads;
};

// Remembers every file message and answers each offer at once with an acceptance for that transfer.
class RecordingFileTransfer final : public FileTransferManagerService {
 public:
  void handleOffer(const FileTransferOffer& offer) override {
    handled.add("offer " + offer.transferID.str());
    if (onSendMessage) {
      onSendMessage(ControlMessage::fileAccept({.transferID = offer.transferID, .accepted = true, .resumeOffset = 0}));
    }
  }
  void handleAccept(const FileTransferAccept& m) override { handled.add("accept " + m.transferID.str()); }
  void handleChunk(const FileTransferChunk& m) override { handled.add("chunk " + m.transferID.str()); }
  void handleComplete(const FileTransferComplete& m) override { handled.add("complete " + m.transferID.str()); }
  void handleCancel(const FileTransferCancel& m) override { handled.add("cancel " + m.transferID.str()); }
  void cancel(const std::string&, bool) override {}
  std::string downloadDirectory() const override { return {}; }
  Recorder<std::string> handled;
};

class CountingPowerAssertion final : public PowerAssertionManagerService {
 public:
  void acquire(const std::string&) override { ++acquired; }
  void release() override { ++released; }
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
};

// Holds the approval question until the test answers it.
class ScriptedApproval final : public HostMenuBarControllerService {
 public:
  void promptApproval(const std::string& peerName, const std::string&, const std::string&, AccessMode, std::size_t,
                      std::function<void(std::optional<AccessMode>)> completion) override {
    {
      std::lock_guard guard(mutex_);
      pending_ = std::move(completion);
    }
    asked.add(peerName);
  }
  std::function<void(std::optional<AccessMode>)> takePending() {
    std::lock_guard guard(mutex_);
    return std::exchange(pending_, nullptr);
  }
  Recorder<std::string> asked;

 private:
  std::mutex mutex_;
  std::function<void(std::optional<AccessMode>)> pending_;
};

// A controller speaking the protocol over a real connection: greets, answers the challenge with a proof
// of the code it was given, and turns encryption on when it is accepted, as the client program does.
class ScriptedController {
 public:
  struct Answer {
    std::string accessCode;
    AccessMode requestedAccess = AccessMode::fullControl;
    std::string deviceName = "Scripted Controller";
    std::optional<Bytes> clientPublicKey;  // another key than this controller's own
    bool automatic = true;                 // answer the challenge as soon as it arrives
  };

  ScriptedController(std::uint16_t port, Answer answer) : answer_(std::move(answer)) {
    connection = ControlConnection::outgoing("127.0.0.1", port);
    connection->onStateChange = [this](const ControlConnection::State& state) { states.add(state); };
    connection->onMessage = [this](const ControlMessage& message) { received(message); };
    connection->start();
  }
  ~ScriptedController() {
    // The callbacks point at this object: gone before it is.
    connection->queue()->sync([this] {
      connection->onMessage = nullptr;
      connection->onStateChange = nullptr;
      connection->close();
    });
  }

  void send(const ControlMessage& message) { connection->send(message); }
  // Sends the authentication answer for the challenge received (a second call sends another one).
  void answerChallenge(const std::string& code) {
    const AuthChallenge challenge = *this->challenge();
    const Bytes key = answer_.clientPublicKey.value_or(crypto->publicKeyData());
    const Bytes proof = CryptoSession::computeAccessCodeProof(code, challenge.nonce, key, challenge.hostPublicKey);
    send(ControlMessage::authResponse({.clientPublicKey = key,
                                       .accessCodeProof = proof,
                                       .requestedAccess = answer_.requestedAccess,
                                       .deviceName = Text(answer_.deviceName),
                                       .platform = Text("Linux"),
                                       .capabilities = ViewerSession::placeholderCapabilities()}));
  }

  std::optional<AuthChallenge> challenge() const {
    std::lock_guard guard(mutex_);
    return challenge_;
  }
  // Waits for a message of this kind; the first one that arrived.
  std::optional<ControlMessage> waitFor(ControlKind kind, std::size_t index = 0) {
    std::optional<ControlMessage> found;
    eventually(
        [&] {
          std::size_t seen = 0;
          for (const auto& message : messages.values()) {
            if (message.kind() == kind && seen++ == index) {
              found = message;
              return true;
            }
          }
          return false;
        },
        hostWait);
    return found;
  }
  std::size_t count(ControlKind kind) const {
    std::size_t n = 0;
    for (const auto& message : messages.values()) n += message.kind() == kind;
    return n;
  }
  bool waitForEnd() {
    return eventually(
        [&] {
          for (const auto& state : states.values()) {
            if (state.kind == ControlConnection::State::Case::cancelled || state.isFailed()) return true;
          }
          return false;
        },
        hostWait);
  }
  bool ended() const {
    for (const auto& state : states.values()) {
      if (state.kind == ControlConnection::State::Case::cancelled || state.isFailed()) return true;
    }
    return false;
  }
  bool encrypted() const { return crypto->isEstablished(); }

  std::shared_ptr<ControlConnection> connection;
  std::shared_ptr<CryptoSession> crypto = std::make_shared<CryptoSession>(PeerRole::controller);
  Recorder<ControlMessage> messages;
  Recorder<ControlConnection::State> states;

 private:
  void received(const ControlMessage& message) {
    if (message.kind() == ControlKind::authChallenge) {
      {
        std::lock_guard guard(mutex_);
        challenge_ = message.get<ControlKind::authChallenge>();
      }
      messages.add(message);
      if (answer_.automatic) answerChallenge(answer_.accessCode);
      return;
    }
    if (message.kind() == ControlKind::authResult) {
      const auto& result = message.get<ControlKind::authResult>();
      const auto challenge = this->challenge();
      if (result.accepted && challenge) {
        // Before the next frame is read: everything after the result is sealed.
        crypto->establish(challenge->hostPublicKey, challenge->nonce, result.sessionID);
        connection->enableEncryption(crypto);
      }
    }
    messages.add(message);
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::optional<AuthChallenge> challenge_;
};

// The agent on a fake desktop, its servers on loopback, its main queue a thread of its own.
class HostAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvarin-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    screen.setDisplays({{.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true}});
    input.displays[1] = {0, 0, 1280, 720};
    services = makeNullHostServices();
    services.reverseMic = reverseMic;
    services.fileTransfer = fileTransfer;
    services.powerAssertion = power;
  }
  void TearDown() override {
    if (agent) {
      mainQueue.sync([&] { agent->stop(); });
      agent.reset();
    }
    std::filesystem::remove_all(folder);
  }

  static HostOptions loopbackOptions() {
    HostOptions options;
    options.bindAddress = "127.0.0.1";
    options.controlPort = 0;
    options.mediaPort = 0;
    options.accessCode = "246810";
    options.headless = true;
    options.enableAudio = false;
    return options;
  }

  void start(HostOptions options, std::shared_ptr<HostMenuBarControllerService> menuBar = nullptr) {
    HostAgent::Environment environment;
    environment.mainQueue = &mainQueue;
    environment.clock = &clock;
    environment.screenSource = &screen;
    environment.inputSink = &input;
    environment.encoderFactory = &encoders;
    environment.services = services;
    environment.menuBarController = std::move(menuBar);
    environment.settingsPath = folder / "Kelvarin" / "host-settings.json";
    environment.network = {.defaultSafeBindAddress = [] { return std::string("127.0.0.1"); },
                           .primaryMACAddress = [] { return std::optional<std::string>("02:00:00:00:00:01"); },
                           .hostName = [] { return std::string("test-host"); }};
    agent = HostAgent::create(std::move(options), std::move(environment));
    agent->onExitRequested = [this](int status) { exits.add(status); };
    mainQueue.sync([&] { agent->run(); });
  }

  std::uint16_t controlPort() const { return agent->controlPort().value(); }
  std::uint16_t mediaPort() const { return agent->mediaPort().value(); }

  std::unique_ptr<ScriptedController> connect(ScriptedController::Answer answer) {
    return std::make_unique<ScriptedController>(controlPort(), std::move(answer));
  }
  // A controller with the right code, admitted.
  std::unique_ptr<ScriptedController> admitted(AccessMode access = AccessMode::fullControl,
                                               std::string name = "Scripted Controller") {
    auto controller = connect({.accessCode = agent->accessCode(), .requestedAccess = access, .deviceName = name});
    const auto result = controller->waitFor(ControlKind::authResult);
    EXPECT_TRUE(result && result->get<ControlKind::authResult>().accepted);
    return controller;
  }
  std::size_t sessionCount() const { return agent->allSessions().size(); }

  std::filesystem::path folder;
  DispatchQueue mainQueue{"test.host.main"};
  ManualClock clock{5'000'000'000};
  platform::FakeScreenSource screen;
  platform::FakeInputSink input;
  platform::FakeVideoEncoderFactory encoders;
  std::shared_ptr<RecordingReverseMic> reverseMic = std::make_shared<RecordingReverseMic>();
  std::shared_ptr<RecordingFileTransfer> fileTransfer = std::make_shared<RecordingFileTransfer>();
  std::shared_ptr<CountingPowerAssertion> power = std::make_shared<CountingPowerAssertion>();
  HostServices services;
  Recorder<int> exits;
  std::shared_ptr<HostAgent> agent;
};

}  // namespace kelvarin::test
