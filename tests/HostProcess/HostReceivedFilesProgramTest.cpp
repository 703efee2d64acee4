// kelvarin-host receiving files from controllers that do not play fair: one that leaves file after file
// unfinished must not fill the disk with partial files, and one that holds many transfers open must not
// keep another controller from sending.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinCore/CryptoSession.h"
#include "UnfinishedFiles.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kFilesCode = "662607";

class HostReceivedFilesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kFilesCode), desktop.display());
    ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    const auto folder = host->waitForLine(Stream::out, "received files go to (.+)", kHostLineLimit);
    ASSERT_TRUE(folder) << host->text(Stream::out);
    downloads = (*folder)[1];
  }

  std::unique_ptr<ScriptedController> controller(const std::string& name) {
    auto made = std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kFilesCode, .deviceName = name});
    const auto result = made->waitFor(Kind::authResult);
    EXPECT_TRUE(result && result->get<Kind::authResult>().accepted) << host->text(Stream::out);
    return made;
  }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::unique_ptr<HostProgram> host;
  HostPorts ports;
  std::filesystem::path downloads;
};

TEST_F(HostReceivedFilesProgramTest, FilesLeftUnfinishedTakeABoundedShareOfTheDiskAndStillResume) {
  auto mallory = controller("Mallory");
  const auto send = [&](const ControlMessage& message) { mallory->send(message); };
  const auto received = [&] { return mallory->messages.values(); };

  // Two hundred files of 100 kB, each ended a byte short: without a bound every one leaves a partial file
  // and its metadata (400 files, 20 MB).
  const auto outcome = leaveFilesUnfinished(send, received, 200, 100'000);
  EXPECT_EQ(outcome.unanswered, 0);
  const auto left = partialFilesUnder(downloads);
  EXPECT_LE(left.files, 2 * 64) << "partial files and their metadata";
  EXPECT_LE(left.bytes, 64u * 100'000 + 64u * 4'096) << "bytes they hold";
  EXPECT_LE(outcome.accepted, 64);
  EXPECT_GE(outcome.refused, 200 - 64);
  for (const auto& reason : outcome.refusals) EXPECT_EQ(reason, FileTransferManager::partialFilesFullReason);

  // What was kept still resumes: the first file, offered again, continues from its last byte and ends.
  const FileTransferOffer again = unfinishedFileOffer(0, 100'000, "AGAIN-0");
  mallory->send(ControlMessage::fileOffer(again));
  const auto resumed = fileAnswer(received, Kind::fileAccept, "AGAIN-0");
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->get<Kind::fileAccept>().accepted) << resumed->get<Kind::fileAccept>().reason.value_or(Text()).str();
  EXPECT_EQ(resumed->get<Kind::fileAccept>().resumeOffset, 99'999u);
  mallory->send(ControlMessage::fileChunk({.transferID = Text("AGAIN-0"), .offset = 99'999, .data = Bytes{0x5A}, .isLast = true}));
  const auto done = fileAnswer(received, Kind::fileComplete, "AGAIN-0");
  ASSERT_TRUE(done);
  // The made-up digest does not match what arrived, so the file is refused, and its partial file goes.
  EXPECT_EQ(done->get<Kind::fileComplete>().error, Text("SHA-256 checksum mismatch"));
  EXPECT_LT(partialFilesUnder(downloads).files, left.files);
  EXPECT_EQ(host->waitForExit(std::chrono::milliseconds(0)), std::nullopt) << "the host is still running";
}

TEST_F(HostReceivedFilesProgramTest, AControllerHoldingEveryTransferOpenLeavesRoomForAnother) {
  auto hog = controller("Hog");
  for (int i = 0; i < 16; ++i) {
    hog->send(ControlMessage::fileOffer(unfinishedFileOffer(i, 1'000'000, "HOG-" + std::to_string(i))));
  }
  const auto hogMessages = [&] { return hog->messages.values(); };
  for (int i = 0; i < 16; ++i) {
    const auto answer = fileAnswer(hogMessages, Kind::fileAccept, "HOG-" + std::to_string(i));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->get<Kind::fileAccept>().accepted) << "alone, a controller may hold all sixteen: " << i;
  }

  // Another controller sends three files at once, as the client program does, while the first holds its
  // sixteen open and idle.
  auto other = controller("Other");
  const auto otherMessages = [&] { return other->messages.values(); };
  const std::string content = "a short note\n";
  const Bytes bytes(content.begin(), content.end());
  for (int i = 0; i < 3; ++i) {
    other->send(ControlMessage::fileOffer({.transferID = Text("OTHER-" + std::to_string(i)),
                                           .fileName = Text("note-" + std::to_string(i) + ".txt"),
                                           .fileSize = bytes.size(),
                                           .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(bytes))),
                                           .chunkSize = 65'536}));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "OTHER-" + std::to_string(i);
    const auto answer = fileAnswer(otherMessages, Kind::fileAccept, id);
    ASSERT_TRUE(answer) << id;
    ASSERT_TRUE(answer->get<Kind::fileAccept>().accepted) << id << ": " << answer->get<Kind::fileAccept>().reason.value_or(Text()).str();
    other->send(ControlMessage::fileChunk({.transferID = Text(id), .offset = 0, .data = bytes, .isLast = true}));
    const auto done = fileAnswer(otherMessages, Kind::fileComplete, id);
    ASSERT_TRUE(done) << id;
    EXPECT_TRUE(done->get<Kind::fileComplete>().success) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(downloads / "note-2.txt"));

  // The hog was told which of its transfers made room, and may offer them again later.
  ASSERT_TRUE(eventually([&] { return hog->count(Kind::fileComplete) >= 3; }, hostWait));
  for (const auto& message : hog->messages.values()) {
    if (message.kind() != Kind::fileComplete) continue;
    EXPECT_FALSE(message.get<Kind::fileComplete>().success);
    EXPECT_EQ(message.get<Kind::fileComplete>().error, Text(std::string(FileTransferManager::tooManyTransfersReason)));
  }
  EXPECT_EQ(hog->count(Kind::fileComplete), 3u);
}

}  // namespace
}  // namespace kelvarin::test
