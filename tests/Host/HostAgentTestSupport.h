#pragma once

// The agent over loopback: real control and media servers on 127.0.0.1 with port 0, a fake desktop
// (screen, input, encoders), recording services where a test looks at what the agent asked of them,
// and a scripted controller made of the landed ControlConnection and CryptoSession.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/TransportTestSupport.h"
#include "Support/Eventually.h"
#include "Host/ScriptedController.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin::test {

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
      // Nothing keeps the agent (and its threads, which use this fixture's clock) alive.
      EXPECT_TRUE(releaseHere(agent, hostWait));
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

  // The fake desktop and this fixture's services, with the settings file at `settingsPath`.
  HostAgent::Environment environment(const std::filesystem::path& settingsPath) {
    HostAgent::Environment environment;
    environment.mainQueue = &mainQueue;
    environment.clock = &clock;
    environment.screenSource = &screen;
    environment.audioSource = audioSource;
    environment.inputSink = &input;
    environment.encoderFactory = &encoders;
    environment.services = services;
    environment.settingsPath = settingsPath;
    environment.network = {.defaultSafeBindAddress = [] { return std::string("127.0.0.1"); },
                           .primaryMACAddress = [] { return std::optional<std::string>("02:00:00:00:00:01"); },
                           .hostName = [] { return std::string("test-host"); }};
    environment.waitingLogins = waitingLogins;
    environment.waitingRelayLogins = waitingRelayLogins;
    return environment;
  }

  void start(HostOptions options, std::shared_ptr<HostMenuBarControllerService> menuBar = nullptr) {
    auto environment = this->environment(folder / "Kelvarin" / "host-settings.json");
    environment.menuBarController = std::move(menuBar);
    agent = HostAgent::create(std::move(options), std::move(environment));
    agent->onExitRequested = [this](int status) { exits.add(status); };
    mainQueue.sync([&] { agent->run(); });
  }

  // A windowed host whose settings ask the person at this machine to let each controller in; the prompt is the
  // returned stand-in's to answer.
  std::shared_ptr<ScriptedApproval> startAskingForApproval() {
    std::filesystem::create_directories(folder / "Kelvarin");
    std::ofstream(folder / "Kelvarin" / "host-settings.json") << R"({"requireConfirmation":true})";
    auto approval = std::make_shared<ScriptedApproval>();
    HostOptions options = loopbackOptions();
    options.headless = false;
    start(options, approval);
    return approval;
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
  // How many logins may wait, direct and through the relay; absent: the host's own choice.
  std::optional<std::size_t> waitingLogins;
  std::optional<std::size_t> waitingRelayLogins;
  DispatchQueue mainQueue{"test.host.main"};
  ManualClock clock{5'000'000'000};
  platform::FakeScreenSource screen;
  platform::SystemAudioSource* audioSource = nullptr;  // none: the host has no system audio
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
