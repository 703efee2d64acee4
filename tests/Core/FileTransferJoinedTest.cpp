// Sending, and two managers joined in memory through the messages' JSON text, as the two programs are
// joined by their control channel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "Core/FileTransferTestSupport.h"
#include "KelvarinCore/FileTransferManager.h"

namespace kelvarin {
namespace {

using namespace kelvarin::testing;

// A client-side sender and a host-side receiver joined by a link that can be cut.
class JoinedManagersTest : public ::testing::Test {
 protected:
  // Both links run through the recorders, so a message counts as sent in the logs even when cut_
  // keeps it from the other side. Tests that set cut_ can therefore still check offers and chunks.
  void SetUp() override {
    downloads_ = scratch_ / "downloads";
    sender_ = FileTransferManager::create(scratch_ / "sender-downloads");
    receiver_ = FileTransferManager::create(downloads_);
    senderLog_.attach(*sender_, [this](const ControlMessage& m) {
      // fetch_sub returns the value before the decrement, and only chunks count down. With the
      // counter at 3, three chunks see 3, 2 and 1 and pass; the fourth sees 0 and trips the cut.
      // The flag is tested after this line, so that fourth chunk is itself dropped.
      if (m.kind() == ControlKind::fileChunk && chunksUntilCut_.fetch_sub(1) <= 0) cut_ = true;
      if (!cut_) deliver(*receiver_, m);
    });
    // The cut works in both directions: once it is set, the receiver's answers are lost too.
    receiverLog_.attach(*receiver_, [this](const ControlMessage& m) {
      if (!cut_) deliver(*sender_, m);
    });
  }

  // Source files live apart from downloads_, so a received file never meets its own original under
  // the same name.
  fs::path source(const std::string& name, const Bytes& content) {
    const fs::path path = scratch_ / "source" / name;
    writeFile(path, content);
    return path;
  }
  // One log holds the chunks of every transfer its manager sent, the probe's included, so counts
  // and offsets have to be taken per ID. The order of sending is kept.
  std::vector<FileTransferChunk> chunksOf(const TransferRecorder& log, const std::string& id) const {
    std::vector<FileTransferChunk> chunks;
    for (const auto& c : log.sent<ControlKind::fileChunk>()) {
      if (c.transferID.str() == id) chunks.push_back(c);
    }
    return chunks;
  }
  // Sends a five-chunk file end to end. Its last chunk leaves at least 16 ms after the call, so by then
  // every chunk step that was already scheduled has run.
  void sendProbe() {
    // 4 * 65,536 + 1 is 262,145 bytes: four full chunks and a fifth of a single byte. The ASSERT
    // below only returns from this helper; the calling test carries on after a failure.
    const std::string probe = sender_->sendFile(source("probe.bin", patternBytes(4 * 65'536 + 1, 99)));
    ASSERT_TRUE(senderLog_.waitForStatus(probe, TransferStatus::completed));
  }

  // The link callbacks use the logs, cut_ and the opposite manager through this, so the managers
  // go while all of that still exists. RepliesRoutedByTransferIDReachOnlyTheirSender has already
  // released both by the time this runs, so release() must accept a second call.
  void TearDown() override {
    release(sender_);
    release(receiver_);
  }

  ScratchFolder scratch_;
  fs::path downloads_;
  TransferRecorder senderLog_, receiverLog_;
  // Atomic because the test body and the link callbacks both use these two values and need not run
  // on the same thread.
  std::atomic<bool> cut_{false};
  // Far above what any test here sends (the largest upload is 512 chunks), so the link holds
  // unless a test lowers this or sets cut_.
  std::atomic<int> chunksUntilCut_{1'000'000};
  // Declared last and so destroyed first, before the logs, flags and scratch folder that their
  // callbacks and transfers use.
  std::shared_ptr<FileTransferManager> sender_, receiver_;
};

TEST_F(JoinedManagersTest, FileArrivesInTwoChunksAndVerifies) {
  // Exactly 2 * 65,536 bytes. The second chunk is full and must itself carry isLast; an extra
  // empty chunk to mark the end would make the count 3.
  const Bytes content = patternBytes(131'072);
  const std::string id = sender_->sendFile(source("two.bin", content));
  ASSERT_TRUE(senderLog_.waitForStatus(id, TransferStatus::completed));
  const auto chunks = chunksOf(senderLog_, id);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].offset, 0u);
  EXPECT_FALSE(chunks[0].isLast);
  EXPECT_EQ(chunks[1].offset, 65'536u);
  EXPECT_TRUE(chunks[1].isLast);
  const auto offer = senderLog_.sent<ControlKind::fileOffer>().at(0);
  EXPECT_EQ(offer.transferID, Text(id));
  EXPECT_EQ(offer.fileName, Text("two.bin"));
  EXPECT_EQ(offer.relativePath, std::nullopt);
  EXPECT_EQ(offer.fileSize, 131'072u);
  EXPECT_EQ(offer.sha256Hex, Text(digestOf(content)));
  EXPECT_EQ(offer.chunkSize, 65'536);
  // The sender's transfer ID is a random UUID in upper case.
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group (8 + 1 + 4 + 1),
  // which holds the UUID version; 4 means random.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);

  const auto item = senderLog_.item(id);
  EXPECT_EQ(item->direction, TransferDirection::upload);
  EXPECT_EQ(item->transferredBytes, 131'072u);
  // This is a path on the receiving side. The sender learns it from the completion message, not
  // from its own download folder.
  EXPECT_EQ(item->savedPath, (downloads_ / "two.bin").string());
  EXPECT_EQ(readFile(downloads_ / "two.bin"), content);
  EXPECT_EQ(receiverLog_.item(id)->status, TransferStatus::completed);
}

// With zero bytes the resume offset of 0 already equals the file size, so the offer and its answer
// are enough to finish, and the receiver still has to create the file.
TEST_F(JoinedManagersTest, EmptyFileNeedsNoChunk) {
  const std::string id = sender_->sendFile(source("empty.txt", {}));
  ASSERT_TRUE(senderLog_.waitForStatus(id, TransferStatus::completed));
  EXPECT_TRUE(chunksOf(senderLog_, id).empty());
  EXPECT_EQ(senderLog_.sent<ControlKind::fileOffer>().at(0).fileSize, 0u);
  EXPECT_EQ(receiverLog_.sent<ControlKind::fileAccept>().at(0).resumeOffset, 0u);
  EXPECT_TRUE(fs::exists(downloads_ / "empty.txt"));
}

TEST_F(JoinedManagersTest, ResumesAfterTheConnectionBreaks) {
  // 300,000 bytes make five chunks: four of 65,536 and one of 37,856. Letting three through leaves
  // the receiver at 3 * 65,536 = 196,608.
  const Bytes content = patternBytes(300'000);
  const fs::path file = source("movie.mp4", content);
  chunksUntilCut_ = 3;
  const std::string first = sender_->sendFile(file);
  ASSERT_TRUE(receiverLog_.waitUntil([&] {
    const auto item = receiverLog_.item(first);
    return item && item->transferredBytes == 196'608;
  }));
  // The receiver can reach 196,608 bytes before the sender issues its fourth chunk, which is the
  // one that trips the cut. Without this wait the counter could be raised first and the link would
  // never break.
  ASSERT_TRUE(senderLog_.waitUntil([&] { return cut_.load(); }));
  sender_->pauseAllForReconnect();
  receiver_->pauseAllForReconnect();
  // The returned lists are not needed. The tests call snapshot() to let the calls made before it
  // take effect, here so that both sides are paused before the link comes back.
  sender_->snapshot();
  receiver_->snapshot();
  // The counter is used up by now, so it has to be raised before the link reopens; otherwise the
  // next chunk would cut it again.
  chunksUntilCut_ = 1'000'000;
  cut_ = false;

  // The resend gets a new transfer ID. The partial file is found again through the content's
  // digest and the file name, the two inputs of resumeKey(), so both must be the same as in the
  // first attempt.
  const std::string second = sender_->sendURL(file).at(0);
  ASSERT_TRUE(senderLog_.waitForStatus(second, TransferStatus::completed));
  EXPECT_EQ(receiverLog_.sent<ControlKind::fileAccept>().back().resumeOffset, 196'608u);
  EXPECT_EQ(senderLog_.item(second)->resumedFromOffset, 196'608u);
  EXPECT_EQ(receiverLog_.item(second)->resumedFromOffset, 196'608u);
  // Only the missing 103,392 bytes travel, starting where the first attempt stopped. The full
  // comparison below shows that the old and new parts fit together.
  EXPECT_EQ(chunksOf(senderLog_, second).front().offset, 196'608u);
  EXPECT_EQ(readFile(downloads_ / "movie.mp4"), content);
  // The text says that the connection was interrupted, the resume point was kept and sending again
  // will continue.
  EXPECT_EQ(receiverLog_.item(first)->errorMessage, "连接中断（已保留断点，重发可续传）");
  // The sender's paused upload keeps the status it had.
  EXPECT_EQ(senderLog_.item(first)->status, TransferStatus::transferring);
}

TEST_F(JoinedManagersTest, FolderArrivesUnderItsOwnName) {
  const fs::path folder = scratch_ / "source" / "Trip";
  writeFile(folder / "a.jpg", patternBytes(10, 1));
  writeFile(folder / "day 1" / "b.jpg", patternBytes(20, 2));
  writeFile(folder / "day 1" / "deep" / "c.txt", patternBytes(30, 3));
  writeFile(folder / ".hidden", {1});
  writeFile(folder / ".DS_Store", {1});
  writeFile(folder / ".secret" / "d.txt", {1});
  // The link points at a visible regular file, so following it would give a fourth ID. Three are
  // expected: names starting with a dot, everything inside a dot folder, and links are left out.
  fs::create_symlink(folder / "a.jpg", folder / "link.jpg");
  const auto ids = sender_->sendURL(folder);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) ASSERT_TRUE(senderLog_.waitForStatus(id, TransferStatus::completed));
  EXPECT_EQ(readFile(downloads_ / "Trip" / "a.jpg"), patternBytes(10, 1));
  EXPECT_EQ(readFile(downloads_ / "Trip" / "day 1" / "b.jpg"), patternBytes(20, 2));
  EXPECT_EQ(readFile(downloads_ / "Trip" / "day 1" / "deep" / "c.txt"), patternBytes(30, 3));
  std::set<std::string> relativePaths;
  for (const auto& offer : senderLog_.sent<ControlKind::fileOffer>()) relativePaths.insert(offer.relativePath->str());
  // relativePath is the folder part alone, starting with the sent folder's own name and without
  // the file name. A set is compared because the order in which files are offered is not part of
  // the check.
  EXPECT_EQ(relativePaths, (std::set<std::string>{"Trip", "Trip/day 1", "Trip/day 1/deep"}));

  // A folder with nothing to send gives an empty list rather than a failed item.
  const fs::path hiddenOnly = scratch_ / "source" / "Hidden";
  writeFile(hiddenOnly / ".DS_Store", {1});
  writeFile(hiddenOnly / ".x", {1});
  EXPECT_TRUE(sender_->sendDirectory(hiddenOnly).empty());
}

TEST_F(JoinedManagersTest, ThreeUploadsAtATime) {
  cut_ = true;  // the receiver answers by hand below
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(sender_->sendFile(source("f" + std::to_string(i), patternBytes(10))));
  sender_->snapshot();
  // Waits for the fourth item as well, so that the offer count below is taken once every upload is
  // known and not merely before the last one was looked at.
  ASSERT_TRUE(senderLog_.waitUntil([&] { return senderLog_.items().size() == 4; }));
  sender_->snapshot();
  EXPECT_EQ(senderLog_.sent<ControlKind::fileOffer>().size(), 3u) << "three slots";
  // Pending covers both states: offered without an answer yet (the first three) and still queued
  // for a slot (the fourth).
  for (const auto& item : senderLog_.items()) EXPECT_EQ(item.status, TransferStatus::pending);

  // A queued upload cancelled before its offer is never offered.
  sender_->cancel(ids[3], false);
  // This frees the first slot. The cancel has to come before it, or the queued fourth upload would
  // take the slot and be offered.
  sender_->handleComplete({.transferID = ids[0], .success = false, .error = "disk full"});
  sender_->snapshot();
  EXPECT_EQ(senderLog_.sent<ControlKind::fileOffer>().size(), 3u);
  EXPECT_EQ(senderLog_.item(ids[3])->status, TransferStatus::cancelled);
  EXPECT_EQ(senderLog_.item(ids[0])->errorMessage, "disk full");

  // The slot freed by ids[0] is open, so this upload is offered at once, while ids[1] and ids[2]
  // still hold theirs.
  const std::string fifth = sender_->sendFile(source("f4", patternBytes(10)));
  sender_->snapshot();
  ASSERT_EQ(senderLog_.sent<ControlKind::fileOffer>().size(), 4u);
  EXPECT_EQ(senderLog_.sent<ControlKind::fileOffer>().back().transferID, Text(fifth));
  // A refusal frees a slot as well and shows the reason, or the stock text without one.
  sender_->handleAccept({.transferID = ids[1], .accepted = false, .resumeOffset = 0});
  sender_->handleAccept({.transferID = ids[2], .accepted = false, .resumeOffset = 0, .reason = "file exceeds size limit"});
  sender_->snapshot();
  // The stock text says that the remote side refused the file.
  EXPECT_EQ(senderLog_.item(ids[1])->errorMessage, "远端拒绝接收文件");
  EXPECT_EQ(senderLog_.item(ids[2])->errorMessage, "file exceeds size limit");
  EXPECT_EQ(senderLog_.item(ids[1])->status, TransferStatus::failed);
}

TEST_F(JoinedManagersTest, CancelEndsTheTransferOnBothSides) {
  for (const bool senderCancels : {true, false}) {
    SCOPED_TRACE(senderCancels ? "sender cancels" : "receiver cancels");
    // 32 MiB is 512 chunks, long enough to be cancelled midway. The seed differs per round, so the
    // second file has another digest and cannot pick up anything from the first.
    const Bytes content = patternBytes(32 << 20, senderCancels ? 1 : 2);
    const std::string name = senderCancels ? "big1.bin" : "big2.bin";
    const std::string id = sender_->sendFile(source(name, content));
    // Cancelling only once bytes have arrived makes sure that the receiver has a transfer under
    // way to end and clean up.
    ASSERT_TRUE(receiverLog_.waitUntil([&] {
      const auto item = receiverLog_.item(id);
      return item && item->transferredBytes > 0;
    }));
    if (senderCancels) sender_->cancel(id, false);
    else receiver_->cancel(id, false);
    ASSERT_TRUE(senderLog_.waitForStatus(id, TransferStatus::cancelled));
    ASSERT_TRUE(receiverLog_.waitForStatus(id, TransferStatus::cancelled));
    sender_->snapshot();
    // The count is taken after the cancel has taken effect on the sender. The probe then gives any
    // chunk step still scheduled time to run, so a late chunk would show as a higher count.
    const auto sentBeforeProbe = chunksOf(senderLog_, id).size();
    sendProbe();
    EXPECT_EQ(chunksOf(senderLog_, id).size(), sentBeforeProbe) << "no chunk after the cancel";
    // Fewer than all 512 chunks went out, so the cancel really struck in the middle of the upload.
    EXPECT_LT(sentBeforeProbe, 512u);
    // The side that did not cancel shows the reason it was told.
    const auto& told = senderCancels ? receiverLog_ : senderLog_;
    EXPECT_EQ(told.item(id)->errorMessage, "user cancelled");
    // The receiver's hidden working files are named after this key. A cancel deletes both the
    // partial data and its metadata, unlike a pause, which keeps them for a resume.
    const std::string key = FileTransferManager::resumeKey(digestOf(content), name);
    EXPECT_FALSE(fs::exists(downloads_ / ("." + key + ".part")));
    EXPECT_FALSE(fs::exists(downloads_ / ("." + key + ".meta.json")));
  }
}

TEST_F(JoinedManagersTest, PausedUploadsStopAndAreNotOfferedAgain) {
  // 8 MiB is 128 chunks, so plenty are left to send when the pause arrives.
  const std::string id = sender_->sendFile(source("big.bin", patternBytes(8 << 20)));
  ASSERT_TRUE(senderLog_.waitForStatus(id, TransferStatus::transferring));
  sender_->pauseAllForReconnect();
  sender_->snapshot();
  const auto chunks = chunksOf(senderLog_, id).size();
  sendProbe();
  EXPECT_EQ(chunksOf(senderLog_, id).size(), chunks);
  // The link is up again for the probe, yet the paused upload gets no second offer; continuing it
  // takes a new send, as in ResumesAfterTheConnectionBreaks.
  EXPECT_EQ(senderLog_.sent<ControlKind::fileOffer>().size(), 2u) << "the upload and the probe, once each";
  EXPECT_EQ(senderLog_.item(id)->status, TransferStatus::transferring);
  // A completion that still arrives updates the item.
  sender_->handleComplete({.transferID = id, .success = true, .savedPath = "/somewhere"});
  sender_->snapshot();
  EXPECT_EQ(senderLog_.item(id)->status, TransferStatus::completed);
  EXPECT_EQ(senderLog_.item(id)->savedPath, "/somewhere");
}

TEST_F(JoinedManagersTest, AcceptanceRules) {
  cut_ = true;
  // 150,000 bytes are two full chunks and 18,928 more. Accepted at 65,536, the upload has two
  // chunks left, at 65,536 and 131,072, and the second is the last.
  const Bytes content = patternBytes(150'000);
  const fs::path file = source("r.bin", content);
  const std::string id = sender_->sendFile(file);
  ASSERT_TRUE(senderLog_.waitUntil([&] { return senderLog_.sent<ControlKind::fileOffer>().size() == 1; }));

  // An acceptance for an unknown transfer is ignored; a completion for one still updates its item.
  sender_->handleAccept({.transferID = "unknown", .accepted = true, .resumeOffset = 0});
  sender_->snapshot();
  EXPECT_TRUE(senderLog_.sent<ControlKind::fileChunk>().empty());

  sender_->handleAccept({.transferID = id, .accepted = true, .resumeOffset = 65'536});
  sender_->snapshot();
  // The item shows the resume point before the first chunk goes out.
  const auto states = senderLog_.history(id);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[1].status, TransferStatus::transferring);
  EXPECT_EQ(states[1].transferredBytes, 65'536u);
  EXPECT_EQ(states[1].resumedFromOffset, 65'536u);
  ASSERT_TRUE(senderLog_.waitUntil([&] { return chunksOf(senderLog_, id).size() == 2; }));
  EXPECT_EQ(chunksOf(senderLog_, id)[0].offset, 65'536u);
  EXPECT_EQ(chunksOf(senderLog_, id)[1].offset, 131'072u);
  EXPECT_TRUE(chunksOf(senderLog_, id)[1].isLast);

  // A file that shrank after it was hashed ends with an empty chunk marked last.
  const fs::path shrinking = source("shrink.bin", patternBytes(100));
  const std::string shrinkID = sender_->sendFile(shrinking);
  // The offer carries the hash, so once it is out the file has been read. Shrinking the file
  // earlier would only change what is offered.
  ASSERT_TRUE(senderLog_.waitUntil([&] { return senderLog_.sent<ControlKind::fileOffer>().size() == 2; }));
  fs::resize_file(shrinking, 0);
  sender_->handleAccept({.transferID = shrinkID, .accepted = true, .resumeOffset = 0});
  ASSERT_TRUE(senderLog_.waitUntil([&] { return chunksOf(senderLog_, shrinkID).size() == 1; }));
  EXPECT_TRUE(chunksOf(senderLog_, shrinkID)[0].data.empty());
  EXPECT_TRUE(chunksOf(senderLog_, shrinkID)[0].isLast);

  // A file that cannot be read any more fails and tells the receiver.
  const fs::path vanishing = source("gone.bin", patternBytes(100));
  const std::string goneID = sender_->sendFile(vanishing);
  ASSERT_TRUE(senderLog_.waitUntil([&] { return senderLog_.sent<ControlKind::fileOffer>().size() == 3; }));
  fs::remove(vanishing);
  sender_->handleAccept({.transferID = goneID, .accepted = true, .resumeOffset = 0});
  // The item turns failed before the cancel goes out.
  ASSERT_TRUE(senderLog_.waitUntil([&] { return !senderLog_.sent<ControlKind::fileCancel>().empty(); }));
  EXPECT_EQ(senderLog_.item(goneID)->status, TransferStatus::failed);
  EXPECT_EQ(senderLog_.item(goneID)->errorMessage, "No such file or directory");
  // The receiver is given the same text that the sender's own item shows.
  EXPECT_EQ(senderLog_.sent<ControlKind::fileCancel>().back().reason, Text("No such file or directory"));
}

TEST_F(JoinedManagersTest, SizeLimitAndMissingFilesOnTheSendingSide) {
  cut_ = true;
  const fs::path exact = scratch_ / "source" / "exact.bin";
  const fs::path over = scratch_ / "source" / "over.bin";
  fs::create_directories(exact.parent_path());
  std::ofstream(exact).close();
  std::ofstream(over).close();
  fs::resize_file(exact, FileTransferManager::maxFileSize);  // sparse
  // One byte above the limit, while exact.bin sits right on it: the limit itself is still allowed.
  fs::resize_file(over, FileTransferManager::maxFileSize + 1);

  const std::string overID = sender_->sendFile(over);
  // A path that does not exist still yields an ID, so the failure can be shown as an item, with a
  // size of 0.
  const std::string missingID = sender_->sendURL(scratch_ / "source" / "nothing-here").at(0);
  const std::string exactID = sender_->sendFile(exact);
  ASSERT_TRUE(senderLog_.waitForStatus(overID, TransferStatus::failed));
  // The text says that the file exceeds the 2 GiB limit. The item still shows the real size,
  // though nothing is offered.
  EXPECT_EQ(senderLog_.item(overID)->errorMessage, "文件超过 2 GiB 上限");
  EXPECT_EQ(senderLog_.item(overID)->totalBytes, FileTransferManager::maxFileSize + 1);
  ASSERT_TRUE(senderLog_.waitForStatus(missingID, TransferStatus::failed));
  EXPECT_EQ(senderLog_.item(missingID)->errorMessage, "No such file or directory");
  EXPECT_EQ(senderLog_.item(missingID)->totalBytes, 0u);

  // The whole 2 GiB has to be hashed before the offer goes out, hence the long timeout. The count
  // of one also shows that neither of the two failed files was offered.
  ASSERT_TRUE(senderLog_.waitUntil([&] { return senderLog_.sent<ControlKind::fileOffer>().size() == 1; },
                                   std::chrono::seconds(120)));
  const auto offer = senderLog_.sent<ControlKind::fileOffer>().at(0);
  EXPECT_EQ(offer.transferID, Text(exactID));
  EXPECT_EQ(offer.fileSize, FileTransferManager::maxFileSize);
  sender_->cancel(exactID, true);
}

TEST_F(JoinedManagersTest, RepliesRoutedByTransferIDReachOnlyTheirSender) {
  // Two controllers upload to one host at once; the host sends each reply to the controller whose
  // transfer it names.
  auto second = FileTransferManager::create(scratch_ / "second-downloads");
  TransferRecorder secondLog;
  std::mutex ownersLock;
  std::map<std::string, FileTransferManager*> owners;
  const auto remember = [&](FileTransferManager* sender) {
    // sender is copied because it is a parameter that ends when remember returns; the other
    // captures refer to locals of the test that outlive the callback.
    return [&, sender](const ControlMessage& m) {
      {
        // The owner is stored before the message is delivered, so it is known when the reply
        // comes. The lock is dropped first, because a reply made during deliver() would need the
        // same mutex, which cannot be locked twice by one thread.
        std::lock_guard lock(ownersLock);
        owners[*FileTransferManager::transferIDOf(m)] = sender;
      }
      deliver(*receiver_, m);
    };
  };
  senderLog_.attach(*sender_, remember(sender_.get()));
  secondLog.attach(*second, remember(second.get()));
  receiverLog_.attach(*receiver_, [&](const ControlMessage& m) {
    FileTransferManager* owner = nullptr;
    {
      std::lock_guard lock(ownersLock);
      // at() throws for an ID that no sender has registered, so a reply naming an unknown transfer
      // cannot pass unnoticed.
      owner = owners.at(*FileTransferManager::transferIDOf(m));
    }
    deliver(*owner, m);
  });
  const std::string a = sender_->sendFile(source("a.bin", patternBytes(200'000, 1)));
  const std::string b = second->sendFile(source("b.bin", patternBytes(200'000, 2)));
  ASSERT_TRUE(senderLog_.waitForStatus(a, TransferStatus::completed));
  ASSERT_TRUE(secondLog.waitForStatus(b, TransferStatus::completed));
  // Each sender's log knows nothing of the other's transfer. The two files also differ in their
  // seeds, so mixed-up data would show in the comparisons below.
  EXPECT_FALSE(senderLog_.item(b));
  EXPECT_FALSE(secondLog.item(a));
  EXPECT_EQ(readFile(downloads_ / "a.bin"), patternBytes(200'000, 1));
  EXPECT_EQ(readFile(downloads_ / "b.bin"), patternBytes(200'000, 2));
  // The joins refer to this test's locals.
  release(second);
  release(sender_);
  release(receiver_);
}

TEST_F(JoinedManagersTest, ClearCompletedKeepsUnfinishedItemsInOrder) {
  cut_ = true;
  // One manager's list, newest first: [transferring A, completed B, failed C, pending D].
  const std::string d = receiver_->sendFile(source("d.bin", patternBytes(10)));
  ASSERT_TRUE(receiverLog_.waitForStatus(d, TransferStatus::pending));
  // No bytes are expected, so the hash is checked without any chunk. This one does not match empty
  // content, and the item fails.
  receiver_->handleOffer({.transferID = "C", .fileName = "c.txt", .fileSize = 0, .sha256Hex = std::string(64, 'f')});
  // The hash given here is the SHA-256 of empty input, so the transfer completes on the offer
  // alone.
  receiver_->handleOffer({.transferID = "B", .fileName = "b.txt", .fileSize = 0,
                          .sha256Hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
  // Ten bytes are announced and none delivered, which keeps this item transferring.
  receiver_->handleOffer({.transferID = "A", .fileName = "a.txt", .fileSize = 10, .sha256Hex = std::string(64, 'a')});
  const auto ids = [](const std::vector<TransferItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id + ":" + std::string(toString(item.status)));
    return out;
  };
  EXPECT_EQ(ids(receiver_->snapshot()),
            (std::vector<std::string>{"A:transferring", "B:completed", "C:failed", d + ":pending"}));
  const int changes = receiverLog_.listChanges();
  // Failed items are cleared along with completed ones. Two items go, but the list change is
  // announced once.
  receiver_->clearCompleted();
  EXPECT_EQ(ids(receiver_->snapshot()), (std::vector<std::string>{"A:transferring", d + ":pending"}));
  EXPECT_EQ(receiverLog_.listChanges(), changes + 1);
  // The list passed to the recorder must match the manager's own, in order as well as in content.
  EXPECT_EQ(ids(receiverLog_.items()), ids(receiver_->snapshot()));
  // Updating an item keeps its place; cancelling a completed transfer marks it cancelled.
  receiver_->cancel("A", true);
  EXPECT_EQ(ids(receiver_->snapshot()), (std::vector<std::string>{"A:cancelled", d + ":pending"}));
}

}  // namespace
}  // namespace kelvarin
