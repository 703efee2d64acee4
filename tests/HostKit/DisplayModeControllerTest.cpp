/*
 * Exercises the switching of a display to a client's resolution and back, against a fake display
 * configuration and a journal file in a temporary folder. A match picks the best-scoring mode,
 * writes the original mode to the journal and only then switches; a restore switches back and
 * deletes the file. The tests follow that order through refusals, an unwritable journal, failed
 * restores, destruction of the controller and recovery by a new controller after an unclean exit.
 * Results are read from the returned values, the fake's list of switches and the journal's text.
 */
#include "KelvarinHostKit/DisplayModeController.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "TestFiles.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using Candidate = DisplayModeController::DisplayModeCandidate;
using platform::DisplayMode;
using platform::FakeDisplayConfig;
using platform::ModeSwitchResult;

constexpr std::uint32_t kDisplay = 7;

// The scale is the number of pixels per point: 1440 × 900 at scale 2 has 2880 × 1800 pixels. At
// the default of 1 both sizes are the same.
DisplayMode mode(std::int64_t width, std::int64_t height, double rate = 60, std::int64_t scale = 1) {
  return {.width = width, .height = height, .pixelWidth = width * scale, .pixelHeight = height * scale,
          .refreshRate = rate};
}

using ::kelvarin::testing::readWholeFile;

// The lowest score wins and an earlier candidate keeps a tie. Candidates under 800 × 600 are
// passed over but still counted in the returned index, so the 1024 × 768 mode behind a skipped one
// is index 1. A target with a zero or negative side gives no index at all.
TEST(DisplayModeScoreTest, ShapeDominatesSizeAndHiDPIOnlyBreaksNearTies) {
  struct Case {
    const char* what;
    std::vector<Candidate> candidates;
    std::int64_t width, height;
    bool preferHiDPI;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      // 0 against 75: the exact plain mode beats the HiDPI mode of the same shape but smaller.
      {"exact size", {{1920, 1200, 1920, 1200}, {1440, 900, 2880, 1800}}, 1920, 1200, true, 0},
      // About 168 plus size terms against 100: the right shape wins over the nearer size.
      {"shape wins", {{1728, 1117, 1728, 1117}, {1440, 900, 1440, 900}}, 1920, 1200, false, 1},
      {"tie keeps the first", {{1280, 800, 1280, 800}, {1280, 800, 1280, 800}}, 1920, 1200, false, 0},
      {"bonus breaks a tie", {{1280, 800, 1280, 800}, {1280, 800, 2560, 1600}}, 1920, 1200, true, 1},
      {"too small is skipped", {{799, 600, 799, 600}, {800, 599, 800, 599}}, 1920, 1200, false, std::nullopt},
      {"small skipped, next kept", {{640, 480, 640, 480}, {1024, 768, 1024, 768}}, 800, 600, false, 1},
      {"no target width", {{1920, 1200, 1920, 1200}}, 0, 1200, false, std::nullopt},
      {"no target height", {{1920, 1200, 1920, 1200}}, 1920, -1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayModeController::bestModeIndex(c.candidates, c.width, c.height, c.preferHiDPI), c.expected)
        << c.what;
  }
}

// Gives each test its own folder, journal path and fake display. The controllers are locals of the
// test bodies, so they are destroyed, and put their displays back, while the fake and the folder
// still exist.
class DisplayModeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kelvarin-modes-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The Kelvarin folder is not created here: saving the journal has to create it, and one test
    // puts a plain file in its place.
    journal_ = root_ / "Kelvarin" / "display-restore.json";
    // Listed in the desktop's order; the interlaced one must never be chosen.
    DisplayMode interlaced = mode(1920, 1200, 60);
    interlaced.usableForDesktop = false;
    // The last argument is the index of the current mode, so the display starts at 2560 × 1440,
    // the mode that the restores below must bring back.
    displays_.addDisplay(kDisplay, {interlaced, mode(2560, 1440), mode(1920, 1080), mode(1280, 800), mode(640, 480)}, 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path journal_;
  FakeDisplayConfig displays_;
};

TEST_F(DisplayModeControllerTest, RefusesTargetsBelow640By480) {
  DisplayModeController controller(displays_, journal_);
  // One point too narrow is enough to refuse. Nothing is switched or saved, so the result carries
  // the current width and no original one.
  const auto refused = controller.matchClientResolution(kDisplay, 639, 800, std::nullopt);
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.message.str(), "无效的目标分辨率 639×800");
  EXPECT_EQ(refused.width, 2560);
  EXPECT_EQ(refused.originalWidth, std::nullopt);
  EXPECT_TRUE(displays_.switches().empty());

  // 640 × 480 passes the check (and then finds only modes of another size and shape).
  const auto passed = controller.matchClientResolution(kDisplay, 640, 480, std::nullopt);
  EXPECT_TRUE(passed.applied);
  // The listed 640 × 480 mode is under the 800 × 600 minimum for candidates. Of the rest, 1280 ×
  // 800 (1.6) is closer in shape to 4:3 than the 16:9 modes.
  EXPECT_EQ(passed.width, 1280);
}

TEST_F(DisplayModeControllerTest, MatchWritesTheJournalBeforeSwitchingAndRestoreDeletesIt) {
  DisplayModeController controller(displays_, journal_);
  std::vector<std::string> journalAtSwitch;
  // Reads the journal at the moment of each switch, which shows that the original mode is on disk
  // before the display changes. Reading it after the match could not show that order.
  displays_.onSwitch = [&](std::uint32_t, const DisplayMode&) { journalAtSwitch.push_back(readWholeFile(journal_)); };

  const auto first = controller.matchClientResolution(kDisplay, 1920, 1080, 1.0);
  EXPECT_TRUE(first.applied);
  EXPECT_EQ(first.message.str(), "已自动适配分辨率至 1920×1080（断开后自动还原）");
  EXPECT_EQ(first.width, 1920);
  EXPECT_EQ(first.originalWidth, 2560);
  EXPECT_EQ(first.originalHeight, 1440);
  EXPECT_FALSE(first.restored);
  ASSERT_EQ(journalAtSwitch.size(), 1u);
  EXPECT_EQ(journalAtSwitch[0],
            R"([{"displayID":7,"width":2560,"height":1440,"pixelWidth":2560,"pixelHeight":1440,"refreshRate":60}])");

  // A second match switches again but keeps the mode from before the first change.
  const auto second = controller.matchClientResolution(kDisplay, 1280, 800, std::nullopt);
  EXPECT_TRUE(second.applied);
  EXPECT_EQ(second.originalWidth, 2560);
  // Had the second match saved the mode it found, the journal would now say 1920 × 1080 and the
  // real original would be lost.
  EXPECT_EQ(readWholeFile(journal_), journalAtSwitch[0]);

  const auto restored = controller.restoreOriginalMode(kDisplay);
  EXPECT_TRUE(restored.applied);
  EXPECT_TRUE(restored.restored);
  EXPECT_EQ(restored.message.str(), "已还原原始分辨率 2560×1440");
  EXPECT_EQ(displays_.currentMode(kDisplay), mode(2560, 1440));
  EXPECT_FALSE(fs::exists(journal_));

  // With nothing left to restore, no switch is made, so applied is false; restored is still true
  // because the display is in its original mode.
  const auto again = controller.restoreOriginalMode(kDisplay);
  EXPECT_FALSE(again.applied);
  EXPECT_TRUE(again.restored);
  EXPECT_EQ(again.message.str(), "显示器已是原始分辨率");
  EXPECT_EQ(again.width, 2560);
}

TEST_F(DisplayModeControllerTest, ReportsWhatStoppedAMatch) {
  FakeDisplayConfig small;
  small.addDisplay(1, {mode(640, 480), mode(720, 576)}, 0);
  DisplayModeController controller(small, journal_);
  // Both modes of this display are under 800 × 600, so no candidate is left to score.
  EXPECT_EQ(controller.matchClientResolution(1, 1920, 1080, std::nullopt).message.str(), "未找到匹配的硬件显示模式");
  small.setModesUnreadable(1, true);
  const auto unreadable = controller.matchClientResolution(1, 1920, 1080, std::nullopt);
  EXPECT_EQ(unreadable.message.str(), "当前显示器不支持读取可用模式列表");
  // Unlike a refused target size, this failure does report the original mode, though no journal
  // was written for it.
  EXPECT_EQ(unreadable.originalWidth, 640);
  EXPECT_FALSE(fs::exists(journal_));

  DisplayModeController refusing(displays_, journal_);
  displays_.failNextSwitch({ModeSwitchResult::Outcome::refused, 1003});
  const auto refused = refusing.matchClientResolution(kDisplay, 1920, 1080, std::nullopt);
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.message.str(), "切换显示模式失败 (RandR 状态=1003)");
  EXPECT_EQ(refused.width, 2560);
}

TEST_F(DisplayModeControllerTest, AnUnwritableJournalRefusesTheFirstSwitch) {
  // The journal's folder is a file: nothing can be written there, even as root.
  fs::create_directories(root_);
  std::ofstream(root_ / "Kelvarin") << "not a folder";
  // The journal is what a later start recovers from, so a first switch that cannot be recorded
  // must not happen: after a crash nothing would tell which mode to return to.
  DisplayModeController controller(displays_, journal_);
  const auto result = controller.matchClientResolution(kDisplay, 1920, 1080, std::nullopt);
  EXPECT_FALSE(result.applied);
  EXPECT_TRUE(displays_.switches().empty());
  EXPECT_EQ(displays_.currentMode(kDisplay), mode(2560, 1440));
  // Nothing saved either: a later restore has nothing to do.
  EXPECT_EQ(controller.restoreOriginalMode(kDisplay).message.str(), "显示器已是原始分辨率");
}

TEST_F(DisplayModeControllerTest, AFailedRestoreKeepsItsModeAndJournalRow) {
  DisplayModeController controller(displays_, journal_);
  ASSERT_TRUE(controller.matchClientResolution(kDisplay, 1920, 1080, std::nullopt).applied);
  const std::string journal = readWholeFile(journal_);

  // Keeping the row after a failed restore lets a later call, or a new controller after a crash,
  // try again.
  displays_.failNextSwitch({ModeSwitchResult::Outcome::refused, 1001});
  const auto failed = controller.restoreOriginalMode(kDisplay);
  EXPECT_FALSE(failed.applied);
  EXPECT_EQ(readWholeFile(journal_), journal);

  // The failure set above was used up by one switch, so it is set again for
  // restoreAllOriginalModes.
  displays_.failNextSwitch({ModeSwitchResult::Outcome::refused, 1001});
  controller.restoreAllOriginalModes();
  EXPECT_EQ(readWholeFile(journal_), journal);

  EXPECT_TRUE(controller.restoreOriginalMode(kDisplay).applied);
  EXPECT_EQ(displays_.currentMode(kDisplay), mode(2560, 1440));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(DisplayModeControllerTest, RestoreAllWithNothingSavedLeavesAJournalAlone) {
  platform::AtomicFile::write(journal_, "[]");
  {
    // The inner block ends the controller before the file is read, so its destructor is covered
    // too. A journal it did not write may hold rows that recoverFromJournal still needs.
    DisplayModeController controller(displays_, journal_);
    controller.restoreAllOriginalModes();
  }
  EXPECT_EQ(readWholeFile(journal_), "[]");
}

TEST_F(DisplayModeControllerTest, DestroyingTheControllerPutsEveryDisplayBack) {
  {
    DisplayModeController controller(displays_, journal_);
    ASSERT_TRUE(controller.matchClientResolution(kDisplay, 1280, 800, std::nullopt).applied);
  }
  EXPECT_EQ(displays_.currentMode(kDisplay), mode(2560, 1440));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(DisplayModeControllerTest, RecoversTheJournalOfAnUncleanExit) {
  FakeDisplayConfig displays;
  // Three modes share one size, so only the rate can decide between them. The display starts at
  // index 3, 1280 × 720, and therefore has to be switched.
  displays.addDisplay(1, {mode(1920, 1080, 60), mode(1920, 1080, 120), mode(1920, 1080, 144), mode(1280, 720)}, 3);
  displays.addDisplay(2, {mode(1600, 900)}, 0);
  displays.addDisplay(3, {mode(1600, 900)}, 0);
  // Display 1 is away from its row (the rate closest to 118 wins), display 2 is already there, display 9
  // is gone, display 3's recorded size no longer exists.
  platform::AtomicFile::write(journal_,
                              DisplayModeController::encodeJournal({{1, 1920, 1080, 1920, 1080, 118.5},
                                                                    {2, 1600, 900, 1600, 900, 60},
                                                                    {9, 800, 600, 800, 600, 60},
                                                                    {3, 1024, 768, 1024, 768, 60}}));
  DisplayModeController controller(displays, journal_);
  // Counts the displays actually switched: one, though the journal has four rows.
  EXPECT_EQ(controller.recoverFromJournal(), 1);
  // The recorded 118.5 is 1.5 away from 120, 25.5 from 144 and 58.5 from 60.
  EXPECT_EQ(displays.currentMode(1), mode(1920, 1080, 120));
  EXPECT_EQ(displays.switches().size(), 1u);
  // The rows for the missing display and the missing size are dropped with the rest, so a second
  // recovery finds nothing to do.
  EXPECT_FALSE(fs::exists(journal_));
  EXPECT_EQ(controller.recoverFromJournal(), 0);
}

TEST_F(DisplayModeControllerTest, AnUndecodableJournalIsLeftAlone) {
  // An object instead of an array, a row without its sizes, text that is not JSON, and a negative
  // display number. One bad row is enough to reject the journal.
  for (const std::string text : {"{}", "[{\"displayID\":1}]", "not json", R"([{"displayID":-1,"width":1,"height":1,"pixelWidth":1,"pixelHeight":1,"refreshRate":0}])"}) {
    platform::AtomicFile::write(journal_, text);
    DisplayModeController controller(displays_, journal_);
    EXPECT_EQ(controller.recoverFromJournal(), 0) << text;
    EXPECT_EQ(readWholeFile(journal_), text);
  }
  // Having no journal path is allowed and does not block a match, unlike a path that cannot be
  // written.
  DisplayModeController noJournal(displays_, std::nullopt);
  EXPECT_EQ(noJournal.recoverFromJournal(), 0);
  EXPECT_TRUE(noJournal.matchClientResolution(kDisplay, 1920, 1080, std::nullopt).applied);
}

TEST(DisplayModeJournalTest, RowsRoundTripWithFractionalRates) {
  const std::vector<DisplayModeController::JournalEntry> rows{{1, 1512, 982, 3024, 1964, 120},
                                                              {4294967295u, 800, 600, 800, 600, 59.94}};
  // 4294967295 is the largest 32-bit display number. Whole rates are written without a fraction
  // and 59.94 in its short form, which still decodes to an equal value.
  const std::string text = DisplayModeController::encodeJournal(rows);
  EXPECT_EQ(text,
            R"([{"displayID":1,"width":1512,"height":982,"pixelWidth":3024,"pixelHeight":1964,"refreshRate":120},)"
            R"({"displayID":4294967295,"width":800,"height":600,"pixelWidth":800,"pixelHeight":600,"refreshRate":59.94}])");
  EXPECT_EQ(DisplayModeController::decodeJournal(text), rows);
}

}  // namespace
}  // namespace kelvarin
