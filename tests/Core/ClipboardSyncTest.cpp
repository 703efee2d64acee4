/*
 * Runs ClipboardSync in the controller role against a fake pasteboard, a fake image converter and
 * a hand-set clock, with a real dispatch queue as its main queue. In the outgoing direction a test
 * copies content to the pasteboard, polls with tick(), and reads the payloads the callback
 * collected under the mutex. In the incoming direction it hands a payload to apply() and looks at
 * what was written to the pasteboard. Starting takes the current content as the baseline, so
 * content that should be sent is copied after the start has been called.
 */
#include "KelvarinCore/ClipboardSync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinPlatform/Fake/FakeImageConverter.h"
#include "KelvarinPlatform/Fake/FakePasteboard.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::FakeImageConverter;
using platform::FakePasteboard;
using platform::PasteboardItem;
using platform::PasteboardType;
using Blob = std::vector<std::uint8_t>;

Blob bytes(std::string_view text) { return Blob(text.begin(), text.end()); }
Blob filled(std::size_t size, std::uint8_t value) { return Blob(size, value); }
PasteboardItem text(std::string_view value) { return {PasteboardType::string, bytes(value)}; }
PasteboardItem item(PasteboardType type, Blob data) { return {type, std::move(data)}; }

class ClipboardSyncTest : public ::testing::Test {
 protected:
  // The callback is installed before any test starts the sync, so no payload is missed. It locks
  // because it can run on another thread than the test that reads the list.
  void SetUp() override {
    pasteboard_ = std::make_shared<FakePasteboard>();
    converter_ = std::make_shared<FakeImageConverter>();
    sync_ = ClipboardSync::create(PeerRole::controller, pasteboard_, converter_, main_, clock_);
    sync_->onLocalClipboardChange = [this](const ClipboardPayload& payload) {
      std::lock_guard lock(mutex_);
      sent_.push_back(payload);
      changed_.notify_all();
    };
  }
  // The sync is dropped first; the empty block then waits for whatever was already posted to the
  // main queue. Without that wait a late callback could touch the mutex and list, which are
  // destroyed before the queue.
  void TearDown() override {
    sync_.reset();
    main_.sync([] {});
  }

  // Waits for everything posted to the main queue so far.
  void flush() { main_.sync([] {}); }
  // Polls by hand and returns only when the poll has finished, so a test need not wait for the
  // timer. If the timer got there first, this poll finds nothing new and the payload is already in
  // the list.
  void tick() {
    flush();
    main_.sync([this] { sync_->pollIfChanged(); });
  }
  // The flush lets the main queue finish the start, including reading the baseline, before the
  // test copies anything else.
  void startSync() {
    sync_->start();
    flush();
  }
  // Returns a copy made under the lock, so callers can index it while further payloads arrive.
  std::vector<ClipboardPayload> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Builds a payload as the other side would send it. The hash covers the binary data when there
  // is any and the text otherwise, so RTF with a plain form is hashed by its RTF bytes alone, as
  // in the payloads this side sends.
  ClipboardPayload remote(std::optional<ClipboardKind> kind, std::string textValue,
                          std::optional<Blob> data = std::nullopt) {
    ClipboardPayload payload;
    payload.kind = kind;
    payload.text = textValue;
    if (data) payload.binaryData = Bytes(data->begin(), data->end());
    payload.sha256Hex = data ? CryptoSession::sha256Hex(ByteView(*data)) : CryptoSession::sha256Hex(textValue);
    payload.sourceRole = PeerRole::controlled;
    payload.timestampMicros = 5;
    return payload;
  }
  void apply(ClipboardPayload payload) {
    sync_->applyRemote(std::move(payload));
    flush();
  }

  // The queue and clock are declared before the sync that is created with them, so they are
  // destroyed after it.
  DispatchQueue main_{"test.main"};
  ManualClock clock_{123'456'789};
  std::shared_ptr<FakePasteboard> pasteboard_;
  std::shared_ptr<FakeImageConverter> converter_;
  std::shared_ptr<ClipboardSync> sync_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClipboardPayload> sent_;
};

TEST_F(ClipboardSyncTest, PayloadsCarryKindTextDataHashRoleAndReadTime) {
  startSync();
  pasteboard_->copy({text("héllo")});
  tick();
  // With RTF and text side by side, the RTF sets the kind, data and hash, and the text travels as
  // its plain form. For the PNG below, the caption beside it is dropped and the text stays empty.
  pasteboard_->copy({item(PasteboardType::rtf, bytes("{\\rtf1 hi}")), text("hi")});
  tick();
  pasteboard_->copy({item(PasteboardType::png, filled(10, 1)), text("caption")});
  tick();
  const auto payloads = sent();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].kind, ClipboardKind::text);
  EXPECT_EQ(payloads[0].text, Text("héllo"));
  EXPECT_EQ(payloads[0].binaryData, std::nullopt);
  EXPECT_EQ(payloads[0].sha256Hex, Text(CryptoSession::sha256Hex(std::string_view("héllo"))));
  EXPECT_EQ(payloads[0].sourceRole, PeerRole::controller);
  EXPECT_EQ(payloads[0].timestampMicros, 123'456'789u);
  EXPECT_EQ(payloads[1].kind, ClipboardKind::rtf);
  EXPECT_EQ(payloads[1].text, Text("hi"));
  EXPECT_EQ(payloads[1].binaryData, Bytes(bytes("{\\rtf1 hi}")));
  EXPECT_EQ(payloads[1].sha256Hex, Text(CryptoSession::sha256Hex(std::string_view("{\\rtf1 hi}"))));
  EXPECT_EQ(payloads[2].kind, ClipboardKind::pngImage);
  EXPECT_EQ(payloads[2].text, Text(""));
  EXPECT_EQ(payloads[2].binaryData, Bytes(filled(10, 1)));
}

// Content is tried as PNG, then TIFF converted to PNG, then RTF, then text; a form that is empty,
// too large or unconvertible gives way to the next.
TEST_F(ClipboardSyncTest, ReadingFallsThroughKindsAtTheirLimits) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> content;
    std::optional<ClipboardKind> expected;  // none: nothing is sent
    std::optional<Blob> expectedData;
  };
  const Blob tiff = filled(100, 7);
  const Blob tiffTooLarge = filled(100, 8);
  // The converter knows just these two inputs. Their results are 4 × 1,024 × 1,024 = 4,194,304
  // bytes, which still passes, and one byte more, which does not.
  converter_->teach(tiff, filled(4'194'304, 2));
  converter_->teach(tiffTooLarge, filled(4'194'305, 3));
  // Text passes at 256 × 1,024 = 262,144 bytes and fails at 262,145. The fill values differ
  // between cases because content equal to what was last synced would not be sent, which would
  // hide the result being checked.
  const std::vector<Case> cases = {
      {"text at the limit", {text(std::string(262'144, 'a'))}, ClipboardKind::text, std::nullopt},
      {"text over the limit", {text(std::string(262'145, 'b'))}, std::nullopt, std::nullopt},
      {"empty text", {text("")}, std::nullopt, std::nullopt},
      {"text that is not UTF-8", {item(PasteboardType::string, {0xFF, 0xFE, 'a'})}, std::nullopt, std::nullopt},
      {"rtf over its limit", {item(PasteboardType::rtf, filled(524'289, 'r')), text("plain")}, ClipboardKind::text,
       std::nullopt},
      {"png over its limit, tiff beside",
       {item(PasteboardType::png, filled(4'194'305, 1)), item(PasteboardType::tiff, tiff)},
       ClipboardKind::pngImage, filled(4'194'304, 2)},
      {"converted png too large, rtf beside",
       {item(PasteboardType::png, filled(4'194'305, 4)), item(PasteboardType::tiff, tiffTooLarge),
        item(PasteboardType::rtf, bytes("{\\rtf1 x}"))},
       ClipboardKind::rtf, bytes("{\\rtf1 x}")},
      {"unconvertible tiff, text beside", {item(PasteboardType::tiff, filled(5, 5)), text("t")}, ClipboardKind::text,
       std::nullopt},
      {"empty png, text beside", {item(PasteboardType::png, {}), text("u")}, ClipboardKind::text, std::nullopt},
      {"nothing usable", {item(PasteboardType::png, filled(4'194'305, 6))}, std::nullopt, std::nullopt},
  };
  startSync();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Payloads pile up over the cases, so each case compares with the count before it.
    const auto before = sent().size();
    pasteboard_->copy(c.content);
    tick();
    const auto payloads = sent();
    if (!c.expected) {
      EXPECT_EQ(payloads.size(), before);
      continue;
    }
    ASSERT_EQ(payloads.size(), before + 1);
    EXPECT_EQ(payloads.back().kind, c.expected);
    // No expected data means the data is not checked, not that it must be absent.
    if (c.expectedData) {
      EXPECT_EQ(payloads.back().binaryData, Bytes(*c.expectedData));
    }
  }
}

TEST_F(ClipboardSyncTest, PlainFormOfRichTextIsHeldToTheTextLimit) {
  startSync();
  // The plain form is one byte over the text limit. That empties the text but does not hold back
  // the RTF.
  pasteboard_->copy({item(PasteboardType::rtf, bytes("{\\rtf1 long}")), text(std::string(262'145, 'p'))});
  tick();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].kind, ClipboardKind::rtf);
  EXPECT_EQ(sent()[0].text, Text(""));

  // Written from the other side, a plain form over the limit is left out and the RTF alone is written.
  auto payload = remote(ClipboardKind::rtf, std::string(262'145, 'q'), bytes("{\\rtf1 other}"));
  apply(payload);
  EXPECT_EQ(pasteboard_->writes().back(), std::vector<PasteboardItem>{item(PasteboardType::rtf, bytes("{\\rtf1 other}"))});
}

TEST_F(ClipboardSyncTest, StartTakesTheCurrentContentAsInStep) {
  pasteboard_->copy({text("already there")});
  startSync();
  tick();
  EXPECT_TRUE(sent().empty());
  // The counter moves but the bytes are equal: nothing.
  pasteboard_->copy({text("already there")});
  tick();
  EXPECT_TRUE(sent().empty());
  pasteboard_->copy({text("new")});
  tick();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, Text("new"));
  // A tick without a change reads nothing.
  const int reads = pasteboard_->contentReads();
  tick();
  EXPECT_EQ(pasteboard_->contentReads(), reads);
}

TEST_F(ClipboardSyncTest, ACopyBeforeTheMainQueueTakesTheStartIsSent) {
  pasteboard_->copy({text("already there")});
  // The main queue is busy while the session starts and the user copies.
  std::promise<void> release;
  // This block occupies the main queue until the promise is set, so anything the start posts there
  // has to wait behind it.
  main_.async([gate = release.get_future().share()] { gate.wait(); });
  // Calls start() directly: startSync() would flush, and so wait forever on the queue blocked
  // above.
  sync_->start();
  pasteboard_->copy({text("copied meanwhile")});
  release.set_value();
  flush();
  // If the baseline were whatever the clipboard held when the queue got to the start, the second
  // copy would count as already in step and nothing would be sent.
  tick();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, Text("copied meanwhile"));
}

TEST_F(ClipboardSyncTest, WrittenContentIsNeitherSentBackNorPassedOn) {
  startSync();
  apply(remote(ClipboardKind::text, "from the other side"));
  EXPECT_EQ(pasteboard_->contents().at(PasteboardType::string), bytes("from the other side"));
  tick();
  // The desktop's change notice for our own write may come late: the content is still the one synced.
  pasteboard_->bumpCounter();
  tick();
  pasteboard_->copy({text("from the other side")});
  tick();
  EXPECT_TRUE(sent().empty());
}

// The sync is never started here: applying a remote payload does not depend on polling.
TEST_F(ClipboardSyncTest, ApplyRules) {
  struct Case {
    const char* name;
    ClipboardPayload payload;
    std::optional<std::vector<PasteboardItem>> written;  // none: the clipboard is left alone
  };
  auto ownRole = remote(ClipboardKind::text, "mine");
  // The fixture's sync is the controller, so this payload claims to come from its own side and
  // must be ignored.
  ownRole.sourceRole = PeerRole::controller;
  auto noHash = remote(ClipboardKind::text, "no hash");
  noHash.sha256Hex = "";
  // An absent list means no write at all, while an empty list means one write that leaves the
  // clipboard empty. The case without a hash stays last, because the check after the loop repeats
  // its text and expects it to be the content last synced.
  const std::vector<Case> cases = {
      {"own role", ownRole, std::nullopt},
      {"text", remote(ClipboardKind::text, "plain"), std::vector<PasteboardItem>{text("plain")}},
      {"no kind is text", remote(std::nullopt, "kindless"), std::vector<PasteboardItem>{text("kindless")}},
      {"empty text is written", remote(ClipboardKind::text, ""), std::vector<PasteboardItem>{text("")}},
      {"text over the limit", remote(ClipboardKind::text, std::string(262'145, 'x')), std::nullopt},
      {"rtf alone", remote(ClipboardKind::rtf, "", bytes("{\\rtf1 a}")),
       std::vector<PasteboardItem>{item(PasteboardType::rtf, bytes("{\\rtf1 a}"))}},
      {"rtf with text", remote(ClipboardKind::rtf, "b", bytes("{\\rtf1 b}")),
       std::vector<PasteboardItem>{item(PasteboardType::rtf, bytes("{\\rtf1 b}")), text("b")}},
      {"rtf over the limit", remote(ClipboardKind::rtf, "", filled(524'289, 'r')), std::nullopt},
      {"png", remote(ClipboardKind::pngImage, "", filled(20, 9)),
       std::vector<PasteboardItem>{item(PasteboardType::png, filled(20, 9))}},
      {"png over the limit", remote(ClipboardKind::pngImage, "", filled(4'194'305, 9)), std::nullopt},
      {"png without data clears", remote(ClipboardKind::pngImage, ""), std::vector<PasteboardItem>{}},
      {"hash computed when empty", noHash, std::vector<PasteboardItem>{text("no hash")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writes = pasteboard_->writes().size();
    apply(c.payload);
    if (!c.written) {
      EXPECT_EQ(pasteboard_->writes().size(), writes);
      continue;
    }
    ASSERT_EQ(pasteboard_->writes().size(), writes + 1);
    EXPECT_EQ(pasteboard_->writes().back(), *c.written);
  }
  // The computed hash is remembered: the same text again, now with its hash, is not written twice.
  const auto writes = pasteboard_->writes().size();
  apply(remote(ClipboardKind::text, "no hash"));
  EXPECT_EQ(pasteboard_->writes().size(), writes);
}

TEST_F(ClipboardSyncTest, ImagesCanBeLeftOut) {
  sync_->setSyncImages(false);
  startSync();
  // With images on, the PNG would win and the words would be dropped; with images off the PNG is
  // passed over and the text goes out.
  pasteboard_->copy({item(PasteboardType::png, filled(10, 1)), text("words")});
  tick();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].kind, ClipboardKind::text);
  apply(remote(ClipboardKind::pngImage, "", filled(10, 2)));
  EXPECT_TRUE(pasteboard_->writes().empty());
}

TEST_F(ClipboardSyncTest, DisabledSendsAndAppliesNothingUntilEnabledAgain) {
  startSync();
  sync_->setEnabled(false);
  pasteboard_->copy({text("while off")});
  tick();
  apply(remote(ClipboardKind::text, "remote while off"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(pasteboard_->writes().empty());
  // The manual push works regardless, also without a change.
  sync_->pushCurrentClipboard();
  flush();
  ASSERT_EQ(sent().size(), 1u);
  sync_->setEnabled(true);
  // The push recorded its content as synced, so the first poll after enabling does not send it a
  // second time.
  tick();
  EXPECT_EQ(sent().size(), 1u) << "the pushed content is in step";
  pasteboard_->copy({text("after")});
  tick();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].text, Text("after"));

  sync_->setEnabled(false);
  pasteboard_->copy({text("changed while off")});
  // A poll while disabled must not mark the new content as seen, or the change would be lost once
  // syncing is enabled again.
  tick();
  sync_->setEnabled(true);
  tick();
  ASSERT_EQ(sent().size(), 3u) << "a change made while off goes at the first tick after";
  EXPECT_EQ(sent()[2].text, Text("changed while off"));

  pasteboard_->copy({});
  sync_->pushCurrentClipboard();
  flush();
  EXPECT_EQ(sent().size(), 3u) << "an empty clipboard sends nothing";
}

TEST_F(ClipboardSyncTest, TimerPollsWhileStartedOnly) {
  startSync();
  pasteboard_->copy({text("seen by the timer")});
  {
    std::unique_lock lock(mutex_);
    // No tick() here, so only the timer can deliver the payload. The wait releases the lock so the
    // callback can append, and 30 seconds is just an upper bound for a slow machine.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !sent_.empty(); }));
  }
  // Stopping differs from disabling: a change made while disabled is sent later, one made while
  // stopped becomes part of the next baseline.
  sync_->stop();
  flush();
  // A restart reads the clipboard again as its new baseline: what changed while stopped is not sent.
  pasteboard_->copy({text("after stop")});
  // With the timer stopped, a higher count after the restart shows that the start itself read the
  // clipboard.
  const int reads = pasteboard_->contentReads();
  startSync();
  EXPECT_GT(pasteboard_->contentReads(), reads);
  tick();
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace kelvarin
