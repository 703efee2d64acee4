// The session with the real clipboard and file-transfer components behind its service seams, against a
// scripted host: what the session hands them and what they send through it.

#include <gtest/gtest.h>

#include <fstream>

#include "Client/ClientTestSupport.h"
#include "KelvarinClient/ClientSessionServices.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinPlatform/Fake/FakeImageConverter.h"
#include "KelvarinPlatform/Fake/FakePasteboard.h"

namespace kelvarin::test {
namespace {

using Phase = ClientSessionPhase;
namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each test gets a live session over a real connection to the scripted host, with file transfer
// and clipboard sync wired in place of the fixture's own services. Members are destroyed in
// reverse order, so the session fixture goes before the host it talks to.
class ClientSessionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvarin-client-files-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
    // array and the folder is read from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    wireSessionServices(fixture.services, {});  // files only: no pasteboard, no controllers
    // The clipboard service is set by hand because the wiring above got no pasteboard. Keeping the
    // fake one as a member lets a test play the user copying and look at what the session wrote.
    // Both services are in place before the session starts.
    fixture.services.clipboard = makeClientClipboardSyncService(ClipboardSync::create(
        PeerRole::controller, pasteboard, std::make_shared<platform::FakeImageConverter>(), *fixture.main));
    fixture.start(fixture.optionsFor(host));
    ASSERT_TRUE(fixture.waitForPhase(Phase::live())) << toString(fixture.phase());
  }
  void TearDown() override {
    // The session is closed first, so that it is no longer at work on files when their folder is
    // deleted.
    fixture.close();
    fs::remove_all(folder);
  }

  fs::path folder;
  ScriptedHost host;
  SessionFixture fixture;
  std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
};

TEST_F(ClientSessionServicesTest, ADroppedFileIsOfferedSentAndShownAsDone) {
  const fs::path file = folder / "notes.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the session is told of it.
  std::ofstream(file) << "seven bytes";
  fixture.main->sync([&] { fixture.session->sendURLs({file}); });

  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::fileOffer) == 1; }, sessionWait));
  const auto offer = host.receivedOfKind(ControlKind::fileOffer)[0].get<ControlKind::fileOffer>();
  EXPECT_EQ(offer.fileName, Text("notes.txt"));
  // The text is eleven characters long, whatever it says of itself, and the offer has to carry the
  // real size.
  EXPECT_EQ(offer.fileSize, 11u);
  EXPECT_EQ(offer.sha256Hex, Text(CryptoSession::sha256Hex(std::string_view("seven bytes"))));

  // Resuming at offset 0 asks for the whole file. Its 11 bytes fit in one chunk, so the first
  // chunk is also the last.
  host.send(ControlMessage::fileAccept({.transferID = offer.transferID, .accepted = true, .resumeOffset = 0}));
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::fileChunk) == 1; }, sessionWait));
  const auto chunk = host.receivedOfKind(ControlKind::fileChunk)[0].get<ControlKind::fileChunk>();
  EXPECT_EQ(std::string(chunk.data.begin(), chunk.data.end()), "seven bytes");
  EXPECT_TRUE(chunk.isLast);

  host.send(ControlMessage::fileComplete({.transferID = offer.transferID, .success = true}));
  EXPECT_TRUE(eventually(
      [&] {
        const auto items = fixture.onMain([&] { return fixture.session->hudState().transfers(); });
        return items.size() == 1 && items[0].status == TransferStatus::completed &&
               items[0].direction == TransferDirection::upload;
      },
      sessionWait));
}

// A host that offers files nobody asked for: the client takes sixteen at once and refuses the rest,
// so it never holds more than sixteen partial files and descriptors open for it.
TEST(ClientUnaskedFilesTest, AHostOffersAtMostSixteenFilesAtOnce) {
  char pattern[] = "/tmp/kelvarin-client-unasked-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path downloads = fs::path(pattern) / "Downloads";
  ScriptedHost host;
  SessionFixture fixture;
  fixture.services.fileTransfer = makeClientFileTransferService(FileTransferManager::create(downloads));
  fixture.start(fixture.optionsFor(host));
  ASSERT_TRUE(fixture.waitForPhase(Phase::live())) << toString(fixture.phase());

  for (int i = 0; i < 40; ++i) {
    // Each offer has its own ID and file name, so none can pass for a repeat of another. No chunk
    // follows, so no transfer completes and makes room: of the 40 offers, 16 are taken and 24
    // refused.
    host.send(ControlMessage::fileOffer({.transferID = Text("H" + std::to_string(i)),
                                         .fileName = Text("hidden-" + std::to_string(i) + ".bin"),
                                         .fileSize = 1'000'000,
                                         .sha256Hex = Text(std::string(64, 'a')),
                                         .chunkSize = 65'536}));
  }
  // All 40 answers must be in before they are counted, or the tally could come out short.
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::fileAccept) == 40; }, sessionWait));
  std::size_t taken = 0;
  for (const auto& message : host.receivedOfKind(ControlKind::fileAccept)) {
    const auto& answer = message.get<ControlKind::fileAccept>();
    if (answer.accepted) {
      ++taken;
    } else {
      EXPECT_EQ(answer.reason, Text("too many transfers at once"));
    }
  }
  EXPECT_EQ(taken, 16u);
  // Two files for each of the 16 taken make 32, so a refused offer must leave nothing on disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator{}), 32)
      << "a partial file and its metadata for each taken";
  fixture.close();
  fs::remove_all(pattern);
}

TEST_F(ClientSessionServicesTest, ClipboardsMoveBothWaysWithoutEchoes) {
  host.send(ControlMessage::clipboard({.kind = ClipboardKind::text, .text = Text("from the host"),
                                       .sourceRole = PeerRole::controlled}));
  ASSERT_TRUE(eventually([&] { return pasteboard->writes().size() == 1; }, sessionWait));
  EXPECT_EQ(text(pasteboard->contents().at(platform::PasteboardType::string)), "from the host");

  const std::string copied = "copied on the controller";
  pasteboard->copy({{.type = platform::PasteboardType::string, .data = {copied.begin(), copied.end()}}});
  // The wait accepts one or more messages and the exact count is checked afterwards, so an echo of
  // the host's text sent ahead of the copied one fails the test as a second message.
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::clipboard) >= 1; }, sessionWait));
  const auto sent = host.receivedOfKind(ControlKind::clipboard);
  ASSERT_EQ(sent.size(), 1u) << "the host's own text was never sent back";
  EXPECT_EQ(sent[0].get<ControlKind::clipboard>().text, Text(copied));
  EXPECT_EQ(sent[0].get<ControlKind::clipboard>().sourceRole, PeerRole::controller);
}

}  // namespace
}  // namespace kelvarin::test
