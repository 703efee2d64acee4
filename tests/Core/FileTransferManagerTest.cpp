// The file-transfer model, its name rules, and the receiving side driven message by message.

#include "KelvarinCore/FileTransferManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "Core/FileTransferTestSupport.h"
#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Fake/RecordingSleeper.h"
#include "UnfinishedFiles.h"

namespace kelvarin {
namespace {

using namespace kelvarin::testing;

const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// MARK: - Model

TEST(TransferItemTest, ProgressAndDisplayName) {
  struct Case {
    std::uint64_t total, transferred;
    TransferStatus status;
    double progress;
  };
  for (const Case& c : {Case{0, 0, TransferStatus::transferring, 0.0}, Case{0, 0, TransferStatus::completed, 1.0},
                        Case{100, 25, TransferStatus::transferring, 0.25},
                        Case{100, 150, TransferStatus::completed, 1.0}}) {
    TransferItem item{.id = "x", .fileName = "f", .totalBytes = c.total, .transferredBytes = c.transferred,
                      .status = c.status};
    EXPECT_DOUBLE_EQ(item.progress(), c.progress) << c.total << "/" << c.transferred;
  }
  TransferItem item{.id = "x", .fileName = "report.pdf"};
  EXPECT_EQ(item.displayName(), "report.pdf");
  item.relativePath = "";
  EXPECT_EQ(item.displayName(), "report.pdf");
  item.relativePath = "Photos/2024";
  EXPECT_EQ(item.displayName(), "Photos/2024/report.pdf");

  EXPECT_EQ(fromString<TransferStatus>("transferring"), TransferStatus::transferring);
  EXPECT_EQ(fromString<TransferStatus>("Transferring"), std::nullopt);
  EXPECT_EQ(toString(TransferDirection::download), "download");
}

// MARK: - Names

TEST(FileTransferNamesTest, SanitizedPathComponent) {
  const std::string longBase(300, 'n');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "remote-item"},
      {".", "remote-item"},
      {"..", "remote-item"},
      {"dir/report.pdf", "report.pdf"},
      {"a/b/", "b"},
      {"a:b", "a_b"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"line\nbreak", "line_break"},
      // What would make a name read otherwise than it is, or pass for another: one "_" each.
      {"photo\u202Egpj.exe", "photo_gpj.exe"},
      {"a\u200Bb.txt", "a_b.txt"},
      {"c\u2066d\u2069.txt", "c_d_.txt"},
      {"\u3164", "_"},
      {"fill\u115F\u1160er\uFE0F.png", "fill__er_.png"},
      {"nel\u0085ls\u2028\xFF.txt", "nel_ls__.txt"},
      {"private\uE000\uFFFC\uFDD0.txt", "private___.txt"},
      // Spaces, quotes and every character that shows: kept.
      {"John's \u201Creport\u201D a\u00A0b \u5F20\u4E09\u3000.pdf", "John's \u201Creport\u201D a\u00A0b \u5F20\u4E09\u3000.pdf"},
      {longBase + ".txt", std::string(251, 'n') + ".txt"},
      // The cut never splits a UTF-8 sequence: 2-byte "é" × 150 = 300 bytes, 127 whole letters fit.
      {[] { std::string s; for (int i = 0; i < 150; ++i) s += "é"; return s + ".md"; }(),
       [] { std::string s; for (int i = 0; i < 126; ++i) s += "é"; return s + ".md"; }()},
  };
  for (const auto& [input, expected] : cases) {
    const std::string cleaned = FileTransferManager::sanitizedPathComponent(input);
    EXPECT_EQ(cleaned, expected) << "input of " << input.size() << " bytes";
    EXPECT_LE(cleaned.size(), FileTransferManager::maxNameBytes);
  }
}

TEST(FileTransferNamesTest, SanitizedRelativePath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Photos/ 2024 /../x", "Photos/2024/x"},
      {"../../etc", "etc"},
      {"a:b/c", "a_b/c"},
      {"///", std::nullopt},
      {" . ", std::nullopt},
      {"a//b/./c", "a/b/c"},
      {"al\u202Ebum/\u200B/x", "al_bum/_/x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(FileTransferManager::sanitizedRelativePath(input), expected) << input;
  }
}

TEST(FileTransferNamesTest, UniqueDestinationNames) {
  ScratchFolder scratch;
  const auto taken = [&](const std::string& name) { writeFile(scratch / name, {1}); };
  const auto unique = [&](const std::string& name) {
    return FileTransferManager::uniqueDestinationURL(scratch.path(), name).filename().string();
  };
  EXPECT_EQ(unique("report.pdf"), "report.pdf");
  taken("report.pdf");
  EXPECT_EQ(unique("report.pdf"), "report (1).pdf");
  taken("report (1).pdf");
  EXPECT_EQ(unique("report.pdf"), "report (2).pdf");
  taken("archive.tar.gz");
  EXPECT_EQ(unique("archive.tar.gz"), "archive.tar (1).gz");
  taken("Makefile");
  EXPECT_EQ(unique("Makefile"), "Makefile (1)");
  // A folder takes a name just as a file does.
  fs::create_directory(scratch / "photos");
  EXPECT_EQ(unique("photos"), "photos (1)");
  // The number fits inside the 255-byte limit, the extension kept.
  const std::string longName = std::string(251, 'n') + ".txt";
  taken(longName);
  EXPECT_EQ(unique(longName), std::string(247, 'n') + " (1).txt");
}

TEST(FileTransferNamesTest, ResumeKeyNamesThePartialFile) {
  const std::string key = FileTransferManager::resumeKey("0123456789ABCDEF" + std::string(48, '0'), "report.pdf");
  EXPECT_EQ("." + key + ".part", ".kvpart-0123456789abcdef-6466e450.part");
}

TEST(FileTransferNamesTest, FileMessagesOnly) {
  EXPECT_EQ(FileTransferManager::transferIDOf(ControlMessage::fileChunk({.transferID = "T1"})), "T1");
  EXPECT_EQ(FileTransferManager::transferIDOf(ControlMessage::fileCancel({.transferID = "T2"})), "T2");
  EXPECT_EQ(FileTransferManager::transferIDOf(ControlMessage::error("x")), std::nullopt);
  EXPECT_FALSE(FileTransferManager::create(fs::temp_directory_path())->handleMessage(ControlMessage::error("x")));
}

// The default folder follows the desktop's own settings; each case sets the environment it needs.
class DefaultDownloadDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ScratchFolder scratch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DefaultDownloadDirectoryTest, FollowsUserDirsThenHomeThenPrivateTemporary) {
  const fs::path home = scratch_ / "home";
  fs::create_directories(home / ".config");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(FileTransferManager::defaultDownloadDirectory(), home / "Downloads" / "Kelvarin");

  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                     << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                     << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(FileTransferManager::defaultDownloadDirectory(), home / "Téléchargements" / "Kelvarin");

  unsetenv("HOME");
  const fs::path runtime = scratch_ / "runtime";
  fs::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(FileTransferManager::defaultDownloadDirectory(), runtime / "Kelvarin");
  EXPECT_FALSE(fs::exists(runtime / "Kelvarin")) << "the folder is made by the first accepted offer";
}

// MARK: - Receiving, message by message

class FileReceivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = scratch_ / "downloads";
    receiver_ = FileTransferManager::create(downloads_, clock_, monotonic_);
    recorder_.attach(*receiver_);
  }

  FileTransferAccept offer(const std::string& id, const std::string& name, const Bytes& content,
                           std::optional<std::string> relativePath = std::nullopt,
                           std::optional<std::string> digest = std::nullopt) {
    return offerRaw({.transferID = id,
                     .fileName = name,
                     .relativePath = relativePath ? std::optional<Text>(*relativePath) : std::nullopt,
                     .fileSize = content.size(),
                     .sha256Hex = digest.value_or(digestOf(content)),
                     .chunkSize = 65'536});
  }
  // From a direct peer at `address`.
  FileTransferAccept offerRaw(FileTransferOffer offer, const std::string& address) {
    return offerRaw(std::move(offer), PeerIdentity{.source = address});
  }
  FileTransferAccept offerRaw(FileTransferOffer offer, PeerIdentity peer = {}) {
    const std::string id = offer.transferID.str();
    receiver_->handleOffer(std::move(offer), std::move(peer));
    receiver_->snapshot();
    const auto accepts = recorder_.sent<ControlKind::fileAccept>();
    for (auto it = accepts.rbegin(); it != accepts.rend(); ++it) {
      if (it->transferID.str() == id) return *it;
    }
    ADD_FAILURE() << "no answer to the offer " << id;
    return {};
  }
  void chunk(const std::string& id, const Bytes& content, std::uint64_t offset, std::size_t size, bool isLast) {
    receiver_->handleChunk({.transferID = id,
                            .offset = offset,
                            .data = Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                          content.begin() + static_cast<std::ptrdiff_t>(offset + size)),
                            .isLast = isLast});
  }
  // Sends the whole content from `from` in 64 KiB chunks and returns the completion report.
  FileTransferComplete sendRest(const std::string& id, const Bytes& content, std::uint64_t from = 0) {
    for (std::uint64_t offset = from; offset < content.size(); offset += 65'536) {
      const std::size_t size = std::min<std::size_t>(65'536, content.size() - offset);
      chunk(id, content, offset, size, offset + size >= content.size());
    }
    return completion(id);
  }
  // A receiver of its own, with nothing under way, in the downloads folder's subfolder `folder`.
  void freshReceiver(const std::string& folder) {
    release(receiver_);
    receiver_ = FileTransferManager::create(downloads_ / folder, clock_, monotonic_);
    recorder_.attach(*receiver_);
  }
  // What a download gets when: (ms after the downloads began, bytes).
  using Feeds = std::vector<std::pair<std::uint64_t, std::size_t>>;
  // `bytes` at the start of each of `seconds` seconds.
  static Feeds everySecond(int seconds, std::size_t bytes) {
    Feeds feeds;
    for (int second = 0; second < seconds; ++second) feeds.emplace_back(second * 1'000ULL, bytes);
    return feeds;
  }
  // The offer of `content` under the transfer ID `id`, as the file "<name>.bin" (by default "<id>.bin").
  static FileTransferOffer fileOffer(const std::string& id, const Bytes& content, const std::string& name = {}) {
    return {.transferID = id, .fileName = (name.empty() ? id : name) + ".bin", .fileSize = content.size(),
            .sha256Hex = digestOf(content), .chunkSize = 65'536};
  }
  // Holds the receiver's queue up in the next offer's step, as a disk slow to say how much room it has would:
  // `entered` is set once the queue is held there, and it goes on once `release` is set.
  struct QueueHold {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding = true;
  };
  std::shared_ptr<QueueHold> holdQueueAtNextRoomCheck() {
    const auto hold = std::make_shared<QueueHold>();
    receiver_->setFreeSpaceProbe([hold](const fs::path&) {
      if (hold->holding.exchange(false)) {
        hold->entered.set_value();
        hold->released.wait();
      }
      return std::optional<std::uint64_t>();
    });
    return hold;
  }
  FileTransferComplete completion(const std::string& id) {
    receiver_->snapshot();
    for (const auto& complete : recorder_.sent<ControlKind::fileComplete>()) {
      if (complete.transferID.str() == id) return complete;
    }
    ADD_FAILURE() << "no completion for " << id;
    return {};
  }
  // How many transfers whose ID begins so are under way.
  int running(const std::string& prefix) {
    int count = 0;
    for (const auto& item : recorder_.items()) count += item.id.starts_with(prefix) && item.status == TransferStatus::transferring;
    return count;
  }
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void TearDown() override { release(receiver_); }

  ScratchFolder scratch_;
  fs::path downloads_;
  TransferRecorder recorder_;
  platform::ManualWallClock clock_{std::chrono::system_clock::now()};
  ManualClock monotonic_;
  std::shared_ptr<FileTransferManager> receiver_;
};

TEST_F(FileReceivingTest, SizeLimitIsTwoGibibytes) {
  const auto exact = offerRaw({.transferID = "big", .fileName = "big.bin", .fileSize = FileTransferManager::maxFileSize,
                               .sha256Hex = std::string(64, 'a'), .chunkSize = 65'536});
  EXPECT_TRUE(exact.accepted);
  const auto over = offerRaw({.transferID = "bigger", .fileName = "big.bin",
                              .fileSize = FileTransferManager::maxFileSize + 1, .sha256Hex = std::string(64, 'a'),
                              .chunkSize = 65'536});
  EXPECT_FALSE(over.accepted);
  EXPECT_EQ(over.reason, Text("file exceeds size limit"));
  EXPECT_EQ(over.resumeOffset, 0u);
  EXPECT_FALSE(recorder_.item("bigger"));
}

TEST_F(FileReceivingTest, EmptyFileCompletesAtOnceOrFailsItsDigest) {
  const auto accept = offer("e1", "empty.txt", {});
  EXPECT_TRUE(accept.accepted);
  EXPECT_EQ(accept.resumeOffset, 0u);
  const auto done = completion("e1");
  EXPECT_TRUE(done.success);
  EXPECT_EQ(done.sha256Hex, Text(emptyDigest));
  EXPECT_EQ(readFile(downloads_ / "empty.txt"), Bytes{});

  offer("e2", "other.txt", {}, std::nullopt, std::string(64, 'b'));
  const auto failed = completion("e2");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, Text("SHA-256 checksum mismatch"));
  EXPECT_EQ(recorder_.item("e2")->errorMessage, "SHA-256 校验失败");
  EXPECT_FALSE(fs::exists(downloads_ / "other.txt"));
}

TEST_F(FileReceivingTest, ReceivesVerifiesAndReportsWhereItLanded) {
  const Bytes content = patternBytes(150'000);
  offer("t1", "report.pdf", content, "Photos/ 2024 /../x");
  const auto done = sendRest("t1", content);
  ASSERT_TRUE(done.success);
  const fs::path landed = downloads_ / "Photos" / "2024" / "x" / "report.pdf";
  EXPECT_EQ(done.savedPath, Text(landed.string()));
  EXPECT_EQ(done.sha256Hex, Text(digestOf(content)));
  EXPECT_EQ(readFile(landed), content);
  // The partial file and its metadata are gone.
  EXPECT_EQ(entries(landed.parent_path()), std::vector<std::string>{"report.pdf"});
  const auto item = recorder_.item("t1");
  EXPECT_EQ(item->status, TransferStatus::completed);
  EXPECT_EQ(item->direction, TransferDirection::download);
  EXPECT_EQ(item->transferredBytes, content.size());
  EXPECT_EQ(item->savedPath, landed.string());
  EXPECT_EQ(item->relativePath, "Photos/2024/x");
}

TEST_F(FileReceivingTest, NamesAndFoldersStayInsideTheDownloadFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> relativePath;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"a.txt", "../../x", downloads_ / "x" / "a.txt"},
      {"b.txt", " / ./ ", downloads_ / "b.txt"},
      {"..", std::nullopt, downloads_ / "remote-item"},
      {std::string("nul\0name.txt", 12), std::nullopt, downloads_ / "nul_name.txt"},
      {std::string(300, 'L') + ".txt", std::nullopt, downloads_ / (std::string(251, 'L') + ".txt")},
      {"../../../escape.txt", "/../../../", downloads_ / "escape.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Bytes content = patternBytes(1000, static_cast<std::uint8_t>(n));
    const std::string id = "n" + std::to_string(n++);
    offer(id, c.name, content, c.relativePath);
    const auto done = sendRest(id, content);
    EXPECT_TRUE(done.success) << id;
    EXPECT_EQ(done.savedPath, Text(c.expected.string())) << id;
    EXPECT_EQ(readFile(c.expected), content) << id;
  }
  EXPECT_EQ(entries(scratch_.path()), std::vector<std::string>{"downloads"});
}

TEST_F(FileReceivingTest, DigestThatIsNotHexIsRefusedBeforeAnythingIsWritten) {
  // Step by step the digest's first 16 characters name the partial file; with a ".kvpart-" folder in
  // place, "/../../../../../" would lead it out of the download folder and truncate what it found there.
  const fs::path victim = scratch_ / "victim.part";
  writeFile(victim, {1, 2, 3});
  fs::create_directories(downloads_ / ".kvpart-");
  for (const std::string& digest : {std::string("/../../../../../") + std::string(48, 'a'), std::string(63, 'a'),
                                    std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    const auto answer = offerRaw({.transferID = "x", .fileName = "victim", .fileSize = 3, .sha256Hex = digest,
                                  .chunkSize = 65'536});
    EXPECT_FALSE(answer.accepted) << digest;
    EXPECT_EQ(answer.reason, Text("invalid sha256")) << digest;
  }
  EXPECT_EQ(readFile(victim), (Bytes{1, 2, 3}));
  EXPECT_EQ(entries(scratch_.path()), (std::vector<std::string>{"downloads", "victim.part"}));
  EXPECT_EQ(entries(downloads_ / ".kvpart-"), std::vector<std::string>{});
  // Upper-case digits are a digest all the same.
  const Bytes content = patternBytes(10);
  std::string upper = digestOf(content);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(offer("u", "upper.bin", content, std::nullopt, upper).accepted);
  EXPECT_TRUE(sendRest("u", content).success);
}

TEST_F(FileReceivingTest, TakenNamesGetTheNextNumber) {
  writeFile(downloads_ / "a.txt", {9});
  writeFile(downloads_ / "a (1).txt", {9});
  const Bytes content = patternBytes(100);
  offer("c1", "a.txt", content);
  const auto done = sendRest("c1", content);
  EXPECT_EQ(done.savedPath, Text((downloads_ / "a (2).txt").string()));
  EXPECT_EQ(readFile(downloads_ / "a.txt"), Bytes{9});
}

TEST_F(FileReceivingTest, FileCreatedAtTheDestinationMeanwhileIsKeptAndTheNextNameTaken) {
  const Bytes content = patternBytes(100'000);
  offer("m1", "a.txt", content);
  chunk("m1", content, 0, 65'536, false);
  receiver_->snapshot();
  writeFile(downloads_ / "a.txt", {42});
  chunk("m1", content, 65'536, content.size() - 65'536, true);
  const auto done = completion("m1");
  ASSERT_TRUE(done.success) << (done.error ? done.error->str() : "");
  EXPECT_EQ(done.savedPath, Text((downloads_ / "a (1).txt").string()));
  EXPECT_EQ(readFile(downloads_ / "a.txt"), Bytes{42});
  EXPECT_EQ(readFile(downloads_ / "a (1).txt"), content);
  EXPECT_EQ(recorder_.item("m1")->savedPath, (downloads_ / "a (1).txt").string());
}

TEST_F(FileReceivingTest, ChunkOffsetsBehindAheadAndPastTheSize) {
  const Bytes content = patternBytes(200'000);
  const std::string key = FileTransferManager::resumeKey(digestOf(content), "gap.bin");
  const fs::path partial = downloads_ / ("." + key + ".part");

  // A repeat is dropped without failing; a chunk that skips ahead fails and leaves the partial file.
  offer("g1", "gap.bin", content);
  chunk("g1", content, 0, 65'536, false);
  chunk("g1", content, 0, 65'536, false);
  chunk("g1", content, 131'072, 65'536, false);
  const auto gap = completion("g1");
  EXPECT_FALSE(gap.success);
  EXPECT_EQ(gap.error, Text("file transfer error: chunk offset gap (131072 > 65536)"));
  EXPECT_EQ(recorder_.item("g1")->errorMessage, "file transfer error: chunk offset gap (131072 > 65536)");
  EXPECT_EQ(fs::file_size(partial), 65'536u);
  EXPECT_TRUE(fs::exists(downloads_ / ("." + key + ".meta.json")));

  // A chunk past the announced size fails before anything of it is written.
  const Bytes small = patternBytes(1000);
  offer("p1", "past.bin", small);
  Bytes tooMuch = small;
  tooMuch.push_back(0);
  receiver_->handleChunk({.transferID = "p1", .offset = 0, .data = tooMuch, .isLast = true});
  const auto past = completion("p1");
  EXPECT_FALSE(past.success);
  EXPECT_EQ(past.error, Text("file transfer error: chunk exceeds announced size"));
  EXPECT_EQ(fs::file_size(downloads_ / ("." + FileTransferManager::resumeKey(digestOf(small), "past.bin") + ".part")),
            0u);

  // A chunk for a transfer with no job is ignored.
  const auto before = recorder_.messages().size();
  receiver_->handleChunk({.transferID = "nobody", .offset = 0, .data = {1}, .isLast = true});
  receiver_->snapshot();
  EXPECT_EQ(recorder_.messages().size(), before);
}

TEST_F(FileReceivingTest, ResumesFromTheCheckpointOfAnEarlierOffer) {
  const Bytes content = patternBytes(300'000);
  offer("r1", "movie.mp4", content);
  for (std::uint64_t offset = 0; offset < 196'608; offset += 65'536) chunk("r1", content, offset, 65'536, false);
  receiver_->pauseAllForReconnect();
  receiver_->snapshot();
  EXPECT_EQ(recorder_.item("r1")->status, TransferStatus::cancelled);
  EXPECT_EQ(recorder_.item("r1")->errorMessage, "连接中断（已保留断点，重发可续传）");

  const auto accept = offer("r2", "movie.mp4", content);
  EXPECT_EQ(accept.resumeOffset, 196'608u);
  EXPECT_EQ(recorder_.item("r2")->resumedFromOffset, 196'608u);
  EXPECT_EQ(recorder_.item("r2")->transferredBytes, 196'608u);
  const auto done = sendRest("r2", content, 196'608);
  ASSERT_TRUE(done.success);
  EXPECT_EQ(readFile(downloads_ / "movie.mp4"), content);
}

// A received name that would read otherwise than it is, saved with "_" for what hides in it: the item says
// both names, and a resume of that file finds the partial file it left, as any other does.
TEST_F(FileReceivingTest, ANameCleanedOfWhatHidesInItIsSavedAsItLooksAndResumes) {
  const Bytes content = patternBytes(200'000);
  const std::string sent = "a\u200Bb.txt";
  offer("c1", sent, content);
  EXPECT_EQ(recorder_.item("c1")->fileName, "a_b.txt");
  EXPECT_EQ(recorder_.item("c1")->offeredName, sent);
  chunk("c1", content, 0, 65'536, false);
  receiver_->pauseAllForReconnect();

  const auto accept = offer("c2", sent, content);
  EXPECT_EQ(accept.resumeOffset, 65'536u);
  const auto done = sendRest("c2", content, 65'536);
  ASSERT_TRUE(done.success);
  ASSERT_TRUE(done.savedPath);
  EXPECT_EQ(fs::path(done.savedPath->str()).filename(), "a_b.txt");
  EXPECT_EQ(readFile(downloads_ / "a_b.txt"), content);
  // A name that needed no cleaning says no other.
  offer("c3", "clean.txt", content);
  EXPECT_EQ(recorder_.item("c3")->offeredName, std::nullopt);
}

TEST_F(FileReceivingTest, CheckpointRules) {
  const Bytes content = patternBytes(100'000);
  const std::string digest = digestOf(content);
  const fs::path partial = downloads_ / ("." + FileTransferManager::resumeKey(digest, "f.bin") + ".part");
  const fs::path meta = downloads_ / ("." + FileTransferManager::resumeKey(digest, "f.bin") + ".meta.json");
  const auto leaveCheckpoint = [&](std::size_t partialSize, const std::string& metaDigest, bool withMeta = true) {
    fs::create_directories(downloads_);
    writeFile(partial, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(partialSize)));
    fs::remove(meta);
    if (withMeta) {
      std::ofstream(meta) << R"({"fileName":"f.bin","fileSize":100000,"expectedSHA256":")" << metaDigest
                          << R"(","updatedAt":700000000.5})";
    }
  };
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::size_t partialSize;
    std::string metaDigest;
    bool withMeta;
    std::uint64_t expectedOffset;
  };
  int n = 0;
  for (const Case& c : {Case{70'000, upper, true, 70'000}, Case{100'000, digest, true, 0}, Case{0, digest, true, 0},
                        Case{70'000, std::string(64, 'c'), true, 0}, Case{70'000, digest, false, 0}}) {
    leaveCheckpoint(c.partialSize, c.metaDigest, c.withMeta);
    const std::string id = "k" + std::to_string(n++);
    EXPECT_EQ(offer(id, "f.bin", content).resumeOffset, c.expectedOffset) << id;
    if (c.expectedOffset == 0) {
      EXPECT_EQ(fs::file_size(partial), 0u) << id << ": not used, so emptied";
    }
    receiver_->cancel(id, false);
    receiver_->snapshot();
  }
  // A resumed file still verifies end to end.
  leaveCheckpoint(70'000, digest);
  EXPECT_EQ(offer("k-final", "f.bin", content).resumeOffset, 70'000u);
  EXPECT_TRUE(sendRest("k-final", content, 70'000).success);
  EXPECT_EQ(readFile(downloads_ / "f.bin"), content);
}

TEST_F(FileReceivingTest, ASecondOfferOfOneFileTakesOverTheFirstWriter) {
  const Bytes content = patternBytes(300'000);
  offer("first", "same.bin", content);
  chunk("first", content, 0, 65'536, false);
  chunk("first", content, 65'536, 65'536, false);

  // Another transfer of the same file into the same folder: the first job is closed and the new one
  // resumes from what it wrote.
  const auto second = offer("second", "same.bin", content);
  EXPECT_EQ(second.resumeOffset, 131'072u);
  EXPECT_EQ(recorder_.item("first")->status, TransferStatus::cancelled);
  EXPECT_EQ(recorder_.item("first")->errorMessage, "连接中断（已保留断点，重发可续传）");
  // The old sender's chunks no longer reach the file.
  chunk("first", content, 131'072, 65'536, false);
  // An offer repeated under a transfer ID that is still receiving resumes too.
  chunk("second", content, 131'072, 65'536, false);
  EXPECT_EQ(offer("second", "same.bin", content).resumeOffset, 196'608u);
  const auto done = sendRest("second", content, 196'608);
  ASSERT_TRUE(done.success);
  EXPECT_EQ(readFile(downloads_ / "same.bin"), content);
  for (const auto& complete : recorder_.sent<ControlKind::fileComplete>()) EXPECT_NE(complete.transferID, Text("first"));
}

TEST_F(FileReceivingTest, AtMostSixteenFilesAreReceivedAtOnce) {
  // Two hundred unasked offers: sixteen are taken, the rest refused before anything is written or opened.
  const auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto openBefore = descriptors();
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    const auto answer = offer("u" + std::to_string(i), "unasked-" + std::to_string(i) + ".bin", patternBytes(1'000));
    if (answer.accepted) {
      ++accepted;
    } else {
      EXPECT_EQ(answer.reason, Text("too many transfers at once")) << i;
    }
  }
  EXPECT_EQ(accepted, 16);
  EXPECT_LE(descriptors() - openBefore, 16);
  EXPECT_EQ(entries(downloads_).size(), 32u) << "a partial file and its metadata for each";

  // One ends, and a new offer is taken in its place.
  receiver_->cancel("u0", false);
  EXPECT_TRUE(offer("late", "late.bin", patternBytes(1'000)).accepted);
  EXPECT_FALSE(offer("later", "later.bin", patternBytes(1'000)).accepted);
}

TEST_F(FileReceivingTest, AnOfferFindingSixtyFourOfItsPeersWaitingIsRefusedAtOnce) {
  // The queue is held up by a disk slow to say how much room it has, in the first offer's step.
  const auto gate = holdQueueAtNextRoomCheck();
  const auto emptyFile = [](const std::string& id) {
    return FileTransferOffer{.transferID = id, .fileName = id + ".txt", .sha256Hex = emptyDigest, .chunkSize = 65'536};
  };
  receiver_->handleOffer(emptyFile("first"));
  gate->entered.get_future().wait();
  const auto answers = [&] {
    std::map<std::string, FileTransferAccept> byID;
    for (const auto& accept : recorder_.sent<ControlKind::fileAccept>()) byID.emplace(accept.transferID.str(), accept);
    return byID;
  };
  const std::size_t waiting = FileTransferManager::maxWaitingOffersPerPeer;
  for (std::size_t i = 0; i < waiting; ++i) receiver_->handleOffer(emptyFile("a-" + std::to_string(i)), {.source = "peer-a"});
  receiver_->handleOffer(emptyFile("a-over"), {.source = "peer-a"});
  receiver_->handleOffer(emptyFile("b"), {.source = "peer-b"});
  // Answered before the queue moved: the one beyond the bound, and nothing else.
  const auto atOnce = answers();
  gate->release.set_value();
  EXPECT_EQ(atOnce.size(), 1u);
  ASSERT_TRUE(atOnce.contains("a-over"));
  EXPECT_FALSE(atOnce.at("a-over").accepted);
  EXPECT_EQ(atOnce.at("a-over").reason, Text("too many transfers at once"));

  receiver_->snapshot();
  const auto all = answers();
  EXPECT_EQ(all.size(), waiting + 3);
  for (const auto& [id, accept] : all) EXPECT_EQ(accept.accepted, id != "a-over") << id;
  EXPECT_FALSE(recorder_.item("a-over"));
  // Taken in, they make room for that peer's next offers.
  EXPECT_TRUE(offerRaw(emptyFile("a-later"), "peer-a").accepted);
}

TEST_F(FileReceivingTest, TheListKeepsTransfersUnderWayAndTheHundredThatFinishedLast) {
  const Bytes content = patternBytes(1'000);
  offer("slow", "slow.bin", content);
  for (int i = 0; i < 150; ++i) offer("e" + std::to_string(i), "empty-" + std::to_string(i) + ".txt", {});
  const auto ids = [](const std::vector<TransferItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  };
  const auto expected = [](int newest, int oldest, const std::string& last) {
    std::vector<std::string> out;
    for (int i = newest; i >= oldest; --i) out.push_back("e" + std::to_string(i));
    out.push_back(last);
    return out;
  };
  // Newest first; the download under way stays, the oldest of all.
  auto items = receiver_->snapshot();
  EXPECT_EQ(ids(items), expected(149, 50, "slow"));
  EXPECT_EQ(recorder_.items(), items);

  // Finishing now, it is the one kept, and the one that finished longest ago goes.
  ASSERT_TRUE(sendRest("slow", content).success);
  items = receiver_->snapshot();
  EXPECT_EQ(ids(items), expected(149, 51, "slow"));
  EXPECT_EQ(items.back().status, TransferStatus::completed);
  EXPECT_EQ(recorder_.items(), items);

  receiver_->clearCompleted();
  EXPECT_TRUE(receiver_->snapshot().empty());
  offer("again", "again.txt", {});
  EXPECT_EQ(ids(receiver_->snapshot()), std::vector<std::string>{"again"});
}

TEST_F(FileReceivingTest, ReceivedFilesWriteAFewSystemLogLinesPerPeerAndInterval) {
  std::mutex mutex;
  std::vector<std::string> lines;
  SystemLog::setSink([&](SystemLog::Level, std::string_view, std::string_view category, std::string_view line) {
    std::lock_guard lock(mutex);
    if (category == "filetransfer") lines.emplace_back(line);
  });
  const auto received = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with("received '" + name); });
  };
  const auto emptyFrom = [&](const std::string& id, const std::string& owner) {
    return offerRaw({.transferID = id, .fileName = id + ".txt", .sha256Hex = emptyDigest, .chunkSize = 65'536}, owner);
  };
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(emptyFrom("a" + std::to_string(i), "peer-a").accepted);
  ASSERT_TRUE(emptyFrom("b0", "peer-b").accepted);
  EXPECT_EQ(received("a"), 10);
  EXPECT_EQ(received("b"), 1) << "another peer has lines of its own";

  // The next interval's first line says how many were held back.
  monotonic_.advance(LogRateLimiter::defaultIntervalMicros);
  ASSERT_TRUE(emptyFrom("a-next", "peer-a").accepted);
  SystemLog::setSink({});
  ASSERT_EQ(received("a-next"), 1);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(lines.back().ends_with("(20 more like this held back)")) << lines.back();
}

TEST_F(FileReceivingTest, AnOfferLargerThanTheFreeSpaceLeftIsRefused) {
  const std::uint64_t megabyte = 1'000'000;
  receiver_->setFreeSpaceProbe([&](const fs::path&) { return std::optional<std::uint64_t>(200 * megabyte); });
  const auto big = [&](const std::string& id, std::uint64_t size) {
    return offerRaw({.transferID = id, .fileName = id + ".bin", .fileSize = size, .sha256Hex = std::string(64, 'a'),
                     .chunkSize = 65'536});
  };
  // 200 MB free and 64 MiB kept: 100 MB fits; 40 MB more does not (204 MB with the margin), 30 MB does.
  EXPECT_TRUE(big("a", 100 * megabyte).accepted);
  const auto refused = big("b", 40 * megabyte);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, Text("not enough free disk space"));
  EXPECT_FALSE(recorder_.item("b"));
  EXPECT_TRUE(big("c", 30 * megabyte).accepted);
  EXPECT_TRUE(FileTransferManager::freeSpaceOf(downloads_.parent_path()).value_or(0) > 0) << "the real disk answers";
}

TEST_F(FileReceivingTest, TheLastChunkBeforeTheAnnouncedSizeIsAFailure) {
  const Bytes content = patternBytes(100);
  offer("short", "short.bin", content);
  chunk("short", content, 0, 11, true);
  const auto done = completion("short");
  EXPECT_FALSE(done.success);
  EXPECT_EQ(done.error, Text("file transfer error: file ended before its announced size (11 of 100 bytes)"));
  EXPECT_EQ(recorder_.item("short")->status, TransferStatus::failed);
  EXPECT_FALSE(fs::exists(downloads_ / "short.bin"));
  // What arrived stays for a resume of the same file.
  EXPECT_EQ(offer("again", "short.bin", content).resumeOffset, 11u);
  EXPECT_TRUE(sendRest("again", content, 11).success);
  EXPECT_EQ(readFile(downloads_ / "short.bin"), content);
}

TEST_F(FileReceivingTest, APartialFileResumesOnlyForOffersFromWhereItWasBegun) {
  const Bytes content = patternBytes(300'000);
  const FileTransferOffer file{.transferID = "", .fileName = "report.pdf", .fileSize = content.size(),
                               .sha256Hex = digestOf(content), .chunkSize = 65'536};
  const auto offerAs = [&](const std::string& id, const PeerIdentity& peer) {
    FileTransferOffer o = file;
    o.transferID = id;
    receiver_->handleOffer(o, peer);
    receiver_->snapshot();
    return recorder_.sent<ControlKind::fileAccept>().back();
  };
  // Alice comes through a relay: she is counted by her relay session, and her files are the relay's.
  const std::string relay = "wss://relay.example:8443";
  EXPECT_EQ(offerAs("alice-1", PeerIdentity::ofRelaySession(relay, "session-1")).resumeOffset, 0u);
  chunk("alice-1", content, 0, 65'536, false);
  chunk("alice-1", content, 65'536, 65'536, false);

  // Another controller that knows the file's name and digest: it starts from nothing, in a file of its
  // own, and Alice's transfer goes on.
  EXPECT_EQ(offerAs("mallory-1", {.source = "10.0.0.9"}).resumeOffset, 0u);
  EXPECT_EQ(recorder_.item("alice-1")->status, TransferStatus::transferring);
  chunk("mallory-1", Bytes(300'000, 0x00), 0, 65'536, true);  // garbage, cut short
  EXPECT_FALSE(completion("mallory-1").success);

  // Alice, back after a dropped connection in a new relay session, resumes where she was and her file
  // verifies.
  receiver_->pauseAllForReconnect();
  EXPECT_EQ(offerAs("alice-2", PeerIdentity::ofRelaySession(relay, "session-2")).resumeOffset, 131'072u);
  EXPECT_TRUE(sendRest("alice-2", content, 131'072).success);
  EXPECT_EQ(readFile(downloads_ / "report.pdf"), content);
}

TEST_F(FileReceivingTest, PeerCancelDeletesThePartialFileLocalPreserveKeepsIt) {
  const Bytes content = patternBytes(200'000);
  const std::string key = FileTransferManager::resumeKey(digestOf(content), "c.bin");
  offer("pc", "c.bin", content);
  chunk("pc", content, 0, 65'536, false);
  receiver_->handleCancel({.transferID = "pc", .reason = "user cancelled"});
  receiver_->snapshot();
  EXPECT_EQ(recorder_.item("pc")->status, TransferStatus::cancelled);
  EXPECT_EQ(recorder_.item("pc")->errorMessage, "user cancelled");
  EXPECT_FALSE(fs::exists(downloads_ / ("." + key + ".part")));
  EXPECT_FALSE(fs::exists(downloads_ / ("." + key + ".meta.json")));

  const auto sentBefore = recorder_.messages().size();
  offer("keep", "c.bin", content);
  chunk("keep", content, 0, 65'536, false);
  receiver_->cancel(std::vector<std::string>{"keep"}, true);
  receiver_->snapshot();
  EXPECT_EQ(recorder_.item("keep")->status, TransferStatus::cancelled);
  EXPECT_EQ(fs::file_size(downloads_ / ("." + key + ".part")), 65'536u);
  EXPECT_TRUE(fs::exists(downloads_ / ("." + key + ".meta.json")));
  EXPECT_EQ(recorder_.messages().size(), sentBefore + 1) << "only the acceptance went out";
  EXPECT_EQ(offer("again", "c.bin", content).resumeOffset, 65'536u);
}

TEST_F(FileReceivingTest, FolderThatCannotBeMadeRefusesTheOffer) {
  writeFile(downloads_ / "sub", {1});
  const auto answer = offer("nf", "a.txt", patternBytes(10), "sub/deeper");
  EXPECT_FALSE(answer.accepted);
  EXPECT_FALSE(answer.reason.value_or("").empty());
  EXPECT_FALSE(recorder_.item("nf"));
}

TEST_F(FileReceivingTest, PartialFileNameTakenByALinkIsRefused) {
  const Bytes content = patternBytes(10);
  const fs::path target = scratch_ / "elsewhere";
  writeFile(target, {5});
  fs::create_directories(downloads_);
  fs::create_symlink(target, downloads_ / ("." + FileTransferManager::resumeKey(digestOf(content), "l.bin") + ".part"));
  const auto answer = offer("link", "l.bin", content);
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(readFile(target), Bytes{5});
}

TEST_F(FileReceivingTest, APauseLeavesFinishedTransfersAsTheyEnded) {
  const Bytes content = patternBytes(100);
  offer("done", "done.bin", content);
  ASSERT_TRUE(sendRest("done", content).success);
  offer("short", "short.bin", content);
  chunk("short", content, 0, 10, true);
  offer("running", "running.bin", content);
  chunk("running", content, 0, 10, false);
  const std::string shortError = recorder_.item("short")->errorMessage.value_or("");

  // The host pauses what a leaving controller sent.
  receiver_->cancel(std::vector<std::string>{"done", "short", "running"}, true);
  receiver_->snapshot();
  EXPECT_EQ(recorder_.item("done")->status, TransferStatus::completed);
  EXPECT_EQ(recorder_.item("done")->savedPath, (downloads_ / "done.bin").string());
  EXPECT_EQ(recorder_.item("short")->status, TransferStatus::failed);
  EXPECT_EQ(recorder_.item("short")->errorMessage, shortError);
  EXPECT_EQ(recorder_.item("running")->status, TransferStatus::cancelled);
  EXPECT_EQ(recorder_.item("running")->errorMessage, std::string(FileTransferManager::pausedForReconnectMessage));
  EXPECT_EQ(offer("running-again", "running.bin", content).resumeOffset, 10u);

  // A cancel the user asks for still cancels whatever it names.
  receiver_->cancel("done", false);
  receiver_->snapshot();
  EXPECT_EQ(recorder_.item("done")->status, TransferStatus::cancelled);
}

TEST_F(FileReceivingTest, APeerAboveItsShareGivesWayToAPeerBelowItsOwnHoweverFastItsDownloadsMove) {
  const Bytes content = patternBytes(2'000'000);
  const auto offerOf = [&](const std::string& id, const std::string& owner) {
    return offerRaw(fileOffer(id, content), owner);
  };
  std::map<std::string, std::uint64_t> sent;
  // The next `size` bytes of each download named that is still running, taken in before the clock moves on.
  const auto feed = [&](const std::vector<std::string>& ids, std::size_t size) {
    for (const auto& id : ids) {
      const auto item = recorder_.item(id);
      if (!item || item->status != TransferStatus::transferring) continue;
      chunk(id, content, sent[id], size, false);
      sent[id] += size;
    }
    receiver_->snapshot();
  };
  // The peers are named so that name order would pick the hog whenever the two tie.
  const std::string hog = "10.0.0.1", other = "10.0.0.2", third = "10.0.0.3";
  // Alone, one peer takes all sixteen. Fifteen of them get 64 KiB every four seconds; hog-5 is kept
  // alive with a byte every second.
  std::vector<std::string> hogs, movers;
  for (int i = 0; i < 16; ++i) {
    hogs.push_back("hog-" + std::to_string(i));
    ASSERT_TRUE(offerOf(hogs.back(), hog).accepted) << i;
    if (i != 5) movers.push_back(hogs.back());
  }
  for (int second = 0; second < 7; ++second) {
    if (second % 4 == 0) feed(movers, 65'536);
    feed({"hog-5"}, 1);
    monotonic_.advance(1'000'000);
  }

  // Another peer below its share offers a file that then fails a check of its own: nothing ends.
  receiver_->setFreeSpaceProbe([](const fs::path&) { return std::optional<std::uint64_t>(1'000); });
  const auto noRoom = offerOf("other-no-room", other);
  EXPECT_FALSE(noRoom.accepted);
  EXPECT_EQ(noRoom.reason, Text(std::string(FileTransferManager::noSpaceReason)));
  EXPECT_EQ(running("hog-"), 16);
  receiver_->setFreeSpaceProbe([](const fs::path&) { return std::optional<std::uint64_t>(); });

  // One it can have: the download that barely moves makes room first, its bytes kept for a resume.
  EXPECT_TRUE(offerOf("other-0", other).accepted);
  EXPECT_EQ(recorder_.item("hog-5")->status, TransferStatus::failed);
  EXPECT_EQ(recorder_.item("hog-5")->errorMessage, std::string(FileTransferManager::tooManyTransfersReason));
  const auto ended = completion("hog-5");
  EXPECT_FALSE(ended.success);
  EXPECT_EQ(ended.error, Text(std::string(FileTransferManager::tooManyTransfersReason)));
  EXPECT_TRUE(fs::exists(downloads_ / ("." + FileTransferManager::resumeKey(digestOf(content), "hog-5.bin") + ".part")));
  EXPECT_EQ(running("hog-"), 15);

  // The others move at a real rate, but their peer holds more than its share of eight: they give way
  // too, until each peer holds eight. Then neither takes one from the other.
  feed(movers, 65'536);
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(offerOf("other-" + std::to_string(i), other).accepted) << i;
  const auto busy = offerOf("other-8", other);
  EXPECT_FALSE(busy.accepted);
  EXPECT_EQ(busy.reason, Text(std::string(FileTransferManager::tooManyTransfersReason)));
  EXPECT_FALSE(offerOf("hog-16", hog).accepted);
  EXPECT_EQ(running("hog-"), 8);
  EXPECT_EQ(running("other-"), 8);

  // Both at eight, both over a third peer's share: the download idle longest gives way, which is the
  // other's first (never fed since it began), not one of the hog's (whose peer name comes first).
  monotonic_.advance(1'000'000);
  feed(hogs, 65'536);
  monotonic_.advance(5'000'000);
  EXPECT_TRUE(offerOf("third-0", third).accepted);
  EXPECT_EQ(recorder_.item("other-0")->status, TransferStatus::failed);
  EXPECT_EQ(running("hog-"), 8);
  EXPECT_EQ(running("other-"), 7);

  // Moving or not, a peer above the third's share of five gives way, the one holding the most first and
  // between equals its idle download: the hog's moving ones too, until the third holds its five.
  feed(hogs, 65'536);
  const std::vector<std::pair<int, int>> after = {{7, 7}, {7, 6}, {6, 6}, {6, 5}};  // hog's, other's
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(offerOf("third-" + std::to_string(i + 1), third).accepted) << i;
    EXPECT_EQ(std::pair(running("hog-"), running("other-")), after[i]) << i;
  }
  // With the other's downloads moving again (no download of it stalled), neither takes one more: each
  // holds its share.
  std::vector<std::string> others;
  for (int i = 0; i < 8; ++i) others.push_back("other-" + std::to_string(i));
  feed(others, 65'536);
  EXPECT_FALSE(offerOf("third-5", third).accepted);
  EXPECT_FALSE(offerOf("other-9", other).accepted) << "at its share, it takes nothing back";
  EXPECT_EQ(running("third-"), 5);
}

TEST_F(FileReceivingTest, TheSessionsOfARelayShareItsDownloadsAsPeersDo) {
  const Bytes content = patternBytes(2'000'000);
  const std::string relay = "wss://relay.example:8443";
  const auto session = [&](const std::string& token) { return PeerIdentity::ofRelaySession(relay, token); };
  const auto offerOf = [&](const std::string& id, const PeerIdentity& peer) {
    return offerRaw(fileOffer(id, content), peer);
  };
  // Offers from `peer` under "<prefix><n>" until one is refused; how many were taken.
  const auto offerUntilRefused = [&](const std::string& prefix, const PeerIdentity& peer) {
    int taken = 0;
    while (taken <= 16 && offerOf(prefix + std::to_string(taken), peer).accepted) ++taken;
    EXPECT_EQ(recorder_.sent<ControlKind::fileAccept>().back().reason,
              Text(std::string(FileTransferManager::tooManyTransfersReason)));
    return taken;
  };
  // Each of them moving at a real rate.
  const auto feedAll = [&] {
    for (const auto& item : recorder_.items()) {
      if (item.status == TransferStatus::transferring) chunk(item.id, content, item.transferredBytes, 65'536, false);
    }
    receiver_->snapshot();
  };

  // One relay user alone holds all sixteen; another user of the same relay is not locked out.
  EXPECT_EQ(offerUntilRefused("a-", session("token-a")), 16);
  feedAll();
  EXPECT_EQ(offerUntilRefused("b-", session("token-b")), 8);
  EXPECT_EQ(running("a-"), 8);

  // A direct peer takes its share from the relay as a whole, from whichever of its sessions holds more.
  feedAll();
  EXPECT_EQ(offerUntilRefused("d-", {.source = "10.0.0.4"}), 8);
  EXPECT_EQ(running("a-"), 4);
  EXPECT_EQ(running("b-"), 4);

  // A third relay user shares the relay's eight with the other two; the direct peer keeps its own.
  feedAll();
  EXPECT_EQ(offerUntilRefused("c-", session("token-c")), 2);
  EXPECT_EQ(running("a-") + running("b-"), 6);
  EXPECT_EQ(running("d-"), 8);
  for (const auto& item : recorder_.items()) {
    if (item.status == TransferStatus::failed) {
      EXPECT_EQ(item.errorMessage, std::string(FileTransferManager::tooManyTransfersReason)) << item.id;
    }
  }
}

TEST_F(FileReceivingTest, ADownloadIsIdleWhenItReceivedLessThan64KiBInTheLastFiveSeconds) {
  // Two peers' sixteen downloads, eight each, both above a third peer's share: the first peer's are fed
  // as the case says, the second's a byte each time just after them, so they are idle and, but for being
  // idle, readier to give way than the first's. Then the third peer offers a file, and the first peer's
  // download gives way only if it counts as idle.
  struct Case {
    std::string what;
    Feeds feeds;            // what each of the first peer's downloads gets
    std::uint64_t offerAt;  // ms after they began
    bool idle;
  };
  const std::vector<Case> cases = {
      {"just begun, nothing received yet", {}, 0, true},
      {"a byte every second", everySecond(10, 1), 10'000, true},
      {"12 KiB every second: 60 KiB in the last five", everySecond(10, 12 * 1'024), 10'000, true},
      {"13 KiB every second: 65 KiB in the last five", everySecond(10, 13 * 1'024), 10'000, false},
      {"64 KiB at once, 4.9 s before", {{0, 65'536}}, 4'900, false},
      {"64 KiB at once, 5.5 s before", {{0, 65'536}}, 5'500, true},
      {"a megabyte, then a byte a second", {{0, 1'000'000}, {1'000, 1}, {2'000, 1}, {3'000, 1}, {4'000, 1}, {5'000, 1}, {6'000, 1}},
       6'500, true},
  };
  const Bytes content = patternBytes(2'000'000);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& scenario = cases[c];
    SCOPED_TRACE(scenario.what);
    freshReceiver(std::to_string(c));
    const std::string prefix = std::to_string(c) + "-";
    const auto offerOf = [&](const std::string& id, const std::string& owner) {
      return offerRaw(fileOffer(prefix + id, content, id), owner);
    };
    const auto id = [&](const char* peer, int i) { return prefix + peer + std::to_string(i); };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(offerOf(std::string("fed-") + std::to_string(i), "10.0.0.1").accepted) << i;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(offerOf(std::string("byte-") + std::to_string(i), "10.0.0.3").accepted) << i;
    const std::uint64_t began = monotonic_.nowMicros();
    std::uint64_t sent = 0, bytesSent = 0;
    for (const auto& [atMs, bytes] : scenario.feeds) {
      monotonic_.set(began + atMs * 1'000);
      for (int i = 0; i < 8; ++i) chunk(id("fed-", i), content, sent, bytes, false);
      for (int i = 0; i < 8; ++i) chunk(id("byte-", i), content, bytesSent, 1, false);
      sent += bytes;
      ++bytesSent;
      receiver_->snapshot();
    }
    monotonic_.set(began + scenario.offerAt * 1'000);
    EXPECT_TRUE(offerOf("other", "10.0.0.2").accepted);
    int fedEnded = 0, byteEnded = 0;
    for (int i = 0; i < 8; ++i) {
      fedEnded += recorder_.item(id("fed-", i))->status == TransferStatus::failed;
      byteEnded += recorder_.item(id("byte-", i))->status == TransferStatus::failed;
    }
    EXPECT_EQ(fedEnded, scenario.idle ? 1 : 0);
    EXPECT_EQ(byteEnded, scenario.idle ? 0 : 1);
  }
}

TEST_F(FileReceivingTest, DownloadsStalledOnSixteenAddressesGiveWayOnceIdleForFiveSeconds) {
  // Sixteen addresses hold one download each, all at their share; they get what the case says, then a
  // seventeenth address offers a file. It is taken only once they have been under way for five seconds
  // and received less than 64 KiB in the last five; then the one idle longest gives way.
  struct Case {
    std::string what;
    Feeds feeds;            // what each download gets
    std::uint64_t offerAt;  // ms after they began
    bool taken;
  };
  const std::vector<Case> cases = {
      {"just begun, nothing received", {}, 0, false},
      {"nothing received for 4.9 s since they began", {}, 4'900, false},
      {"nothing received for 5 s since they began", {}, 5'000, true},
      {"64 KiB each, 4.9 s before", {{0, 65'536}}, 4'900, false},
      {"64 KiB each, 5.5 s before", {{0, 65'536}}, 5'500, true},
      {"12 KiB every second: 60 KiB in the last five", everySecond(10, 12 * 1'024), 10'000, true},
  };
  const Bytes content = patternBytes(2'000'000);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& scenario = cases[c];
    SCOPED_TRACE(scenario.what);
    freshReceiver(std::to_string(c));
    const auto id = [&](int i) { return std::to_string(c) + "-held-" + std::to_string(i); };
    const auto offerOf = [&](const std::string& transferID, const std::string& address) {
      return offerRaw(fileOffer(transferID, content), address);
    };
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(offerOf(id(i), "10.0.0." + std::to_string(i + 1)).accepted) << i;
    const std::uint64_t began = monotonic_.nowMicros();
    std::uint64_t sent = 0;
    for (const auto& [atMs, bytes] : scenario.feeds) {
      monotonic_.set(began + atMs * 1'000);
      // The last address's download gets its bytes first, so it is the one idle longest.
      for (int i = 15; i >= 0; --i) chunk(id(i), content, sent, bytes, false);
      sent += bytes;
      receiver_->snapshot();
    }
    monotonic_.set(began + scenario.offerAt * 1'000);
    const auto answer = offerOf(std::to_string(c) + "-newcomer", "10.0.0.17");
    EXPECT_EQ(answer.accepted, scenario.taken);
    if (!scenario.taken) {
      EXPECT_EQ(answer.reason, Text(std::string(FileTransferManager::tooManyTransfersReason)));
      EXPECT_EQ(running(std::to_string(c) + "-held-"), 16);
      continue;
    }
    // Nothing fed: the first one taken is idle longest; fed: the one fed first.
    const std::string given = id(scenario.feeds.empty() ? 0 : 15);
    EXPECT_EQ(running(std::to_string(c) + "-held-"), 15);
    EXPECT_EQ(recorder_.item(given)->status, TransferStatus::failed);
    EXPECT_EQ(recorder_.item(given)->errorMessage, std::string(FileTransferManager::tooManyTransfersReason));
    const auto told = completion(given);
    EXPECT_FALSE(told.success);
    EXPECT_EQ(told.error, Text(std::string(FileTransferManager::tooManyTransfersReason)));
  }
}

// A peer that holds its share ends no other peer's download, moving or stalled: not one holding eight beside
// another's eight, nor one holding fifteen beside another's only download.
TEST_F(FileReceivingTest, APeerAtItsShareEndsNoOtherPeersDownloadStalledOrNot) {
  struct Case {
    std::string what;
    int offering, other;  // downloads each holds
    bool otherMoves;      // the other's downloads get more after the first 64 KiB; the offering peer's always
  };
  const std::vector<Case> cases = {
      {"eight beside another's eight, moving", 8, 8, true},
      {"eight beside another's eight, stalled", 8, 8, false},
      {"fifteen beside another's only download, stalled", 15, 1, false},
  };
  const Bytes content = patternBytes(2'000'000);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& scenario = cases[c];
    SCOPED_TRACE(scenario.what);
    freshReceiver(std::to_string(c));
    const std::string offering = std::to_string(c) + "-offering-", other = std::to_string(c) + "-other-";
    const auto offerOf = [&](const std::string& id, const std::string& address) {
      return offerRaw(fileOffer(id, content), address);
    };
    for (int i = 0; i < scenario.offering; ++i) ASSERT_TRUE(offerOf(offering + std::to_string(i), "10.0.0.1").accepted);
    for (int i = 0; i < scenario.other; ++i) ASSERT_TRUE(offerOf(other + std::to_string(i), "10.0.0.2").accepted);
    // All of them 64 KiB in; six seconds later the offering peer's get more, the other's as the case says.
    const auto feed = [&](const std::string& prefix, int count, std::uint64_t offset) {
      for (int i = 0; i < count; ++i) chunk(prefix + std::to_string(i), content, offset, 65'536, false);
    };
    feed(offering, scenario.offering, 0);
    feed(other, scenario.other, 0);
    receiver_->snapshot();
    monotonic_.advance(6'000'000);
    feed(offering, scenario.offering, 65'536);
    if (scenario.otherMoves) feed(other, scenario.other, 65'536);
    receiver_->snapshot();

    const auto refused = offerOf(offering + "more", "10.0.0.1");
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.reason, Text(std::string(FileTransferManager::tooManyTransfersReason)));
    EXPECT_EQ(running(offering), scenario.offering);
    EXPECT_EQ(running(other), scenario.other);
  }
}

TEST_F(FileReceivingTest, AStalledDownloadGivesWayToAPeerBelowItsShareAndResumesLater) {
  const Bytes content = patternBytes(2'000'000);
  const auto offerOf = [&](const std::string& id, const std::string& address) {
    return offerRaw(fileOffer(id, content), address);
  };
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3";
  // Eight each, all of them 64 KiB in; six seconds later only the first address's get more.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(offerOf("a-" + std::to_string(i), a).accepted);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(offerOf("b-" + std::to_string(i), b).accepted);
  for (int i = 7; i >= 0; --i) {
    chunk("a-" + std::to_string(i), content, 0, 65'536, false);
    chunk("b-" + std::to_string(i), content, 0, 65'536, false);
  }
  receiver_->snapshot();
  monotonic_.advance(6'000'000);
  for (int i = 0; i < 8; ++i) chunk("a-" + std::to_string(i), content, 65'536, 65'536, false);
  receiver_->snapshot();

  // A third address, below its share of five, gets the slot of the second's download idle longest, whose
  // sender is told so and keeps what it sent for a resume.
  EXPECT_TRUE(offerOf("c-0", c).accepted);
  EXPECT_EQ(running("a-"), 8);
  EXPECT_EQ(running("b-"), 7);
  EXPECT_EQ(recorder_.item("b-7")->status, TransferStatus::failed);
  const auto told = completion("b-7");
  EXPECT_FALSE(told.success);
  EXPECT_EQ(told.error, Text(std::string(FileTransferManager::tooManyTransfersReason)));

  // Once the third address is done, the second's sender offers the file again: it resumes where it stopped.
  receiver_->handleCancel({.transferID = "c-0", .reason = "user cancelled"});
  const auto resumed = offerRaw(fileOffer("b-7-again", content, "b-7"), b);
  EXPECT_TRUE(resumed.accepted);
  EXPECT_EQ(resumed.resumeOffset, 65'536u);
  EXPECT_EQ(running("a-"), 8);
  EXPECT_EQ(running("b-"), 8);
}

TEST_F(FileReceivingTest, APeerWithOffersWaitingCountsInTheShareOfThoseAlreadyTaken) {
  // The first address holds all sixteen. The queue is held up (by a disk slow to say how much room it
  // has) in the second address's first offer, while it offers seven more and a third address eight.
  const Bytes content = patternBytes(1'000);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(offerRaw(fileOffer("a-" + std::to_string(i), content), "10.0.0.1").accepted);
  const auto gate = holdQueueAtNextRoomCheck();
  receiver_->handleOffer(fileOffer("b-0", content), {.source = "10.0.0.2"});
  gate->entered.get_future().wait();
  for (int i = 1; i < 8; ++i) {
    receiver_->handleOffer(fileOffer("b-" + std::to_string(i), content), {.source = "10.0.0.2"});
  }
  for (int i = 0; i < 8; ++i) {
    receiver_->handleOffer(fileOffer("c-" + std::to_string(i), content), {.source = "10.0.0.3"});
  }
  gate->release.set_value();
  receiver_->snapshot();

  // The second address's offers are taken first, while the third's wait: three peers share the sixteen,
  // so the second gets five of them (its first came when two did), not eight; the third its five too.
  EXPECT_EQ(running("b-"), 5);
  EXPECT_EQ(running("c-"), 5);
  EXPECT_EQ(running("a-"), 6);
}

// MARK: - Partial files kept for a resume

class KeptPartialFilesTest : public FileReceivingTest {
 protected:
  static Bytes contentOf(std::size_t size) { return patternBytes(size); }
  // Offers `name` (`size` bytes) as `owner` and, when it is taken, ends it a byte short.
  FileTransferAccept leaveShort(const std::string& name, std::size_t size, const std::string& owner = {},
                                std::optional<std::string> relativePath = std::nullopt) {
    const Bytes content = contentOf(size);
    const std::string id = "id-" + name;
    const auto answer = offerRaw({.transferID = id, .fileName = name,
                                  .relativePath = relativePath ? std::optional<Text>(*relativePath) : std::nullopt,
                                  .fileSize = size, .sha256Hex = digestOf(content), .chunkSize = 65'536},
                                 owner);
    if (answer.accepted) {
      chunk(id, content, 0, size - 1, true);
      EXPECT_FALSE(completion(id).success) << name;
    }
    return answer;
  }
  // The partial file `leaveShort` leaves for `name`.
  fs::path partialOf(const std::string& name, std::size_t size, const fs::path& folder = {}) const {
    return (folder.empty() ? downloads_ : folder) / ("." + FileTransferManager::resumeKey(digestOf(contentOf(size)), name) + ".part");
  }
  static fs::path metadataOf(const fs::path& partial) {
    return partial.parent_path() / (partial.stem().string() + ".meta.json");
  }
  int partialFileCount() const {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
      count += entry.path().extension() == ".part";
    }
    return count;
  }
};

TEST_F(KeptPartialFilesTest, APeerAtItsBoundResumesWhatItKeepsButBeginsNothingNew) {
  const std::size_t bound = FileTransferManager::maxKeptPartialsPerPeer;
  for (std::size_t i = 0; i < bound; ++i) ASSERT_TRUE(leaveShort("a-" + std::to_string(i), 1'000, "Alice").accepted) << i;
  const auto refused = leaveShort("a-more", 1'000, "Alice");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, Text(std::string(FileTransferManager::partialFilesFullReason)));
  EXPECT_FALSE(recorder_.item("id-a-more")) << "nothing is listed or written for it";
  EXPECT_FALSE(fs::exists(partialOf("a-more", 1'000)));

  // Another peer has a bound of its own.
  EXPECT_TRUE(leaveShort("b-0", 1'000, "Bob").accepted);
  EXPECT_EQ(partialFileCount(), static_cast<int>(bound) + 1);

  // What Alice keeps still resumes; once it is done, she may begin another.
  const Bytes content = contentOf(1'000);
  const auto resumed = offerRaw({.transferID = "a-0-again", .fileName = "a-0", .fileSize = content.size(),
                                 .sha256Hex = digestOf(content), .chunkSize = 65'536},
                                "Alice");
  EXPECT_TRUE(resumed.accepted);
  EXPECT_EQ(resumed.resumeOffset, 999u);
  EXPECT_TRUE(sendRest("a-0-again", content, 999).success);
  EXPECT_EQ(readFile(downloads_ / "a-0"), content);
  EXPECT_TRUE(leaveShort("a-next", 1'000, "Alice").accepted);
}

TEST_F(KeptPartialFilesTest, BeyondTheBoundsOnlyPeersOverTheirOwnLoseFilesTheOneHoldingMostFirst) {
  // 200 MB free beside the partial files: all together may hold a tenth of that and of what they take
  // themselves (about 20 MB), one peer half of it.
  std::atomic<std::uint64_t> free = 200'000'000;
  receiver_->setFreeSpaceProbe([&free](const fs::path&) { return std::optional<std::uint64_t>(free.load()); });
  constexpr std::size_t size = 2'000'000;
  const auto kept = [&](const std::string& name) { return fs::exists(partialOf(name, size)); };

  // One larger than its peer's bound is not kept at all, and costs nobody else anything.
  ASSERT_TRUE(leaveShort("c-0", size, "Carol").accepted);
  ASSERT_TRUE(leaveShort("huge", 6 * size, "Huge").accepted);
  EXPECT_FALSE(fs::exists(partialOf("huge", 6 * size)));
  EXPECT_FALSE(fs::exists(metadataOf(partialOf("huge", 6 * size))));
  EXPECT_TRUE(kept("c-0"));

  // Carol's is the oldest; Bob's three are older than Alice's four. Eight in all, each within its bound.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(leaveShort("b-" + std::to_string(i), size, "Bob").accepted) << i;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(leaveShort("a-" + std::to_string(i), size, "Alice").accepted) << i;
  // Dave's transfer is under way when the disk fills: a tenth of the room is now about 9.8 MB, a peer's
  // bound about 4.9 MB, and Alice and Bob are over theirs.
  const Bytes dave = contentOf(size);
  ASSERT_TRUE(offerRaw({.transferID = "id-d-0", .fileName = "d-0", .fileSize = size, .sha256Hex = digestOf(dave),
                        .chunkSize = 65'536},
                       "Dave")
                  .accepted);
  free = 80'000'000;
  chunk("id-d-0", dave, 0, size - 1, true);
  EXPECT_FALSE(completion("id-d-0").success);

  // Alice holds the most and goes first; at three each Bob's older file goes; then Alice's again. At two
  // each they are within their bounds, and Carol's and Dave's were never at stake.
  for (const auto& gone : {"a-0", "a-1", "b-0"}) EXPECT_FALSE(kept(gone)) << gone;
  for (const auto& stays : {"a-2", "a-3", "b-1", "b-2", "c-0", "d-0"}) EXPECT_TRUE(kept(stays)) << stays;
  EXPECT_EQ(partialFileCount(), 6);

  // Still more than all together may hold: a new file waits, a resume goes on.
  const auto refused = leaveShort("e-0", 1'000, "Eve");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, Text(std::string(FileTransferManager::partialFilesFullReason)));
  const Bytes carol = contentOf(size);
  const auto resumed = offerRaw({.transferID = "c-0-again", .fileName = "c-0", .fileSize = size,
                                 .sha256Hex = digestOf(carol), .chunkSize = 65'536},
                                "Carol");
  EXPECT_TRUE(resumed.accepted);
  EXPECT_EQ(resumed.resumeOffset, size - 1);
  EXPECT_EQ(partialFileCount(), 6);
}

TEST_F(KeptPartialFilesTest, APartialFileUntouchedForADayGoesAtTheNextOffer) {
  ASSERT_TRUE(leaveShort("old", 1'000).accepted);
  clock_.advance(std::chrono::hours(23));
  ASSERT_TRUE(leaveShort("newer", 1'000).accepted);
  EXPECT_TRUE(fs::exists(partialOf("old", 1'000))) << "not a day yet";

  clock_.advance(std::chrono::hours(2));
  EXPECT_TRUE(offer("any", "any.bin", patternBytes(10)).accepted);
  EXPECT_FALSE(fs::exists(partialOf("old", 1'000)));
  EXPECT_FALSE(fs::exists(metadataOf(partialOf("old", 1'000))));
  EXPECT_TRUE(fs::exists(partialOf("newer", 1'000)));
  // A partial file being written is not kept, so not expired: "any" runs on.
  clock_.advance(std::chrono::hours(48));
  EXPECT_TRUE(offer("other", "other.bin", patternBytes(10)).accepted);
  EXPECT_EQ(recorder_.item("any")->status, TransferStatus::transferring);
  EXPECT_FALSE(fs::exists(partialOf("newer", 1'000)));
}

TEST_F(KeptPartialFilesTest, ReceivedFilesNeverTakeTheNamesOfTheReceiversOwnFiles) {
  // Files a peer sends under the names of the receiver's own: one in a folder named like the list of
  // folders holding partial files, the list itself, and the partial file (with its metadata, and their
  // temporary copies) that an unfinished "x.bin" leaves.
  const std::string list(FileTransferManager::partialFoldersFileName);
  const Bytes unfinished = contentOf(200'000);
  const std::string key = FileTransferManager::resumeKey(digestOf(unfinished), "x.bin");
  struct Sent {
    std::string name;
    std::optional<std::string> folder;
    std::string keptAs;  // in the download folder
  };
  const std::vector<Sent> sent = {{"note.txt", list, list + " (1)/note.txt"},
                                  {list, {}, list + " (2)"},
                                  {list + ".tmp", {}, list + " (1).tmp"},
                                  {"." + key + ".part", {}, "." + key + " (1).part"},
                                  {"." + key + ".meta.json", {}, "." + key + ".meta (1).json"},
                                  {"." + key + ".meta.json.tmp", {}, "." + key + ".meta.json (1).tmp"}};
  std::vector<std::pair<fs::path, Bytes>> saved;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].name);
    const Bytes content = patternBytes(1'000, static_cast<std::uint8_t>(i));
    const std::string id = "own-name-" + std::to_string(i);
    ASSERT_TRUE(offer(id, sent[i].name, content, sent[i].folder).accepted);
    const auto done = sendRest(id, content);
    ASSERT_TRUE(done.success);
    ASSERT_TRUE(done.savedPath);
    const fs::path path(done.savedPath->str());
    EXPECT_EQ(path, downloads_ / sent[i].keptAs);
    saved.emplace_back(path, content);
  }

  // The receiver writes its own files: the list (a folder transfer left unfinished) and x.bin's partial
  // file and metadata. Then, after a restart days later, its start-up sweep looks through them.
  ASSERT_TRUE(leaveShort("y.bin", 1'000, {}, "project").accepted);
  ASSERT_TRUE(leaveShort("x.bin", unfinished.size()).accepted);
  EXPECT_EQ(readFile(downloads_ / list), Bytes({'p', 'r', 'o', 'j', 'e', 'c', 't', '\n'}));
  EXPECT_EQ(readFile(partialOf("x.bin", unfinished.size())).size(), unfinished.size() - 1);
  release(receiver_);
  for (const auto& [path, content] : saved) ASSERT_TRUE(test::backdate(path, std::chrono::hours(72))) << path;
  receiver_ = FileTransferManager::create(downloads_, clock_, monotonic_);
  recorder_.attach(*receiver_);
  receiver_->sweepLeftoverPartials();
  receiver_->snapshot();
  for (const auto& [path, content] : saved) EXPECT_EQ(readFile(path), content) << path;
}

TEST_F(FileReceivingTest, AFolderRenamedAwayFromTheReceiversOwnNamesTakesTheNextFreeName) {
  // A folder sent under the name of the receiver's list of unfinished folders is renamed; the user keeps
  // a file under the first name it would take, and a link to a folder elsewhere under the second.
  const std::string list(FileTransferManager::partialFoldersFileName);
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(downloads_ / "project");
  fs::create_directory(elsewhere);
  writeFile(downloads_ / (list + " (1)"), {1, 2, 3});
  fs::create_directory_symlink(elsewhere, downloads_ / (list + " (2)"));
  writeFile(downloads_ / "project" / (list + " (1)"), {4});
  struct Sent {
    std::string folder;
    std::string keptIn;  // in the download folder
  };
  // Every file of the folder lands in the same one.
  const std::vector<Sent> sent = {{list, list + " (3)"},
                                  {list + "/deep", list + " (3)/deep"},
                                  {list, list + " (3)"},
                                  {"project/" + list, "project/" + list + " (2)"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].folder);
    const Bytes content = patternBytes(500, static_cast<std::uint8_t>(i));
    const std::string id = "folder-" + std::to_string(i);
    const std::string name = "note-" + std::to_string(i) + ".txt";
    const auto answer = offer(id, name, content, sent[i].folder);
    ASSERT_TRUE(answer.accepted) << answer.reason.value_or("").str();
    const auto done = sendRest(id, content);
    ASSERT_TRUE(done.success);
    EXPECT_EQ(fs::path(done.savedPath.value_or("").str()), downloads_ / sent[i].keptIn / name);
  }
  EXPECT_EQ(readFile(downloads_ / (list + " (1)")), Bytes({1, 2, 3}));
  EXPECT_EQ(readFile(downloads_ / "project" / (list + " (1)")), Bytes({4}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(KeptPartialFilesTest, AtStartUpOldPartialFilesGoAndTheOthersCountAndResume) {
  // A run that left partial files behind, as many as the bound: one in a folder a folder transfer made,
  // two long untouched; and one more of another peer's, in a folder that is then swapped for a link.
  const std::size_t bound = FileTransferManager::maxKeptPartialsPerPeer;
  for (std::size_t i = 0; i < bound; ++i) {
    ASSERT_TRUE(leaveShort("left-" + std::to_string(i), 1'000, {}, i == 0 ? std::optional<std::string>("album/deep")
                                                                          : std::nullopt)
                    .accepted);
  }
  ASSERT_TRUE(leaveShort("swap", 1'000, "Other", "swapped").accepted);
  release(receiver_);
  const fs::path deep = partialOf("left-0", 1'000, downloads_ / "album" / "deep");
  for (const fs::path& stale : {deep, partialOf("left-1", 1'000)}) {
    ASSERT_TRUE(test::backdate(stale, std::chrono::hours(25))) << stale;
    ASSERT_TRUE(test::backdate(metadataOf(stale), std::chrono::hours(25))) << stale;
  }
  // Not ours: a hidden file of another name, what links to folders elsewhere lead to, and a partial file
  // with its metadata that the user keeps in a folder of their own.
  writeFile(downloads_ / ".other", {1});
  const fs::path elsewhere = scratch_ / "elsewhere" / ".kvpart-0123456789abcdef-01234567.part";
  writeFile(elsewhere, {1});
  fs::create_directory_symlink(scratch_ / "elsewhere", downloads_ / "linked");
  fs::remove_all(downloads_ / "swapped");
  fs::create_directory_symlink(scratch_ / "elsewhere", downloads_ / "swapped");
  const fs::path users = partialOf("mine", 1'000, downloads_ / "myproject");
  writeFile(users, {1});
  writeFile(metadataOf(users), {'{', '}'});
  for (const fs::path& path : {downloads_ / ".other", elsewhere, users, metadataOf(users)}) {
    ASSERT_TRUE(test::backdate(path, std::chrono::hours(72))) << path;
  }

  receiver_ = FileTransferManager::create(downloads_, clock_, monotonic_);
  recorder_.attach(*receiver_);
  receiver_->sweepLeftoverPartials();
  receiver_->snapshot();
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_FALSE(fs::exists(metadataOf(deep)));
  EXPECT_FALSE(fs::exists(partialOf("left-1", 1'000)));
  EXPECT_TRUE(fs::exists(partialOf("left-2", 1'000)));
  EXPECT_TRUE(fs::exists(downloads_ / ".other"));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(metadataOf(users)));
  // No folder holds a partial file any more: there is none to look into at the next start.
  EXPECT_FALSE(fs::exists(downloads_ / FileTransferManager::partialFoldersFileName));

  // The others count against the bound: two new ones fit, a third does not.
  EXPECT_TRUE(leaveShort("new-0", 1'000).accepted);
  EXPECT_TRUE(leaveShort("new-1", 1'000).accepted);
  EXPECT_FALSE(leaveShort("new-2", 1'000).accepted);
  // And they resume.
  const Bytes content = contentOf(1'000);
  const auto resumed = offerRaw({.transferID = "left-5-again", .fileName = "left-5", .fileSize = content.size(),
                                 .sha256Hex = digestOf(content), .chunkSize = 65'536});
  EXPECT_TRUE(resumed.accepted);
  EXPECT_EQ(resumed.resumeOffset, 999u);
}

}  // namespace
}  // namespace kelvarin
