// The agent with the real session-service adapters: received files in a scratch download folder, the
// clipboard fan-out, and what happens to a leaving viewer's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Host/HostAgentTestSupport.h"
#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinHost/HostSessionServices.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
namespace fs = std::filesystem;

// A clipboard whose local changes the test makes.
class HandClipboard final : public ClipboardSyncService {
 public:
  void start() override {}
  void stop() override {}
  void applyRemote(const ClipboardPayload& payload) override { applied.add(payload); }
  bool isEnabled() const override { return true; }
  void setEnabled(bool) override {}
  Recorder<ClipboardPayload> applied;
};

class HostSessionServicesTest : public HostAgentFixture {
 protected:
  void SetUp() override {
    HostAgentFixture::SetUp();
    downloads = folder / "downloads";
    manager = FileTransferManager::create(downloads);
    services.fileTransfer = makeFileTransferService(manager);
    services.clipboard = clipboard;
  }

  fs::path downloads;
  std::shared_ptr<FileTransferManager> manager;
  std::shared_ptr<HandClipboard> clipboard = std::make_shared<HandClipboard>();
};

using ::kelvarin::testing::readWholeFile;

TEST_F(HostSessionServicesTest, ThisMachinesClipboardGoesOnlyToViewersWithControl) {
  start(loopbackOptions());
  auto controller = admitted(AccessMode::fullControl, "Controller");
  auto watcher = admitted(AccessMode::viewOnly, "Watcher");

  clipboard->onLocalClipboardChange(ClipboardPayload{.kind = ClipboardKind::text, .text = Text("copied here")});
  const auto received = controller->waitFor(Kind::clipboard);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->get<Kind::clipboard>().text, Text("copied here"));
  // The watcher's connection carries its answer after anything sent to it before.
  watcher->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(watcher->waitFor(Kind::pong));
  EXPECT_EQ(watcher->count(Kind::clipboard), 0u);

  // A view-only viewer cannot write this machine's clipboard either.
  watcher->send(ControlMessage::clipboard({.kind = ClipboardKind::text, .text = Text("from the watcher")}));
  controller->send(ControlMessage::clipboard({.kind = ClipboardKind::text, .text = Text("from the controller")}));
  ASSERT_TRUE(clipboard->applied.waitForCount(1, hostWait));
  watcher->send(ControlMessage::ping({.sequence = 2}));
  ASSERT_TRUE(watcher->waitFor(Kind::pong, 1));
  ASSERT_EQ(clipboard->applied.size(), 1u);
  EXPECT_EQ(clipboard->applied.values()[0].text, Text("from the controller"));
}

TEST_F(HostSessionServicesTest, AViewerThatLeavesMidFileLeavesAResumableFileForTheNextOne) {
  start(loopbackOptions());
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const Bytes bytes(content.begin(), content.end());
  // The ID is not plain ASCII (an "e" and a combining accent): the job is found by it exactly as sent.
  const std::string firstID = "T-1-e\u0301";
  const FileTransferOffer offer{.transferID = Text(firstID), .fileName = Text("notes.bin"),
                                .fileSize = bytes.size(), .sha256Hex = Text(crypto::lowercaseHex(crypto::sha256(bytes))),
                                .chunkSize = 65'536};
  auto chunk = [&](std::string id, std::size_t offset, std::size_t size) {
    return ControlMessage::fileChunk({.transferID = Text(std::move(id)), .offset = offset,
                                      .data = Bytes(bytes.begin() + offset, bytes.begin() + offset + size),
                                      .isLast = offset + size == bytes.size()});
  };

  auto first = admitted(AccessMode::fullControl, "First");
  first->send(ControlMessage::fileOffer(offer));
  const auto accepted = first->waitFor(Kind::fileAccept);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(accepted->get<Kind::fileAccept>().resumeOffset, 0u);
  first->send(chunk(firstID, 0, 65'536));
  first->send(chunk(firstID, 65'536, 65'536));
  // Written on the manager's own queue: wait for the partial file to hold both.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator(downloads)) {
          if (entry.path().extension() == ".part" && entry.file_size() == 131'072) return true;
        }
        return false;
      },
      hostWait));
  first.reset();
  ASSERT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  // Its job is closed at once, not left holding the file until someone offers it again.
  EXPECT_TRUE(eventually(
      [&] {
        const auto items = manager->snapshot();
        return items.size() == 1 && items[0].status == TransferStatus::cancelled;
      },
      hostWait));

  // The same controller, back as a new viewer under another device name, offers the file under a new ID
  // and continues where it stopped: the partial file is its address's, whatever name it gives.
  auto second = admitted(AccessMode::fullControl, "First, renamed");
  FileTransferOffer again = offer;
  again.transferID = Text("T-2");
  second->send(ControlMessage::fileOffer(again));
  const auto resumed = second->waitFor(Kind::fileAccept);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(resumed->get<Kind::fileAccept>().resumeOffset, 131'072u);
  second->send(chunk("T-2", 131'072, bytes.size() - 131'072));
  const auto done = second->waitFor(Kind::fileComplete);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success) << done->get<Kind::fileComplete>().error.value_or(Text()).str();
  EXPECT_EQ(readWholeFile(downloads / "notes.bin"), content);
}

}  // namespace
}  // namespace kelvarin::test
