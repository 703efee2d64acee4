// kelvarin-host registered at the test relay, receiving files from a controller that logs in through the
// relay again and again and leaves every file unfinished: the relay's controllers together take one peer's
// bound of partial files, so a controller on its own address can still send a new file, and a partial
// file still resumes through the relay in any of its sessions. A file sent through the relay as fast as the
// relay takes it arrives whole: the host holds back reading rather than end the sender.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "Relay/RelayTestSupport.h"
#include "UnfinishedFiles.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kRelayFilesCode = "314159";

// The host registered at the test relay (over TLS), with its control port and device code.
class HostRelayFilesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    deviceCode = waitForRelayDeviceID(host);
    ASSERT_FALSE(deviceCode.empty());
  }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::TestRelay relay{relayOptions()};
  const RelayEndpointSpec endpoint = relay.endpoint(RelayTransportMode::tls);
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kRelayFilesCode, {"--relay", endpoint.urlString()}),
                   desktop.display()};
  HostPorts ports;
  std::string deviceCode;
};

TEST_F(HostRelayFilesProgramTest, RelaySessionsShareOneControllersBoundOfUnfinishedFiles) {

  // The owner, on its own address with full control, is logged in throughout.
  ScriptedController owner(ports.control, {.accessCode = kRelayFilesCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
  const auto ownerIn = owner.waitFor(Kind::authResult);
  ASSERT_TRUE(ownerIn && ownerIn->get<Kind::authResult>().accepted);

  // One controller logs in through the relay four times, and in each session leaves 64 files of 1 kB a
  // byte short (each session names files of its own).
  constexpr int sessions = 4, perSession = 64;
  std::vector<std::unique_ptr<ScriptedController>> farSessions;
  int kept = 0, refused = 0;
  for (int s = 0; s < sessions; ++s) {
    auto client = RelayClient::create(endpoint, PeerRole::controller, std::nullopt, false);
    client->configureAsController(deviceCode, "Far");
    auto far = std::make_unique<ScriptedController>(std::move(client),
                                                    ScriptedController::Answer{.accessCode = kRelayFilesCode, .deviceName = "Far"});
    const auto in = far->waitFor(Kind::authResult);
    ASSERT_TRUE(in && in->get<Kind::authResult>().accepted) << s;
    const auto outcome = leaveFilesUnfinished([&](const ControlMessage& message) { far->send(message); },
                                              [&] { return far->messages.values(); }, perSession, 1'000, s * perSession);
    EXPECT_EQ(outcome.unanswered, 0) << s;
    for (const auto& reason : outcome.refusals) EXPECT_EQ(reason, FileTransferManager::partialFilesFullReason);
    kept += outcome.accepted;
    refused += outcome.refused;
    farSessions.push_back(std::move(far));
  }

  // The owner sends a new file.
  const std::string content = "from the owner\n";
  const Bytes bytes(content.begin(), content.end());
  owner.send(ControlMessage::fileOffer({.transferID = Text("OWNER-1"),
                                        .fileName = Text("owner.txt"),
                                        .fileSize = bytes.size(),
                                        .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(bytes))),
                                        .chunkSize = 65'536}));
  const auto answer = fileAnswer([&] { return owner.messages.values(); }, Kind::fileAccept, "OWNER-1");
  ASSERT_TRUE(answer);
  const auto& accept = answer->get<Kind::fileAccept>();
  std::printf("relay sessions: %d files left unfinished, %d refused; the owner's new file %s\n", kept, refused,
              accept.accepted ? "accepted" : ("refused: " + accept.reason.value_or(Text()).str()).c_str());
  EXPECT_EQ(kept, perSession) << "the relay's sessions count as one controller";
  ASSERT_TRUE(accept.accepted) << accept.reason.value_or(Text()).str();
  owner.send(ControlMessage::fileChunk({.transferID = Text("OWNER-1"), .offset = 0, .data = bytes, .isLast = true}));
  const auto done = fileAnswer([&] { return owner.messages.values(); }, Kind::fileComplete, "OWNER-1");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success);

  // The last relay session resumes a file the first one left, though the relay is at its bound.
  auto& last = *farSessions.back();
  last.send(ControlMessage::fileOffer(unfinishedFileOffer(0, 1'000, "AGAIN-0")));
  const auto resumed = fileAnswer([&] { return last.messages.values(); }, Kind::fileAccept, "AGAIN-0");
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->get<Kind::fileAccept>().accepted) << resumed->get<Kind::fileAccept>().reason.value_or(Text()).str();
  EXPECT_EQ(resumed->get<Kind::fileAccept>().resumeOffset, 999u);
}

TEST_F(HostRelayFilesProgramTest, AFileSentAsFastAsTheRelayTakesItArrivesWhole) {
  auto client = RelayClient::create(endpoint, PeerRole::controller, std::nullopt, false);
  client->configureAsController(deviceCode, "Sender");
  ScriptedController sender(std::move(client), {.accessCode = kRelayFilesCode, .deviceName = "Sender"});
  const auto in = sender.waitFor(Kind::authResult);
  ASSERT_TRUE(in && in->get<Kind::authResult>().accepted);

  // 32 MiB in pieces of 64 KiB, each handed to the client as soon as it has room for it.
  constexpr std::size_t kPiece = 65'536, kPieces = 512;
  Bytes file(kPiece * kPieces);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  sender.send(ControlMessage::fileOffer({.transferID = Text("BURST-1"),
                                         .fileName = Text("burst.bin"),
                                         .fileSize = file.size(),
                                         .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(file))),
                                         .chunkSize = kPiece}));
  const auto accept = fileAnswer([&] { return sender.messages.values(); }, Kind::fileAccept, "BURST-1");
  ASSERT_TRUE(accept && accept->get<Kind::fileAccept>().accepted);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPieces; ++i) {
    while (sender.relayClient->queuedSendBytes() > 8 * 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sender.send(ControlMessage::fileChunk({.transferID = Text("BURST-1"),
                                           .offset = i * kPiece,
                                           .data = Bytes(file.begin() + static_cast<std::ptrdiff_t>(i * kPiece),
                                                         file.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPiece)),
                                           .isLast = i + 1 == kPieces}));
  }
  const auto done = fileAnswer([&] { return sender.messages.values(); }, Kind::fileComplete, "BURST-1",
                               std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("32 MiB through the relay in %.1f s\n", seconds);
  ASSERT_TRUE(done) << host.text(Stream::out);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success) << done->get<Kind::fileComplete>().error.value_or(Text()).str();
  EXPECT_EQ(host.countLines(Stream::out, R"(viewer 'Sender' removed .*)"), 0u) << host.text(Stream::out);
}

}  // namespace
}  // namespace kelvarin::test
