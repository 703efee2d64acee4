// kelvarin-host receiving files from controllers that do not play fair: one that leaves file after file
// unfinished must not fill the disk with partial files, and one that holds many transfers open must not
// keep another controller from sending. A controller is counted by where it comes from, whatever names it
// gives, and what one leaves or opens never costs another controller its unfinished file or its upload.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/PeerText.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"
#include "UnfinishedFiles.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kFilesCode = "662607";

class HostReceivedFilesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { startHost(); }

  // (Re)starts the host; `environment` entries are added to its environment.
  void startHost(const std::vector<std::string>& environment = {}) {
    host.reset();
    host = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kFilesCode), desktop.display(),
                                         environment);
    ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    const auto folder = host->waitForLine(Stream::out, "received files go to (.+)", kHostLineLimit);
    ASSERT_TRUE(folder) << host->text(Stream::out);
    downloads = (*folder)[1];
  }

  // An admitted controller named `name`, connecting from `address` (absent: 127.0.0.1).
  std::unique_ptr<ScriptedController> controller(const std::string& name,
                                                 std::optional<std::string> address = std::nullopt) {
    auto made = std::make_unique<ScriptedController>(
        ports.control,
        ScriptedController::Answer{.accessCode = kFilesCode, .deviceName = name, .localAddress = std::move(address)});
    const auto result = made->waitFor(Kind::authResult);
    EXPECT_TRUE(result && result->get<Kind::authResult>().accepted) << host->text(Stream::out);
    return made;
  }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::unique_ptr<HostProgram> host;
  HostPorts ports;
  std::filesystem::path downloads;
};

// Feeds downloads as a steady sender does, from the moment it is made until it goes: the first 64 KiB
// of each at once, then 8 kB every half second (16 kB/s), a little above the rate that counts as moving
// (64 KiB in 5 s), so that none of them is ever idle.
class SteadyFeed {
 public:
  static constexpr std::size_t firstFeed = 65'536;
  static constexpr std::size_t feedBytes = 8'000;
  static constexpr auto feedInterval = std::chrono::milliseconds(500);

  // Each download by the controller that sends it and its transfer ID.
  explicit SteadyFeed(std::vector<std::pair<ScriptedController*, std::string>> downloads)
      : downloads_(std::move(downloads)), thread_([this] { run(); }) {}
  ~SteadyFeed() { stop(); }
  SteadyFeed(const SteadyFeed&) = delete;
  SteadyFeed& operator=(const SteadyFeed&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::uint64_t sent = 0;
    for (auto next = std::chrono::steady_clock::now();; next += feedInterval) {
      const std::size_t size = sent == 0 ? firstFeed : feedBytes;
      for (const auto& [controller, id] : downloads_) {
        controller->send(ControlMessage::fileChunk(
            {.transferID = Text(id), .offset = sent, .data = Bytes(size, 0x5A), .isLast = false}));
      }
      sent += size;
      // Paced by the clock, as such a sender is, and ended at once when the test is done.
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next + feedInterval, [&] { return stopped_; })) return;
    }
  }

  const std::vector<std::pair<ScriptedController*, std::string>> downloads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// How many partial files in `folder` hold at least `bytes`.
int partialFilesOfAtLeast(const std::filesystem::path& folder, std::uintmax_t bytes) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().extension() == ".part" && entry.file_size() >= bytes;
  }
  return count;
}

const std::string kNote = "a short note\n";

// The offer of a short note, "note-<n>.txt".
FileTransferOffer noteOffer(const std::string& id, int n) {
  const Bytes bytes(kNote.begin(), kNote.end());
  return {.transferID = Text(id),
          .fileName = Text("note-" + std::to_string(n) + ".txt"),
          .fileSize = bytes.size(),
          .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(bytes))),
          .chunkSize = 65'536};
}

struct Taken {
  std::optional<std::string> id;  // the offer taken
  int offers = 0;
  double seconds = 0;  // from the first offer until the last answer
};

// Offers a note as the client program's user would, once a second while it is refused ("too many
// transfers at once"), at most `maxOffers` times, and prints how that went beside `what`.
Taken offerNoteUntilTaken(ScriptedController& controller, const std::string& prefix, int maxOffers, const char* what) {
  Taken taken;
  const auto received = [&] { return controller.messages.values(); };
  const auto began = std::chrono::steady_clock::now();
  for (; !taken.id && taken.offers < maxOffers; ++taken.offers) {
    const auto attempt = std::chrono::steady_clock::now();
    const std::string id = prefix + std::to_string(taken.offers);
    controller.send(ControlMessage::fileOffer(noteOffer(id, 0)));
    const auto answer = fileAnswer(received, Kind::fileAccept, id);
    EXPECT_TRUE(answer) << id;
    if (!answer) break;
    const auto& accept = answer->get<Kind::fileAccept>();
    if (accept.accepted) {
      taken.id = id;
    } else {
      EXPECT_EQ(accept.reason, Text(std::string(FileTransferManager::tooManyTransfersReason))) << id;
      if (taken.offers + 1 < maxOffers) std::this_thread::sleep_until(attempt + std::chrono::seconds(1));
    }
  }
  taken.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: %d of %d offers refused; %s %.3f s after the first\n", what, taken.offers - (taken.id ? 1 : 0),
              taken.offers, taken.id ? "accepted" : "never accepted", taken.seconds);
  return taken;
}

// Offers notes <from> … <to> one after another, kept open; whether each was taken.
std::vector<bool> offerNotes(ScriptedController& controller, const std::string& prefix, int from, int to) {
  std::vector<bool> accepted;
  for (int n = from; n <= to; ++n) {
    const std::string id = prefix + std::to_string(n);
    controller.send(ControlMessage::fileOffer(noteOffer(id, n)));
    const auto answer = fileAnswer([&] { return controller.messages.values(); }, Kind::fileAccept, id);
    accepted.push_back(answer && answer->get<Kind::fileAccept>().accepted);
  }
  return accepted;
}

// Sends the note of a taken offer and waits until it is saved.
void sendNote(ScriptedController& controller, const std::string& id) {
  const Bytes bytes(kNote.begin(), kNote.end());
  controller.send(ControlMessage::fileChunk({.transferID = Text(id), .offset = 0, .data = bytes, .isLast = true}));
  const auto done = fileAnswer([&] { return controller.messages.values(); }, Kind::fileComplete, id);
  ASSERT_TRUE(done) << id;
  EXPECT_TRUE(done->get<Kind::fileComplete>().success) << done->get<Kind::fileComplete>().error.value_or(Text()).str();
}

// The downloads a controller was told it lost to make room for another's: each says so, and none ended
// otherwise.
std::size_t downloadsGivenUp(const ScriptedController& controller) {
  std::size_t count = 0;
  for (const auto& message : controller.messages.values()) {
    if (message.kind() != Kind::fileComplete) continue;
    EXPECT_FALSE(message.get<Kind::fileComplete>().success);
    EXPECT_EQ(message.get<Kind::fileComplete>().error, Text(std::string(FileTransferManager::tooManyTransfersReason)));
    ++count;
  }
  return count;
}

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

  // Another controller sends three files, as the client program does, while the first holds its sixteen
  // open: the first holds more than half of them, so the second gets its share; it sends again anything
  // refused meanwhile.
  auto other = controller("Other", "127.0.0.2");
  const auto otherMessages = [&] { return other->messages.values(); };
  const std::string content = "a short note\n";
  const Bytes bytes(content.begin(), content.end());
  std::vector<std::optional<std::string>> taken(3);  // the ID each file was accepted under
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int attempt = 0; std::count(taken.begin(), taken.end(), std::nullopt) > 0; ++attempt) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "attempt " << attempt;
    std::vector<std::pair<int, std::string>> offered;
    for (int i = 0; i < 3; ++i) {
      if (taken[i]) continue;
      offered.emplace_back(i, "OTHER-" + std::to_string(i) + "-" + std::to_string(attempt));
      other->send(ControlMessage::fileOffer({.transferID = Text(offered.back().second),
                                             .fileName = Text("note-" + std::to_string(i) + ".txt"),
                                             .fileSize = bytes.size(),
                                             .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(bytes))),
                                             .chunkSize = 65'536}));
    }
    for (const auto& [i, id] : offered) {
      const auto answer = fileAnswer(otherMessages, Kind::fileAccept, id);
      ASSERT_TRUE(answer) << id;
      const auto& accept = answer->get<Kind::fileAccept>();
      if (accept.accepted) {
        taken[i] = id;
      } else {
        ASSERT_EQ(accept.reason, Text(std::string(FileTransferManager::tooManyTransfersReason))) << id;
      }
    }
    if (std::count(taken.begin(), taken.end(), std::nullopt) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const auto& id : taken) {
    other->send(ControlMessage::fileChunk({.transferID = Text(*id), .offset = 0, .data = bytes, .isLast = true}));
    const auto done = fileAnswer(otherMessages, Kind::fileComplete, *id);
    ASSERT_TRUE(done) << *id;
    EXPECT_TRUE(done->get<Kind::fileComplete>().success) << *id;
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

TEST_F(HostReceivedFilesProgramTest, PacedDownloadsFedAByteAtATimeDoNotKeepAnotherControllerOut) {
  // One address holds all sixteen downloads and keeps each of them alive with a byte now and then.
  auto hog = controller("Trickle");
  const auto hogMessages = [&] { return hog->messages.values(); };
  constexpr int held = 16;
  const auto hogID = [](int i) { return "TRICKLE-" + std::to_string(i); };
  for (int i = 0; i < held; ++i) hog->send(ControlMessage::fileOffer(unfinishedFileOffer(i, 1'000'000, hogID(i))));
  for (int i = 0; i < held; ++i) {
    const auto answer = fileAnswer(hogMessages, Kind::fileAccept, hogID(i));
    ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << i;
  }
  std::uint64_t sent = 0;
  const auto trickle = [&] {
    for (int i = 0; i < held; ++i) {
      hog->send(ControlMessage::fileChunk({.transferID = Text(hogID(i)), .offset = sent, .data = Bytes{0x5A}, .isLast = false}));
    }
    ++sent;
  };

  // Each download gets a byte a second for six seconds. Then another controller offers a file once a
  // second, each time just after every download got its byte: for longer than a download must idle
  // before it gives way.
  auto other = controller("Other", "127.0.0.2");
  const auto otherMessages = [&] { return other->messages.values(); };
  const std::string content = "a short note\n";
  const Bytes bytes(content.begin(), content.end());
  constexpr int trickledFirst = 6, maxOffers = 8;
  int offers = 0;
  std::optional<std::string> taken;
  std::chrono::steady_clock::time_point began;
  for (int round = 0; !taken && round < trickledFirst + maxOffers; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    trickle();
    if (round < trickledFirst) continue;
    if (offers == 0) began = std::chrono::steady_clock::now();
    const std::string id = "OTHER-" + std::to_string(offers++);
    other->send(ControlMessage::fileOffer({.transferID = Text(id),
                                           .fileName = Text("note.txt"),
                                           .fileSize = bytes.size(),
                                           .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(bytes))),
                                           .chunkSize = 65'536}));
    const auto answer = fileAnswer(otherMessages, Kind::fileAccept, id);
    ASSERT_TRUE(answer) << id;
    const auto& accept = answer->get<Kind::fileAccept>();
    if (accept.accepted) {
      taken = id;
    } else {
      EXPECT_EQ(accept.reason, Text(std::string(FileTransferManager::tooManyTransfersReason))) << id;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("trickled downloads: %d of %d offers refused; %s %.3f s after the first\n", offers - (taken ? 1 : 0), offers,
              taken ? "accepted" : "never accepted", seconds);
  ASSERT_TRUE(taken) << "every offer was refused while the sixteen downloads barely moved";

  other->send(ControlMessage::fileChunk({.transferID = Text(*taken), .offset = 0, .data = bytes, .isLast = true}));
  const auto done = fileAnswer(otherMessages, Kind::fileComplete, *taken);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success);
  EXPECT_EQ(kelvarin::testing::readWholeFile(downloads / "note.txt"), content);

  // The hog lost one download for it, and was told so; the rest go on.
  ASSERT_TRUE(eventually([&] { return hog->count(Kind::fileComplete) >= 1; }, hostWait));
  const auto lost = hog->waitFor(Kind::fileComplete);
  EXPECT_FALSE(lost->get<Kind::fileComplete>().success);
  EXPECT_EQ(lost->get<Kind::fileComplete>().error, Text(std::string(FileTransferManager::tooManyTransfersReason)));
  EXPECT_EQ(hog->count(Kind::fileComplete), 1u);
}

TEST_F(HostReceivedFilesProgramTest, PacedDownloadsMovingJustAboveTheIdleRateKeepNoControllerFromHalfTheSlots) {
  // One address holds all sixteen downloads and feeds them steadily: none of them is ever idle.
  auto hog = controller("Steady");
  const auto hogMessages = [&] { return hog->messages.values(); };
  constexpr int held = 16;
  const auto hogID = [](int i) { return "STEADY-" + std::to_string(i); };
  std::vector<std::pair<ScriptedController*, std::string>> fed;
  for (int i = 0; i < held; ++i) {
    hog->send(ControlMessage::fileOffer(unfinishedFileOffer(i, 2'000'000, hogID(i))));
    fed.emplace_back(hog.get(), hogID(i));
  }
  for (int i = 0; i < held; ++i) {
    const auto answer = fileAnswer(hogMessages, Kind::fileAccept, hogID(i));
    ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << i;
  }
  SteadyFeed feed(fed);
  ASSERT_TRUE(eventually([&] { return partialFilesOfAtLeast(downloads, SteadyFeed::firstFeed) == held; }, hostWait))
      << "the host took in the first 64 KiB of each";

  // Another controller sends a file, as the client program does.
  auto other = controller("Other", "127.0.0.2");
  const Taken taken = offerNoteUntilTaken(*other, "OTHER-0-", 8, "downloads moving at 16 kB/s");
  ASSERT_TRUE(taken.id) << "every offer was refused while one address held all sixteen downloads";
  EXPECT_LT(taken.seconds, 5.0);
  sendNote(*other, *taken.id);

  // It may hold up to half of the sixteen at once, while the first address keeps the other half moving;
  // then neither takes one from the other.
  const std::vector<bool> accepted = offerNotes(*other, "OTHER-", 1, 9);
  hog->send(ControlMessage::fileOffer(unfinishedFileOffer(held, 2'000'000, hogID(held))));
  const auto hogAgain = fileAnswer(hogMessages, Kind::fileAccept, hogID(held));
  feed.stop();
  EXPECT_EQ(accepted, std::vector<bool>({true, true, true, true, true, true, true, true, false}));
  ASSERT_TRUE(hogAgain);
  EXPECT_FALSE(hogAgain->get<Kind::fileAccept>().accepted);
  // The first address lost eight downloads for it, each told so and kept for a resume.
  ASSERT_TRUE(eventually([&] { return hog->count(Kind::fileComplete) >= 8; }, hostWait));
  EXPECT_EQ(downloadsGivenUp(*hog), 8u);
}

TEST_F(HostReceivedFilesProgramTest, PacedTwoAddressesMovingEightDownloadsEachLeaveAThirdControllerItsShare) {
  // Two addresses hold eight downloads each, half of the sixteen apiece, and feed them steadily.
  constexpr int each = 8;
  std::vector<std::unique_ptr<ScriptedController>> holders;
  std::vector<std::pair<ScriptedController*, std::string>> fed;
  for (int h = 0; h < 2; ++h) {
    holders.push_back(controller("Steady-" + std::to_string(h), "127.0.0." + std::to_string(2 + h)));
    for (int i = 0; i < each; ++i) {
      const std::string id = "STEADY-" + std::to_string(h) + "-" + std::to_string(i);
      holders.back()->send(ControlMessage::fileOffer(unfinishedFileOffer(h * each + i, 2'000'000, id)));
      const auto answer = fileAnswer([&] { return holders.back()->messages.values(); }, Kind::fileAccept, id);
      ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << id;
      fed.emplace_back(holders.back().get(), id);
    }
  }
  SteadyFeed feed(fed);
  ASSERT_TRUE(eventually([&] { return partialFilesOfAtLeast(downloads, SteadyFeed::firstFeed) == 2 * each; }, hostWait))
      << "the host took in the first 64 KiB of each";

  // A third controller sends a file, and offers it again once a second while it is refused.
  auto third = controller("Third", "127.0.0.4");
  const Taken taken =
      offerNoteUntilTaken(*third, "THIRD-0-", 10, "two addresses' 8 + 8 downloads moving at 16 kB/s");
  ASSERT_TRUE(taken.id) << "every offer was refused while two addresses held the sixteen downloads";
  EXPECT_LT(taken.seconds, 10.0);
  sendNote(*third, *taken.id);

  // It may hold its share of five, the sixteen divided by the three of them, while the others hold theirs.
  const std::vector<bool> accepted = offerNotes(*third, "THIRD-", 1, 6);
  feed.stop();
  EXPECT_EQ(accepted, std::vector<bool>({true, true, true, true, true, false}));
  // The two gave up five downloads between them (the sixteenth slot was free once the first note was
  // saved), each told so, and neither fell below its share for it.
  ASSERT_TRUE(eventually(
      [&] { return holders[0]->count(Kind::fileComplete) + holders[1]->count(Kind::fileComplete) >= 5; }, hostWait));
  const std::size_t given[] = {downloadsGivenUp(*holders[0]), downloadsGivenUp(*holders[1])};
  EXPECT_EQ(given[0] + given[1], 5u);
  EXPECT_LE(std::max(given[0], given[1]), 3u);
}

TEST_F(HostReceivedFilesProgramTest, PacedSixteenAddressesWhoseDownloadsStoppedKeepNoControllerOut) {
  // Sixteen addresses hold one download each, every slot there is, each of which got its first 64 KiB
  // and then nothing more. Each is at its share (one of sixteen), so none of them holds more than another.
  constexpr int held = 16;
  constexpr std::size_t firstChunk = 65'536;
  std::vector<std::unique_ptr<ScriptedController>> holders;
  for (int h = 0; h < held; ++h) {
    holders.push_back(controller("Stalled-" + std::to_string(h), "127.0.0." + std::to_string(2 + h)));
    const std::string id = "STALLED-" + std::to_string(h);
    holders.back()->send(ControlMessage::fileOffer(unfinishedFileOffer(h, 1'000'000, id)));
    const auto answer = fileAnswer([&] { return holders.back()->messages.values(); }, Kind::fileAccept, id);
    ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << id;
    holders.back()->send(
        ControlMessage::fileChunk({.transferID = Text(id), .offset = 0, .data = Bytes(firstChunk, 0x5A), .isLast = false}));
  }
  ASSERT_TRUE(eventually([&] { return partialFilesOfAtLeast(downloads, firstChunk) == held; }, hostWait))
      << "the host took in the first 64 KiB of each";

  // Another controller sends a file, and offers it again once a second while it is refused: taken once the
  // downloads have been idle for as long as a download may idle.
  auto other = controller("Other", "127.0.0." + std::to_string(2 + held));
  const Taken taken = offerNoteUntilTaken(*other, "OTHER-", 10, "sixteen addresses' stalled downloads");
  ASSERT_TRUE(taken.id) << "every offer was refused while sixteen stalled downloads held every slot";
  EXPECT_LT(taken.seconds, 10.0);

  // With its note still open, a last controller's offer finds every slot taken, fifteen of them by
  // downloads idle for longer than that: its first offer is taken.
  auto late = controller("Late", "127.0.0." + std::to_string(3 + held));
  const Taken lateTaken = offerNoteUntilTaken(*late, "LATE-", 10, "fifteen idle downloads beside a new one");
  ASSERT_TRUE(lateTaken.id);
  EXPECT_EQ(lateTaken.offers, 1);
  sendNote(*other, *taken.id);
  sendNote(*late, *lateTaken.id);
  EXPECT_EQ(kelvarin::testing::readWholeFile(downloads / "note-0.txt"), kNote);

  // Two stalled downloads made room, their controllers told so and their first 64 KiB kept for a resume;
  // the others stay open, and every holder is still connected.
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t told = 0;
        for (const auto& holder : holders) told += holder->count(Kind::fileComplete);
        return told >= 2;
      },
      hostWait));
  std::size_t given = 0;
  for (const auto& holder : holders) {
    given += downloadsGivenUp(*holder);
    EXPECT_FALSE(holder->ended());
  }
  EXPECT_EQ(given, 2u);
  EXPECT_EQ(partialFilesOfAtLeast(downloads, firstChunk), held);
}

TEST_F(HostReceivedFilesProgramTest, PacedAControllerHoldingFifteenDownloadsEndsNotAnotherControllersOnlyOne) {
  // One address holds fifteen downloads of the sixteen; another holds the last one, which got its first
  // 64 KiB and then nothing more.
  auto hog = controller("Hog", "127.0.0.2");
  constexpr int held = 15;
  for (int i = 0; i < held; ++i) {
    const std::string id = "HOG-" + std::to_string(i);
    hog->send(ControlMessage::fileOffer(unfinishedFileOffer(i, 1'000'000, id)));
    const auto answer = fileAnswer([&] { return hog->messages.values(); }, Kind::fileAccept, id);
    ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << id;
  }
  auto other = controller("Other", "127.0.0.3");
  other->send(ControlMessage::fileOffer(unfinishedFileOffer(held, 1'000'000, "ONLY")));
  const auto answer = fileAnswer([&] { return other->messages.values(); }, Kind::fileAccept, "ONLY");
  ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted);
  constexpr std::size_t firstChunk = 65'536;
  other->send(
      ControlMessage::fileChunk({.transferID = Text("ONLY"), .offset = 0, .data = Bytes(firstChunk, 0x5A), .isLast = false}));
  ASSERT_TRUE(eventually([&] { return partialFilesOfAtLeast(downloads, firstChunk) == 1; }, hostWait))
      << "the host took in the first 64 KiB of the other's download";

  // The first address offers a sixteenth file once a second, for longer than a download may idle before it
  // gives way: holding more than its share, it is refused every time, and the other's download goes on.
  const Taken taken = offerNoteUntilTaken(*hog, "HOG-NOTE-", 9, "fifteen downloads beside another's only one, stalled");
  EXPECT_FALSE(taken.id) << "taken " << taken.seconds << " s after the first offer";
  EXPECT_EQ(other->count(Kind::fileComplete), 0u) << "the other's only download was ended";
  EXPECT_FALSE(other->ended());
}

// Bytes that differ from file to file and from place to place.
Bytes filler(std::size_t size, int seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4093 + seed * 17);
  return bytes;
}

ControlMessage chunkOf(const std::string& id, const Bytes& content, std::size_t offset, std::size_t size) {
  return ControlMessage::fileChunk({.transferID = Text(id),
                                    .offset = offset,
                                    .data = Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                                  content.begin() + static_cast<std::ptrdiff_t>(offset + size)),
                                    .isLast = offset + size == content.size()});
}

FileTransferOffer offerOf(const std::string& id, const std::string& name, const Bytes& content) {
  return {.transferID = Text(id),
          .fileName = Text(name),
          .fileSize = content.size(),
          .sha256Hex = Text(CryptoSession::sha256Hex(ByteView(content))),
          .chunkSize = 65'536};
}

TEST_F(HostReceivedFilesProgramTest, NamesFromOneAddressCannotPushOutAnotherControllersUnfinishedFile) {
  // A controller on another address sends half of a 2 MiB file, then its connection drops.
  const Bytes content = filler(2 * 1024 * 1024, 1);
  constexpr std::size_t half = 1024 * 1024;
  auto victim = controller("Vera", "127.0.0.2");
  victim->send(ControlMessage::fileOffer(offerOf("VERA-1", "vera.bin", content)));
  const auto victimMessages = [&] { return victim->messages.values(); };
  const auto accepted = fileAnswer(victimMessages, Kind::fileAccept, "VERA-1");
  ASSERT_TRUE(accepted && accepted->get<Kind::fileAccept>().accepted);
  for (std::size_t offset = 0; offset < half; offset += 65'536) victim->send(chunkOf("VERA-1", content, offset, 65'536));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
          if (entry.path().extension() == ".part" && entry.file_size() == half) return true;
        }
        return false;
      },
      hostWait));
  victim.reset();
  ASSERT_TRUE(host->waitForLine(Stream::out, "receiving 'vera\\.bin' cancelled", kHostLineLimit)) << host->text(Stream::out);

  // Five names from one address each leave 64 files a byte short: together five times the bound one
  // controller has.
  for (int n = 0; n < 5; ++n) {
    auto other = controller("Name-" + std::to_string(n));
    const auto outcome = leaveFilesUnfinished([&](const ControlMessage& message) { other->send(message); },
                                              [&] { return other->messages.values(); }, 64, 1'000, n * 64);
    EXPECT_EQ(outcome.unanswered, 0) << n;
  }
  EXPECT_LE(partialFilesUnder(downloads).files, 2 * (64 + 1)) << "partial files and their metadata";

  // The first controller comes back and continues where it stopped.
  victim = controller("Vera", "127.0.0.2");
  victim->send(ControlMessage::fileOffer(offerOf("VERA-2", "vera.bin", content)));
  const auto resumed = fileAnswer(victimMessages, Kind::fileAccept, "VERA-2");
  ASSERT_TRUE(resumed && resumed->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(resumed->get<Kind::fileAccept>().resumeOffset, half);
  const std::size_t from = resumed->get<Kind::fileAccept>().resumeOffset;
  for (std::size_t offset = from; offset < content.size(); offset += 65'536) {
    victim->send(chunkOf("VERA-2", content, offset, std::min<std::size_t>(65'536, content.size() - offset)));
  }
  const auto done = fileAnswer(victimMessages, Kind::fileComplete, "VERA-2");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success) << done->get<Kind::fileComplete>().error.value_or(Text()).str();
  EXPECT_EQ(kelvarin::testing::readWholeFile(downloads / "vera.bin"), std::string(content.begin(), content.end()));
}

TEST_F(HostReceivedFilesProgramTest, FreshNamesAndAddressesDoNotEndAnUploadThatIsReceivingData) {
  // A controller on its own address sends three files, as the client program does, a little at a time.
  struct Upload {
    std::string id;
    Bytes content;
    std::size_t sent = 0;
  };
  std::vector<Upload> uploads;
  auto victim = controller("Vera", "127.0.0.2");
  const auto victimMessages = [&] { return victim->messages.values(); };
  for (int i = 0; i < 3; ++i) {
    uploads.push_back({"VERA-" + std::to_string(i), filler(8 * 1024 * 1024, i), 0});
    victim->send(ControlMessage::fileOffer(offerOf(uploads.back().id, "vera-" + std::to_string(i) + ".bin", uploads.back().content)));
  }
  for (const auto& upload : uploads) {
    const auto answer = fileAnswer(victimMessages, Kind::fileAccept, upload.id);
    ASSERT_TRUE(answer && answer->get<Kind::fileAccept>().accepted) << upload.id;
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (auto& upload : uploads) {
        if (upload.sent + 2 * 4'096 > upload.content.size()) continue;
        victim->send(chunkOf(upload.id, upload.content, upload.sent, 4'096));
        upload.sent += 4'096;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Fresh names offer a file every 200 ms and keep it open: first from one address (the first thirteen
  // fill the sixteen downloads), then each from an address of its own.
  std::vector<std::unique_ptr<ScriptedController>> fresh;
  int refused = 0;
  std::optional<std::string> firstLoss;  // the offer after which an upload had ended
  for (int i = 0; i < 28; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const std::string id = "FRESH-" + std::to_string(i);
    auto other = controller("Fresh-" + std::to_string(i),
                            i < 20 ? std::nullopt : std::optional<std::string>("127.0.0." + std::to_string(i - 10)));
    other->send(ControlMessage::fileOffer(unfinishedFileOffer(i, 1'000'000, id)));
    const auto answer = fileAnswer([&] { return other->messages.values(); }, Kind::fileAccept, id);
    ASSERT_TRUE(answer) << id;
    if (!answer->get<Kind::fileAccept>().accepted) ++refused;
    fresh.push_back(std::move(other));
    if (!firstLoss && victim->count(Kind::fileComplete) > 0) firstLoss = id;
    std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
  }
  trickling = false;
  trickle.join();
  EXPECT_GT(refused, 0) << "every download was taken";
  EXPECT_EQ(firstLoss, std::nullopt) << victim->count(Kind::fileComplete) << " uploads ended";

  // Every upload carried on and now ends, verified.
  for (auto& upload : uploads) {
    for (std::size_t offset = upload.sent; offset < upload.content.size(); offset += 65'536) {
      victim->send(chunkOf(upload.id, upload.content, offset, std::min<std::size_t>(65'536, upload.content.size() - offset)));
    }
  }
  for (const auto& upload : uploads) {
    const auto done = fileAnswer(victimMessages, Kind::fileComplete, upload.id);
    ASSERT_TRUE(done) << upload.id;
    EXPECT_TRUE(done->get<Kind::fileComplete>().success)
        << upload.id << ": " << done->get<Kind::fileComplete>().error.value_or(Text()).str();
  }
}

TEST_F(HostReceivedFilesProgramTest, AReceivedFileNamedLikeTheHostsListOfUnfinishedFoldersIsKeptBesideIt) {
  // A controller sends a file under the name of the host's own list of folders holding partial files.
  auto sender = controller("Sender");
  const auto received = [&] { return sender->messages.values(); };
  const std::string name(FileTransferManager::partialFoldersFileName);
  const std::string content = "my own notes\n";
  const Bytes bytes(content.begin(), content.end());
  sender->send(ControlMessage::fileOffer(offerOf("NAMED-LIKE-LIST", name, bytes)));
  const auto accepted = fileAnswer(received, Kind::fileAccept, "NAMED-LIKE-LIST");
  ASSERT_TRUE(accepted && accepted->get<Kind::fileAccept>().accepted);
  sender->send(chunkOf("NAMED-LIKE-LIST", bytes, 0, bytes.size()));
  const auto done = fileAnswer(received, Kind::fileComplete, "NAMED-LIKE-LIST");
  ASSERT_TRUE(done && done->get<Kind::fileComplete>().success);
  ASSERT_TRUE(done->get<Kind::fileComplete>().savedPath);
  const std::filesystem::path saved(done->get<Kind::fileComplete>().savedPath->str());
  EXPECT_EQ(kelvarin::testing::readWholeFile(saved), content);

  // Then a file of a folder is left unfinished, and the host lists that folder.
  FileTransferOffer inFolder = unfinishedFileOffer(0, 100'000, "IN-FOLDER");
  inFolder.relativePath = Text("project");
  sender->send(ControlMessage::fileOffer(inFolder));
  const auto folderAccepted = fileAnswer(received, Kind::fileAccept, "IN-FOLDER");
  ASSERT_TRUE(folderAccepted && folderAccepted->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(kelvarin::testing::readWholeFile(downloads / name), "project\n");
  // The received file is where the host said it saved it, as it arrived.
  EXPECT_EQ(kelvarin::testing::readWholeFile(saved), content) << saved;
  EXPECT_NE(saved, downloads / name);
}

// Files whose names hide what they are: one turned around by a right-to-left override (a file manager
// shows "photo\u202Egpj.exe" as "photoexe.jpg"), one with a zero-width space, one with an isolate. Each is
// saved under a name with "_" for what hid in it, and the host's log names it as sent, escaped, and where it
// was saved.
TEST_F(HostReceivedFilesProgramTest, ReceivedNamesThatHideWhatTheyAreAreSavedUnderNamesThatReadAsTheyLook) {
  auto sender = controller("Sender");
  const auto received = [&] { return sender->messages.values(); };
  const struct {
    std::string sent;
    std::string escaped;  // as the log writes it, as a pattern
    std::string saved;
  } files[] = {
      {"photo\u202Egpj.exe", R"(photo\\u202Egpj\.exe)", "photo_gpj.exe"},
      {"a\u200Bb.txt", R"(a\\u200Bb\.txt)", "a_b.txt"},
      {"c\u2066d\u2069.txt", R"(c\\u2066d\\u2069\.txt)", "c_d_.txt"},
  };
  const std::string content = "what the name hid\n";
  const Bytes bytes(content.begin(), content.end());
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string id = "HIDDEN-" + std::to_string(i);
    sender->send(ControlMessage::fileOffer(offerOf(id, files[i].sent, bytes)));
    const auto accepted = fileAnswer(received, Kind::fileAccept, id);
    ASSERT_TRUE(accepted && accepted->get<Kind::fileAccept>().accepted) << id;
    sender->send(chunkOf(id, bytes, 0, bytes.size()));
    const auto done = fileAnswer(received, Kind::fileComplete, id);
    ASSERT_TRUE(done && done->get<Kind::fileComplete>().success && done->get<Kind::fileComplete>().savedPath) << id;
    const std::filesystem::path saved(done->get<Kind::fileComplete>().savedPath->str());
    std::printf("sent as '%s': saved as '%s'\n", peerText(files[i].sent).c_str(), peerText(saved.filename().string()).c_str());
    for (const std::string hidden : {"\u202E", "\u200B", "\u2066", "\u2069"}) {
      EXPECT_EQ(saved.filename().string().find(hidden), std::string::npos) << files[i].escaped << " is saved as it was sent";
    }
    EXPECT_EQ(saved, downloads / files[i].saved);
    EXPECT_EQ(kelvarin::testing::readWholeFile(downloads / files[i].saved), content);
    EXPECT_TRUE(host->waitForLine(Stream::out, "received '" + files[i].escaped + R"(' \(\d+ bytes\), saved as .*/)" + files[i].saved,
                                  kHostLineLimit))
        << host->text(Stream::out);
  }
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    for (const std::string hidden : {"\u202E", "\u200B", "\u2066", "\u2069"}) {
      EXPECT_EQ(entry.path().filename().string().find(hidden), std::string::npos) << entry.path();
    }
  }
}

// A flood's offer `n` of a file of `size` bytes, under a long name of its own (as a peer may give it): what
// the host kept of each offer it should have let go would show the sooner.
FileTransferOffer floodOffer(int n, std::uint64_t size) {
  FileTransferOffer offer = unfinishedFileOffer(n, size, "FLOOD-" + std::to_string(n));
  std::string name = std::to_string(n) + "-";
  name.resize(200, 'n');
  offer.fileName = Text(name + ".bin");
  return offer;
}

// The offer of an empty file: taken, verified and saved at once.
FileTransferOffer emptyFileOffer(int n) {
  FileTransferOffer offer = floodOffer(n, 0);
  offer.sha256Hex = Text(CryptoSession::sha256Hex(ByteView()));
  return offer;
}

// The offer of a file whose data never comes: the first sixteen are taken and stay open, the others refused.
FileTransferOffer unsentFileOffer(int n) { return floodOffer(n, 1'000'000); }

// How long a flood of offers goes on at most, and how many offers it holds at most.
constexpr auto kFloodFor = std::chrono::seconds(10);
constexpr int kMostOffers = 200'000;
// What waits at this end of the connection at most while it floods: the flood goes as fast as the host
// reads, and what is still on its way when it ends is little more than the sockets hold.
constexpr std::size_t kSendWindow = 1024 * 1024;

struct SentOffers {
  int offers = 0;
  double seconds = 0;
};

// Sends offers as fast as the host takes them in, for kFloodFor or kMostOffers, whichever comes first. The
// answers are not kept.
SentOffers sendOffers(ScriptedController& controller, FileTransferOffer (*offer)(int)) {
  const auto connection = controller.connection;
  SentOffers sent;
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - began; };
  for (; sent.offers < kMostOffers; ++sent.offers) {
    if (sent.offers % 500 == 0) {
      if (elapsed() >= kFloodFor) break;
      connection->queue()->sync([] {});
      const bool reading = eventually([&] { return connection->queuedWriteBytes() < kSendWindow; }, hostWait);
      EXPECT_TRUE(reading) << "the host stopped reading after " << sent.offers << " offers";
      if (!reading) break;
      controller.messages.clear();
    }
    controller.send(ControlMessage::fileOffer(offer(sent.offers)));
  }
  connection->queue()->sync([] {});
  sent.seconds = std::chrono::duration<double>(elapsed()).count();
  return sent;
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(file, ignored);
  return ignored ? 0 : size;
}

// However fast the machine: the flood goes on for a while at the rate the host reads, the host takes in
// what was on its way within a bounded time after, and its memory and log grow by little meanwhile.
TEST_F(HostReceivedFilesProgramTest, AFloodOfOffersCostsTheHostABoundedQueueListAndLog) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kMostGrowth = 100 * kMiB;
  // The lines a session writes anyway, and a few per kind and interval that a controller can cause, counted
  // for every interval the flood takes.
  constexpr std::size_t kLogAllowance = 48 * 1024;
  constexpr std::size_t kLogPerInterval = 10 * 512;
  struct Flood {
    const char* name;
    FileTransferOffer (*offer)(int);
  };
  for (const Flood& flood : {Flood{"offers of empty files", emptyFileOffer},
                             Flood{"offers of files never sent", unsentFileOffer}}) {
    SCOPED_TRACE(flood.name);
    const kelvarin::testing::TemporaryFolder capture;
    const auto syslog = capture.path() / "syslog.txt";
    startHost(kelvarin::testing::syslogCaptureTo(syslog));
    auto flooder = controller("Flooder");
    const std::size_t before = kelvarin::testing::residentBytes(host->pid());
    const std::size_t logBefore = host->text(Stream::out).size() + host->text(Stream::err).size();
    const std::uintmax_t syslogBefore = sizeOf(syslog);
    const auto start = std::chrono::steady_clock::now();

    const SentOffers sent = sendOffers(*flooder, flood.offer);
    EXPECT_TRUE(offersSettledAfterFlood([&](const ControlMessage& message) { flooder->send(message); },
                                        [&] { return flooder->messages.take(); },
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(sent.seconds))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = kelvarin::testing::peakResidentBytes(host->pid());
    const std::size_t logGrowth = host->text(Stream::out).size() + host->text(Stream::err).size() - logBefore;
    const std::uintmax_t syslogGrowth = sizeOf(syslog) - syslogBefore;
    std::printf("%s: %d offers in %.1f s, taken in after %.1f s; log +%zu bytes; system log +%ju bytes; resident %zu "
                "MiB before, peak %zu MiB\n",
                flood.name, sent.offers, sent.seconds, seconds, logGrowth, syslogGrowth, before / kMiB, peak / kMiB);

    EXPECT_LT(peak - std::min(peak, before), kMostGrowth);
    const auto intervals = static_cast<std::size_t>(seconds / 10) + 2;
    EXPECT_LT(logGrowth, kLogAllowance + intervals * kLogPerInterval) << host->text(Stream::out).substr(logBefore, 4000);
    EXPECT_LT(syslogGrowth, kLogAllowance + intervals * kLogPerInterval);
    EXPECT_EQ(host->waitForExit(std::chrono::milliseconds(0)), std::nullopt) << "the host is still running";
  }
}

TEST_F(HostReceivedFilesProgramTest, TheStartUpSweepLeavesFilesTheUserKeepsInFoldersOfTheirOwn) {
  // A download folder where the user keeps a project beside what an earlier run left behind, all three
  // days old: in the project folder a pair of files named like a partial file and its metadata.
  const kelvarin::testing::TemporaryFolder temporary;
  const auto& scratch = temporary.path();
  const auto folder = scratch / "Downloads" / "Kelvarin";
  std::filesystem::create_directories(folder / "myproject");
  std::ofstream(scratch / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (scratch / "Downloads").string() << "\"\n";
  const std::string name = ".kvpart-0123456789abcdef-6466e450";
  const std::string metadata =
      R"({"fileName":"report.pdf","relativePath":"myproject","fileSize":4096,"expectedSHA256":")" +
      std::string(64, 'a') + R"(","updatedAt":700000000.0})";
  const std::vector<std::filesystem::path> kept{folder / "myproject" / (name + ".part"),
                                                folder / "myproject" / (name + ".meta.json")};
  const std::vector<std::filesystem::path> leftOver{folder / (name + ".part"), folder / (name + ".meta.json")};
  for (const auto& path : {kept[0], leftOver[0]}) std::ofstream(path) << std::string(1'000, 'x');
  for (const auto& path : {kept[1], leftOver[1]}) std::ofstream(path) << metadata;
  for (const auto& path : {kept[0], kept[1], leftOver[0], leftOver[1]}) ASSERT_TRUE(backdate(path, std::chrono::hours(72)));

  startHost({"XDG_CONFIG_HOME=" + scratch.string()});
  ASSERT_EQ(downloads, folder);
  // The sweep has run once an offer is answered: both wait on the same queue.
  auto someone = controller("Someone");
  someone->send(ControlMessage::fileOffer(unfinishedFileOffer(0, 10, "ANY")));
  ASSERT_TRUE(fileAnswer([&] { return someone->messages.values(); }, Kind::fileAccept, "ANY"));
  for (const auto& path : leftOver) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace kelvarin::test
